#pragma once
// The verbs that manage the saved integrations themselves: providers, add, ls, rm, test and
// create-bucket, and the Drive sign-in that `add` runs for a Google Drive integration.

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "cli/storage/storage_command.hpp"
#include "s3/gdrive_sign_in.hpp"

namespace quarn::cli::storage {

CommandResult run_providers();
boost::asio::awaitable<CommandResult> run_add(s3::Add verb, StorageServices services);
CommandResult run_ls();
CommandResult run_rm(const s3::Rm& verb);
boost::asio::awaitable<CommandResult> run_test(s3::Test verb);
boost::asio::awaitable<CommandResult> run_create_bucket(s3::CreateBucket verb);

// The terminal's side of the Google sign-in: a loopback listener, the consent address shown on
// standard error and given to the browser, then the wait for the redirect and the code exchange.
// Ends with "Signed in as {e-mail}." on standard error.
boost::asio::awaitable<Result<quarn::s3::DriveSignIn>> sign_in_to_drive(StorageServices services);

}  // namespace quarn::cli::storage
