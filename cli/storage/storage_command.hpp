#pragma once
// The `quarn s3` family: its arm, the verb dispatch, and the few parts tests replace (where the
// secret prompt reads, how the browser is started and the Drive sign-in's limits).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "s3/gdrive_sign_in.hpp"
#include "s3/storage_client.hpp"

namespace quarn::cli {

// What a speed probe of a connection found: the download rate at each level of parallel range
// reads (1, 2, 4, 8) and the level it recommends.
struct ProbeRate {
  std::uint32_t level = 0;
  double bytes_per_sec = 0;
};
struct ProbeOutcome {
  std::vector<ProbeRate> samples;
  std::uint32_t recommended = 8;
};
using SpeedProbe = std::function<boost::asio::awaitable<Result<ProbeOutcome>>(const quarn::s3::StorageClient& client,
                                                                              std::uint64_t size)>;

struct StorageServices {
  // The descriptor the secret prompt reads its answer from.
  int secret_input = 0;
  // The descriptor a yes-or-no question (create a missing bucket?) reads its answer from.
  int answer_input = 0;
  // Starts the system browser on the sign-in address; whether it worked does not matter, the
  // printed address is the fallback. Empty: the platform's browser launcher.
  std::function<void(const std::string& url)> open_browser;
  quarn::s3::DriveSignInLimits sign_in_limits;
  // Uploads a probe object of `size` bytes, times the reads and deletes it. Empty: this build's
  // probe, when it has one.
  SpeedProbe speed_probe;
};
// Replaces all of them (tests); the defaults come back with `set_storage_services({})`.
void set_storage_services(StorageServices services);
StorageServices storage_services();

// Runs one verb and returns its outcome; every line comes from the verb.
boost::asio::awaitable<CommandResult> run_s3_command(S3Command command);

void install_storage_command_arm();

}  // namespace quarn::cli
