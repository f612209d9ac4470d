#pragma once
// What the storage transfers around the byte movement share: the settings written into the opened
// connection, the progress line fed by one or many transfers, the per-interface summary, and a
// bounded number of jobs at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/shell/reporters.hpp"
#include "core/error.hpp"
#include "platform/ip_address.hpp"
#include "s3/storage_client.hpp"
#include "s3/transfer_settings.hpp"

namespace quarn::cli::storage {

// s3's settings for the addresses the command line took.
Result<void> apply_transfer_settings(quarn::s3::StorageClient& client, std::size_t parallel,
                                     const std::vector<IpAddress>& interfaces);

// "Per-interface:" and a row per bound address on standard error, when a bonded transfer ran.
void write_lane_summary(const quarn::s3::StorageClient& client);

// The progress line on standard error, drawn only when that is a terminal (no carriage-return
// redraws in a log). Feeds are called from the transfers' tasks.
class SharedProgress {
 public:
  SharedProgress(std::string label, std::uint64_t total);
  // For one transfer that reports its own (done, total).
  quarn::s3::StorageProgress whole_feed();
  // For one of many transfers: what it moved is added to the shared count against the total.
  quarn::s3::StorageProgress file_feed();
  // Ends the line when one was drawn.
  void end_line();

 private:
  void report(std::uint64_t done, std::uint64_t total);

  std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::optional<LineReporter> reporter_;
  bool drawn_ = false;
};

// Runs job(0) .. job(count - 1), at most `width` at once, starting no new one after the first
// failure, which is then the result.
boost::asio::awaitable<Result<void>> run_limited(std::size_t count, std::size_t width,
                                                 std::function<boost::asio::awaitable<Result<void>>(std::size_t)> job);

}  // namespace quarn::cli::storage
