#pragma once
// A folder download as a zip archive, from the listing to the last byte: the plan (entries, exact
// size, an archive slot and the traffic booked up front), the response whose body takes the
// writer's chunks, and the settlement of the booking against what the body handed on. The owner's
// zip route, the share zip route and folder tickets all answer through it. Include only from
// translation units that use Beast anyway.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "core/auth/plan.hpp"
#include "core/error.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/zip/zip_stream.hpp"

namespace quarn::hub {

// A folder ready to stream. Dropped unsent, it frees its slot and keeps its booking.
struct ZipPlan {
  std::uint64_t data_bytes = 0;
  std::uint64_t total = 0;
  std::vector<ArchiveEntry> entries;
  ArchiveSlot slot;
  std::string month;  // the traffic month the total was booked in
};

// Lists the owner's folder (the normalized path, "" for the whole storage) at every depth, keeps
// the files an archive takes, checks the caps as it goes, sorts by name, then takes a slot and
// books the whole total as the owner's egress. Refusals: the listing's internal error, 413 for more
// than ZIP_MAX_FILES files or ZIP_MAX_DATA_BYTES of data, NotFound for nothing to archive, 503 busy,
// and the traffic refusal (with no plan, the recipient's 429; with one, the owner's figures).
boost::asio::awaitable<CloudResult<ZipPlan>> prepare_zip_archive(
    std::shared_ptr<const CloudConfig> config, std::string owner, std::string folder, std::optional<Plan> plan);

// Adds a positive delta to the owner's egress of the month or takes a negative one off, never
// below 0; 0 does nothing. Best effort.
boost::asio::awaitable<void> settle_archive_egress(std::shared_ptr<const CloudConfig> config, std::string owner,
                                                   std::string month, std::int64_t delta);

// The body of an archive download: each chunk counts as delivered once handed on. When the body
// goes, the writer is stopped at its next wait, the booking is settled against the delivered bytes
// by a task nobody awaits, and the slot is freed.
class ArchiveBody {
 public:
  ArchiveBody(std::uint64_t total, std::shared_ptr<const CloudConfig> config, std::string owner, std::string month,
              std::shared_ptr<ArchiveChannel> channel, ArchiveSlot slot, boost::asio::any_io_executor executor);
  ArchiveBody(const ArchiveBody&) = delete;
  ArchiveBody& operator=(const ArchiveBody&) = delete;
  ~ArchiveBody();

  // The next chunk, an empty one at the end, or the writer's failure (the response must be cut).
  boost::asio::awaitable<Result<std::string>> next();
  std::uint64_t delivered() const { return delivered_; }
  std::uint64_t total() const { return total_; }
  const ArchiveChannel& channel() const { return *channel_; }

 private:
  std::uint64_t total_ = 0;
  std::uint64_t delivered_ = 0;
  std::shared_ptr<const CloudConfig> config_;
  std::string owner_;
  std::string month_;
  std::shared_ptr<ArchiveChannel> channel_;
  ArchiveSlot slot_;
  boost::asio::any_io_executor executor_;
};

struct ArchiveReply {
  http::response<http::empty_body> head;
  std::unique_ptr<ArchiveBody> body;
};

// Starts the writer task and gives status 200 with the attachment name `name` + ".zip",
// `x-quarn-total` and the public no-store headers; no length, the body is sent chunked.
boost::asio::awaitable<ArchiveReply> zip_archive_response(std::shared_ptr<const CloudConfig> config, std::string owner,
                                                          ZipPlan plan, std::string name);

// Sends an archive: the connection is taken over and closes after the body; the writer's failure
// closes it before the last chunk, so the client sees a cut transfer. A client that takes nothing
// for DOWNLOAD_IDLE_LIMIT is cut too.
boost::asio::awaitable<void> send_archive(HttpExchange& ex, ArchiveReply reply);

}  // namespace quarn::hub
