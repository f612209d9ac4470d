#pragma once
// The `quarn s3` family: its arm, the verb dispatch, and the few parts tests replace (where the
// secret prompt reads, how the browser is started and the Drive sign-in's limits).

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "s3/gdrive_sign_in.hpp"

namespace quarn::cli {

struct StorageServices {
  // The descriptor the secret prompt reads its answer from.
  int secret_input = 0;
  // The descriptor a yes-or-no question (create a missing bucket?) reads its answer from.
  int answer_input = 0;
  // Starts the system browser on the sign-in address; whether it worked does not matter, the
  // printed address is the fallback. Empty: the platform's browser launcher.
  std::function<void(const std::string& url)> open_browser;
  quarn::s3::DriveSignInLimits sign_in_limits;
};
// Replaces all of them (tests); the defaults come back with `set_storage_services({})`.
void set_storage_services(StorageServices services);
StorageServices storage_services();

// Runs one verb and returns its outcome; every line comes from the verb.
boost::asio::awaitable<CommandResult> run_s3_command(S3Command command);

void install_storage_command_arm();

}  // namespace quarn::cli
