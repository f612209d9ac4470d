#include <filesystem>
#include <memory>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/shell/yes_no.hpp"
#include "cli/storage/integrations.hpp"
#include "cli/storage/object_verbs.hpp"
#include "cli/storage/storage_command.hpp"
#include "cli/storage/transfer_parts.hpp"
#include "core/display_text.hpp"
#include "s3/endpoint.hpp"
#include "s3/multipart.hpp"
#include "s3/profile_store.hpp"
#include "s3/storage_config.hpp"
#include "s3/upload_dispatch.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = ::quarn::s3;

namespace {

CommandResult failed(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return std::unexpected(std::move(error));
}

// Offers to create a missing S3 bucket. Yes with the bucket made: true; no: false; a failure of
// the creation: its error.
asio::awaitable<Result<bool>> create_missing_bucket(const std::string& name, const std::string& retrying) {
  if (!ask_yes_no(fmt::format("\nBucket does not exist. Create it for '{}'?", escape_unsafe_chars(name)),
                  storage_services().answer_input))
    co_return false;
  auto profile = find_integration(name);
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  auto secret = store::read_s3_secret_key(profile->id);
  if (!secret) co_return std::unexpected(std::move(secret.error()));
  auto made = co_await store::s3_create_bucket(*profile, std::move(*secret));
  if (!made) co_return std::unexpected(std::move(made.error()));
  write_stderr(fmt::format("Created bucket '{}'. {}\n", escape_unsafe_chars(profile->bucket), retrying));
  co_return true;
}

}  // namespace

asio::awaitable<CommandResult> run_up(s3::Up verb) {
  auto opened = co_await open_integration(verb.name);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::StorageClient& client = opened->storage;
  if (auto set = apply_transfer_settings(client, verb.parallel, verb.interface); !set) co_return failed(set.error());
  const bool s3_kind = client.kind == ProviderKind::S3;
  std::error_code ec;
  const fs::file_status status = fs::status(verb.local, ec);

  if (fs::is_directory(status)) {
    const std::string label = fmt::format("Uploading {}/", verb.local);
    auto attempt = [&]() -> asio::awaitable<Result<std::size_t>> {
      SharedProgress progress(label, 0);
      auto done = co_await store::storage_upload_folder(client, verb.local, verb.dest, progress.whole_feed());
      if (done) progress.end_line();
      co_return done;
    };
    auto done = co_await attempt();
    if (!done && s3_kind && store::is_no_such_bucket(done.error().message)) {
      auto created = co_await create_missing_bucket(verb.name, "Retrying…");
      if (!created) co_return failed(std::move(created.error()));
      if (*created) done = co_await attempt();
    }
    if (!done) co_return failed(std::move(done.error()));
    write_stdout(fmt::format("Uploaded {} file(s) from {}/\n", *done, escape_unsafe_chars(verb.local)));
    co_return CommandResult{};
  }

  const std::string name = fs::path(verb.local).filename().string();
  // A FIFO or a device would block the read or never end; only regular files go up.
  if (name.empty() || name == "." || name == ".." || (fs::exists(status) && !fs::is_regular_file(status)))
    co_return failed(Error(ErrorKind::Invalid, fmt::format("not a file: {}", verb.local)));
  const std::string key = store::object_key(client.prefix, verb.dest, name);
  auto attempt = [&]() -> asio::awaitable<Result<void>> {
    SharedProgress progress(fmt::format("Uploading {}", name), 0);
    auto done = co_await store::storage_upload_file(client, verb.local, key, progress.whole_feed());
    if (done) progress.end_line();
    co_return done;
  };
  auto done = co_await attempt();
  if (!done && s3_kind && store::is_no_such_bucket(done.error().message)) {
    auto created = co_await create_missing_bucket(verb.name, "Retrying upload…");
    if (!created) co_return failed(std::move(created.error()));
    if (*created) done = co_await attempt();
  }
  if (!done) co_return failed(std::move(done.error()));
  write_lane_summary(client);
  write_stdout(fmt::format("Uploaded {} -> {}\n", escape_unsafe_chars(verb.local), escape_unsafe_chars(key)));
  co_return CommandResult{};
}

}  // namespace quarn::cli::storage
