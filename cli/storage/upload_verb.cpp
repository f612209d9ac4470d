#include <algorithm>
#include <filesystem>
#include <fstream>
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

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace store = ::quarn::s3;

namespace {

constexpr std::size_t READ_PIECE = 1u << 20;

CommandResult failed(Error error) {
  error.message = escape_unsafe_chars(error.message);
  return std::unexpected(std::move(error));
}

// A store's streamed put of the file, reporting each piece as it is read.
asio::awaitable<Result<void>> put_file(store::ObjectStore& s, const fs::path& local, std::string key,
                                       store::StorageProgress progress) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(local, ec);
  if (ec) co_return fail(ErrorKind::NotFound, fmt::format("read {}: {}", local.string(), ec.message()));
  auto in = std::make_shared<std::ifstream>(local, std::ios::binary);
  if (!*in) co_return fail(ErrorKind::NotFound, fmt::format("open {}: cannot read", local.string()));
  auto done = std::make_shared<std::uint64_t>(0);
  if (progress) progress(0, size);
  http::BodySource source = [in, done, size, progress]() -> asio::awaitable<Result<std::string>> {
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(READ_PIECE, size - *done)), '\0');
    if (piece.empty()) co_return std::string();
    in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (in->gcount() != static_cast<std::streamsize>(piece.size()))
      co_return fail(ErrorKind::Other, "read: the file changed while it was uploaded");
    *done += piece.size();
    if (progress) progress(*done, size);
    co_return piece;
  };
  co_return co_await s.put_stream(std::move(key), std::move(source), size);
}

// One file to one key: S3 by its own client (lanes, resumable multipart), other stores by a
// streamed put.
asio::awaitable<Result<void>> upload_one(store::StorageClient& client, const fs::path& local, std::string key,
                                         store::StorageProgress progress) {
  if (client.kind == ProviderKind::S3) {
    store::LaneTransfer t;
    t.profile = client.profile;
    t.secret_key = client.secret;
    t.lanes = client.local_addrs;
    if (!t.lanes.empty()) t.counters = store::begin_lane_progress(*client.lanes, t.lanes);
    t.progress = std::move(progress);
    t.parallelism = client.parallelism;
    t.stall_limit = client.stall_limit;
    co_return co_await store::multipart_upload(std::move(t), local, std::move(key));
  }
  if (auto* s = std::get_if<std::shared_ptr<store::ObjectStore>>(&client.backend))
    co_return co_await put_file(**s, local, std::move(key), std::move(progress));
  co_return fail(ErrorKind::Other, "`quarn s3 up` to a Google Drive is not available in this build");
}

struct LocalFile {
  fs::path path;
  std::string key;
  std::uint64_t size = 0;
};

// Every regular file below the folder, with the key made of the base parts and its path below.
Result<std::vector<LocalFile>> folder_files(const fs::path& folder, const std::vector<std::string>& base) {
  std::vector<LocalFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec);
  if (ec) return fail(ErrorKind::NotFound, fmt::format("read {}: {}", folder.string(), ec.message()));
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ErrorKind::Other, fmt::format("read entry: {}", ec.message()));
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::vector<std::string> parts = base;
    for (const fs::path& component : it->path().lexically_relative(folder)) parts.push_back(component.string());
    out.push_back({it->path(), store::join_key_parts(parts), it->file_size(type_ec)});
  }
  if (ec) return fail(ErrorKind::Other, fmt::format("read entry: {}", ec.message()));
  return out;
}

// The folder's own name: its last component, none for "." or "..".
std::string folder_name(const std::string& local) {
  fs::path p(local);
  if (p.filename().empty()) p = p.parent_path();
  const std::string name = p.filename().string();
  return name == "." || name == ".." ? std::string() : name;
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
    std::vector<std::string> base;
    base.push_back(client.prefix);
    base.push_back(verb.dest);
    base.push_back(folder_name(verb.local));
    auto files = folder_files(verb.local, base);
    if (!files) co_return failed(std::move(files.error()));
    if (files->empty())
      co_return failed(Error(ErrorKind::NotFound, fmt::format("{} has no files to upload", verb.local)));
    std::uint64_t total = 0;
    for (const LocalFile& f : *files) total += f.size;
    const std::string label = fmt::format("Uploading {}/", verb.local);
    auto attempt = [&]() -> asio::awaitable<Result<void>> {
      auto progress = std::make_shared<SharedProgress>(label, total);
      auto job = [&, progress](std::size_t i) -> asio::awaitable<Result<void>> {
        const LocalFile& f = (*files)[i];
        co_return co_await upload_one(client, f.path, f.key, progress->file_feed());
      };
      auto done = co_await run_limited(files->size(), files_in_flight(client, verb.parallel), job);
      if (done) progress->end_line();
      co_return done;
    };
    auto done = co_await attempt();
    if (!done && s3_kind && store::is_no_such_bucket(done.error().message)) {
      auto created = co_await create_missing_bucket(verb.name, "Retrying…");
      if (!created) co_return failed(std::move(created.error()));
      if (*created) done = co_await attempt();
    }
    if (!done) co_return failed(std::move(done.error()));
    write_stdout(fmt::format("Uploaded {} file(s) from {}/\n", files->size(), escape_unsafe_chars(verb.local)));
    co_return CommandResult{};
  }

  const std::string name = fs::path(verb.local).filename().string();
  // A FIFO or a device would block the read or never end; only regular files go up.
  if (name.empty() || name == "." || name == ".." || (fs::exists(status) && !fs::is_regular_file(status)))
    co_return failed(Error(ErrorKind::Invalid, fmt::format("not a file: {}", verb.local)));
  const std::string key = store::object_key(client.prefix, verb.dest, name);
  auto attempt = [&]() -> asio::awaitable<Result<void>> {
    SharedProgress progress(fmt::format("Uploading {}", name), 0);
    auto done = co_await upload_one(client, verb.local, key, progress.whole_feed());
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
