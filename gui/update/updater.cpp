/*
 * Checks the site's release manifest for a newer package, stages that package in a private folder
 * and hands it to an installer. A check publishes its result as an UpdateState and keeps the
 * verified offer in process-wide globals. Staging accepts just that offer, so a check must succeed
 * first in the same run; it then records the file's digest and identity for the opening step,
 * which tests both again. Network work runs in coroutines with a stall limit, while disk work goes
 * to a blocking pool. One mutex guards the shared globals and is never held across a co_await.
 */
#include "gui/update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/blocking_pool.hpp"
#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/http.hpp"
#include "core/http_stream.hpp"
#include "core/async/limit.hpp"
#include "core/async/stop_flag.hpp"
#include "core/runtime.hpp"
#include "core/site.hpp"
#include "gui/update/release_manifest.hpp"
#include "gui/update/version_text.hpp"
#include "platform/browser.hpp"
#include "platform/known_folders.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;

// A descriptor closed when the last holder lets go.
struct HeldFile {
  int fd = -1;
  explicit HeldFile(int f) : fd(f) {}
  ~HeldFile() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would close the same descriptor number twice, so holders share one HeldFile through
  // a shared_ptr.
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
};

// What a finished staging leaves for open_staged_installer: the name, the digest, and the identity
// of the file that was actually hashed.
struct StagedRecord {
  fs::path path;
  std::string sha256;
  // While this descriptor is open the inode cannot be freed, so its number cannot pass to another
  // file and the device and inode comparison stays meaningful.
  std::shared_ptr<HeldFile> file;
  dev_t device = 0;
  ino_t inode = 0;
};

// The offer the last verified manifest of this run made.
struct VerifiedOffer {
  std::string version;
  std::string url;
  std::string sha256;  // lower case
};

// The mutex covers the other four fields. check_for_update writes the offer, run_stage compares
// against it and writes the staged record, and forget_staged_update clears both.
struct UpdaterGlobals {
  std::mutex mutex;
  UpdaterOptions options;
  PackageOpener opener;
  std::optional<VerifiedOffer> offer;
  std::optional<StagedRecord> staged;
};

UpdaterGlobals& globals() {
  static UpdaterGlobals g;
  return g;
}

// Returns a copy, so a coroutine can use the options across its suspensions without holding the
// lock.
UpdaterOptions current_options() {
  std::lock_guard lock(globals().mutex);
  return globals().options;
}

// The result is a view into the argument and lives no longer than its text. For " ab\n" the first
// kept index is 1 and the last is 2, giving length 2; text of blanks alone gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Changes A to Z only, whatever the locale; other bytes pass through as they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A SHA-256 digest is 32 bytes, hence 64 digits. Both cases pass here, so digests have to be
// lowered before they are compared as text.
bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The value is stored before the repaint is requested, so the frame that follows can already show
// it.
void write_state(const Shared<UpdateState>& state, const RepaintHandle& repaint, UpdateState value) {
  state.set(std::move(value));
  repaint.request();
}

Result<http::StreamClient> make_client() {
  http::StreamClientOptions options;
  options.extra_root_pems = current_options().extra_root_pems;
  options.connect_timeout = current_options().stall_timeout;
  return http::StreamClient::create(std::move(options));
}

// `op` unless `limit` passes first. The client's waits do not all end on a cancellation, so the
// operation runs as a task of its own that keeps what it uses alive; on a time-out it is left to
// end by itself (its connection is dropped with it) and its result is thrown away.
template <class T>
boost::asio::awaitable<Result<T>> within(boost::asio::awaitable<Result<T>> op, std::chrono::milliseconds limit,
                                         std::string timeout_text) {
  // Owned jointly by the waiter and the detached task, so whichever ends last frees it. The mutex
  // is needed because a late result may be stored while the waiter is giving up.
  struct Outcome {
    std::mutex mutex;
    std::optional<Result<T>> value;
    StopFlag done;
  };
  auto outcome = std::make_shared<Outcome>();
  // The lambda captures nothing and takes its data as parameters, because parameters are kept in
  // the coroutine frame while captures would die with the lambda object.
  auto run = [](std::shared_ptr<Outcome> out, boost::asio::awaitable<Result<T>> inner) -> boost::asio::awaitable<void> {
    auto r = co_await std::move(inner);
    {
      std::lock_guard lock(out->mutex);
      out->value.emplace(std::move(r));
    }
    // Set only after the value is stored, so a waiter woken by the flag finds the result in place.
    out->done.set();
  };
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(ex, run(outcome, std::move(op)), boost::asio::detached);
  // The limit applies to waiting for the flag, not to the operation itself, which is why giving up
  // does not depend on the operation reacting to a cancellation.
  auto limited = quarn::detail::with_limit(limit, outcome->done.wait());
  auto finished = co_await std::move(limited);
  std::lock_guard lock(outcome->mutex);
  // Once the limit has passed the answer is a time-out, even if a value slipped in before the lock
  // was taken.
  if (!finished || !outcome->value) co_return fail(ErrorKind::Timeout, std::move(timeout_text));
  co_return std::move(*outcome->value);
}

// The answer of a request, shared with a read that may outlive a time-out.
using Answer = std::shared_ptr<http::StreamResponse>;

// Takes the shared pointer by value, so a read left running after a time-out still has its
// response object.
boost::asio::awaitable<Result<std::string>> next_piece(Answer answer) {
  auto read = answer->next_chunk();
  co_return co_await std::move(read);
}

// Whole seconds, rounded down but at least 1: 1500 ms reads as 1 s, and 400 ms, which divides to
// 0, also reads as 1 s.
std::string stall_text(std::chrono::milliseconds limit) {
  return fmt::format("no data from the update site for {} s", std::max<long long>(1, limit.count() / 1000));
}

// GET `url`; the answer's head, whatever its status.
boost::asio::awaitable<Result<Answer>> fetch(const http::StreamClient& client, std::string url) {
  http::StreamRequest request;
  request.url = std::move(url);
  const auto limit = current_options().stall_timeout;
  // Client and request are taken by value because this coroutine may outlive fetch, and with it
  // the caller's client, after a time-out.
  auto send = [](http::StreamClient c, http::StreamRequest r) -> boost::asio::awaitable<Result<Answer>> {
    auto sent = c.send(std::move(r));
    auto got = co_await std::move(sent);
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return std::make_shared<http::StreamResponse>(std::move(*got));
  };
  auto op = within(send(client, std::move(request)), limit, stall_text(limit));
  co_return co_await std::move(op);
}

// The whole body, failing past `cap` bytes or after a stall.
boost::asio::awaitable<Result<std::string>> read_capped(Answer answer, std::size_t cap, std::string over_text) {
  // The limit covers each piece separately, not the whole body, so a slow transfer that keeps
  // moving does not fail.
  const auto limit = current_options().stall_timeout;
  std::string body;
  for (;;) {
    auto op = within(next_piece(answer), limit, stall_text(limit));
    auto piece = co_await std::move(op);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // An empty piece marks the end of the body.
    if (piece->empty()) co_return body;
    // Tested before appending, so the body never grows past the cap. With a cap of 10 and 8 bytes
    // held, a piece of 2 is accepted and a piece of 3 fails.
    if (body.size() + piece->size() > cap) co_return fail(ErrorKind::Invalid, std::move(over_text));
    body += *piece;
  }
}

// The state is for display and the offer is what staging will later accept; without an update the
// offer stays empty.
struct CheckOutcome {
  UpdateState state;
  std::optional<VerifiedOffer> offer;
};

// Touches no globals except to read options. The caller stores the offer, which lets it treat
// success and failure in one place.
boost::asio::awaitable<Result<CheckOutcome>> run_check() {
  const std::string origin = site_origin();
  std::vector<ReleaseKey> keys = trusted_release_keys(origin);
  // Keys from the options count only when the site itself is a loopback host; for any other origin
  // they are ignored.
  if (const auto parts = http::split_url(origin); parts && http::is_loopback_host(parts->host))
    for (const ReleaseKey& key : current_options().loopback_release_keys) keys.push_back(key);
  if (keys.empty()) co_return fail(ErrorKind::Auth, "this build has no release signing key");
  auto client = make_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::string manifest_url = origin + std::string(site_page_path(SitePage::UpdateManifest));

  auto get_manifest = fetch(*client, manifest_url);
  auto got = co_await std::move(get_manifest);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if ((*got)->status != 200)
    co_return fail(ErrorKind::Other, "release manifest: HTTP " + http::status_text((*got)->status));
  auto read_manifest = read_capped(*got, MANIFEST_MAX_BYTES, fmt::format("release manifest over {} bytes", MANIFEST_MAX_BYTES));
  auto body = co_await std::move(read_manifest);
  if (!body) co_return std::unexpected(std::move(body.error()));

  // The signature lives beside the manifest, at the same address with ".sig" appended, and covers
  // the exact bytes received, so the body must reach the verification unaltered.
  auto get_signature = fetch(*client, manifest_url + ".sig");
  auto sig_answer = co_await std::move(get_signature);
  if (!sig_answer) co_return std::unexpected(std::move(sig_answer.error()));
  if ((*sig_answer)->status != 200) co_return fail(ErrorKind::Auth, "manifest signature missing");
  auto read_signature = read_capped(*sig_answer, SIGNATURE_MAX_BYTES, "bad manifest signature");
  auto signature = co_await std::move(read_signature);
  if (!signature) co_return std::unexpected(std::move(signature.error()));

  // Nothing of the body is read before this.
  if (auto verified = verify_manifest_signature(*body, *signature, keys); !verified)
    co_return std::unexpected(std::move(verified.error()));
  auto manifest = decode_release_manifest(*body);
  if (!manifest) co_return fail(ErrorKind::Invalid, "bad manifest: " + manifest.error().text());

  // Up to date is the starting answer, returned as it is when no asset fits, or its version is
  // unusable or not newer.
  CheckOutcome out{UpdateUpToDate{}, std::nullopt};
  const auto asset = choose_release_asset(manifest->assets, origin);
  if (!asset) co_return out;
  // An asset's own version wins over the manifest's: with 2.0 in the manifest and 2.0.1 on the
  // asset, 2.0.1 is offered.
  const std::string version = asset->version.empty() ? manifest->version : asset->version;
  if (!valid_version_text(version) || !is_newer_version(version)) co_return out;
  // A notes link outside the site is dropped, but the update is still offered.
  const std::string notes = on_site_origin(manifest->notes_url, origin) ? manifest->notes_url : std::string();
  // The digest is trimmed and lowered just as run_stage does it, because the two are later
  // compared as plain strings.
  out.offer = VerifiedOffer{version, asset->url, lower_ascii(trim_ascii(asset->sha256))};
  out.state = UpdateAvailable{version, notes, *asset};
  co_return out;
}

// --- Staging ---

// A folder of ours under `parent`: made 0700 when missing; a symbolic link, another owner's folder
// or anything but a folder is refused. `strict` folders lose group and other access.
Result<int> own_folder(int parent, const std::string& name, bool strict) {
  // An existing entry is not an error here; the checks on the opened descriptor decide whether it
  // is acceptable.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(ErrorKind::Io, name + ": " + errno_text(errno));
  // Opened relative to the parent's descriptor, and examined below through the new one, so the
  // checks concern the very folder that will be used even if the name is changed meanwhile.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(ErrorKind::Io, name + ": " + errno_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(ErrorKind::Io, name + ": not a folder of this user");
  }
  // Any group or other bit triggers the change: 0755 & 077 is 055, so the folder becomes 0700,
  // while 0700 & 077 is 0 and is left alone.
  if (strict && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(ErrorKind::Io, name + ": " + errno_text(err));
  }
  // The caller owns the returned descriptor and must close it; staging_folder wraps it in a
  // HeldFile.
  return fd;
}

// Files are created and linked through the descriptors; the paths serve messages, the staged
// record and the clean-up.
struct StagingFolder {
  fs::path updates;  // the folder of all staged versions
  fs::path path;     // this version's
  std::shared_ptr<HeldFile> updates_fd, dir_fd;
};

// local data/quarn/updates/<version>, else $XDG_RUNTIME_DIR/quarn-updates/<version>.
Result<StagingFolder> staging_folder(const std::string& version) {
  std::optional<fs::path> base = platform::local_app_data_dir();
  std::vector<std::pair<std::string, bool>> chain;  // below the base: name, strict
  if (base && fs::is_directory(*base)) {
    // The outer folder keeps whatever access it has; from "updates" downwards others are shut out.
    chain = {{"quarn", false}, {"updates", true}};
  } else {
    // Cleared so that a base that is no folder cannot reach the open below when the runtime folder
    // is unusable as well.
    base.reset();
    if (auto runtime = env_value("XDG_RUNTIME_DIR"); runtime && fs::path(*runtime).is_absolute() &&
                                                      fs::is_directory(*runtime)) {
      base = fs::path(*runtime);
      chain = {{"quarn-updates", true}};
    }
  }
  if (!base) return fail(ErrorKind::Io, "no private folder to stage the update in");
  const int base_fd = ::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return fail(ErrorKind::Io, "no private folder to stage the update in");
  auto held = std::make_shared<HeldFile>(base_fd);
  fs::path path = *base;
  for (const auto& [name, strict] : chain) {
    auto next = own_folder(held->fd, name, strict);
    if (!next) return std::unexpected(std::move(next.error()));
    // The child is already open, so letting go of the parent's descriptor here is fine. Each level
    // is reached from the one before, never by resolving the full path again.
    held = std::make_shared<HeldFile>(*next);
    path /= name;
  }
  StagingFolder out;
  out.updates = path;
  out.updates_fd = held;
  // The version becomes a single path component, so it must have passed valid_version_text, which
  // run_stage sees to before calling.
  auto dir = own_folder(held->fd, version, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  out.dir_fd = std::make_shared<HeldFile>(*dir);
  out.path = path / version;
  return out;
}

struct Hasher {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Hasher() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const char* data, std::size_t size) { EVP_DigestUpdate(ctx.get(), data, size); }
  // Ends the computation: call it once, after the last update.
  std::string hex() {
    std::uint8_t out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &len);
    return hex_encode(std::span(out, 32));
  }
};

// A write may take only part of the data: if 4 of 10 bytes go, the pointer moves by 4 and 6
// remain. An interrupted call is repeated, and on an error the bytes already written stay in the
// file.
Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Io, errno_text(errno));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The digest of everything the descriptor holds, read from its start.
Result<std::string> hash_descriptor(int fd) {
  Hasher hasher;
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  for (;;) {
    // Reads at an explicit offset, because the descriptor's own position stands at the end after
    // the download has been written through it.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Io, errno_text(errno));
    if (n == 0) break;
    hasher.update(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return hasher.hex();
}

// The package streamed into an unnamed file of `folder`, hashed on the way; named only when the
// digest matches, so a failure leaves nothing behind.
boost::asio::awaitable<Result<StagedRecord>> download_package(const ReleaseAsset& asset, const std::string& expected,
                                                              const StagingFolder& folder, const std::string& name) {
  // O_RDWR is needed because open_staged_installer reads the package back through this descriptor.
  // O_EXCL must stay out, since it would forbid giving the file a name later.
  const int raw = ::openat(folder.dir_fd->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (raw < 0) co_return fail(ErrorKind::Io, folder.path.string() + ": " + errno_text(errno));
  auto file = std::make_shared<HeldFile>(raw);

  auto client = make_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto get_package = fetch(*client, asset.url);
  auto answer = co_await std::move(get_package);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if ((*answer)->status != 200) co_return fail(ErrorKind::Other, "download: HTTP " + http::status_text((*answer)->status));

  const auto limit = current_options().stall_timeout;
  auto hasher = std::make_shared<Hasher>();
  std::uint64_t total = 0;
  for (;;) {
    // Shared with the blocking task, so the bytes live as long as the task that writes them.
    auto chunk = std::make_shared<std::string>();
    auto op = within(next_piece(*answer), limit, stall_text(limit));
    auto piece = co_await std::move(op);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (piece->empty()) break;
    total += piece->size();
    // Checked before the piece is hashed or written, so the file never exceeds the maximum.
    if (total > PACKAGE_MAX_BYTES) co_return fail(ErrorKind::Invalid, fmt::format("package over {} bytes", PACKAGE_MAX_BYTES));
    *chunk = std::move(*piece);
    auto write_op = spawn_blocking(
        [file, hasher, chunk]() -> Result<void> {
          hasher->update(chunk->data(), chunk->size());
          return write_all(file->fd, chunk->data(), chunk->size());
        },
        "writing the package", ErrorKind::Io);
    // Waiting for each write before reading on keeps the pieces in order and leaves the hasher to
    // one task at a time.
    auto wrote = co_await std::move(write_op);
    if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  }

  // Captures copies, since the parameters are references into the caller's frame and the task runs
  // on another thread.
  auto name_op = spawn_blocking(
      [file, hasher, expected, folder, name]() -> Result<StagedRecord> {
        const std::string got = hasher->hex();
        if (got != expected) return fail(ErrorKind::Invalid, fmt::format("checksum mismatch: expected {}, got {}", expected, got));
        // The contents are flushed before the name appears, and mode 0400 is exactly what
        // open_staged_installer demands later. The open descriptor keeps its access despite the
        // new mode.
        if (::fsync(file->fd) != 0 || ::fchmod(file->fd, 0400) != 0) return fail(ErrorKind::Io, errno_text(errno));
        // linkat does not replace an existing name, so a package left from an earlier staging of
        // this version has to go first; a missing one is fine.
        if (::unlinkat(folder.dir_fd->fd, name.c_str(), 0) != 0 && errno != ENOENT)
          return fail(ErrorKind::Io, name + ": " + errno_text(errno));
        // This entry is a symbolic link to the open file, and AT_SYMLINK_FOLLOW makes linkat link
        // the file itself rather than that entry.
        const std::string self = "/proc/self/fd/" + std::to_string(file->fd);
        if (::linkat(AT_FDCWD, self.c_str(), folder.dir_fd->fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
          return fail(ErrorKind::Io, name + ": " + errno_text(errno));
        struct stat st{};
        // The identity comes from the descriptor rather than the new name, so it describes the
        // file that was hashed.
        if (::fstat(file->fd, &st) != 0) return fail(ErrorKind::Io, errno_text(errno));
        return StagedRecord{folder.path / name, got, file, st.st_dev, st.st_ino};
      },
      "staging the package", ErrorKind::Io);
  auto named = co_await std::move(name_op);
  co_return named;
}

// Other versions' folders go once a newer package is staged.
void remove_older_versions(const StagingFolder& folder, const std::string& version) {
  // Errors land here and are ignored; if the folder cannot be opened the iterator starts at its
  // end and nothing is removed.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder.updates, ec)) {
    // Only the name is compared, not the version order, so a folder of a higher version is removed
    // too.
    if (entry.path().filename() == version) continue;
    // is_directory follows symbolic links, hence the second test. Links and plain files stay.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) fs::remove_all(entry.path(), ec);
  }
}

// The asset comes back from the caller, so it is checked afresh, before any disk or network work
// is done.
boost::asio::awaitable<Result<UpdateReady>> run_stage(std::string version, ReleaseAsset asset) {
  const std::string origin = site_origin();
  const std::string expected = lower_ascii(trim_ascii(asset.sha256));
  if (!is_hex_digest(expected)) co_return fail(ErrorKind::Invalid, "no checksum published for this release");
  if (!on_site_origin(asset.url, origin)) co_return fail(ErrorKind::Invalid, "release asset is not hosted on the official site");
  if (!valid_version_text(version)) co_return fail(ErrorKind::Invalid, "release manifest has an unusable version");
  {
    // Version, address and digest must all equal the offer's. The offer is not used up, so a
    // failed download can be tried again without another check.
    std::lock_guard lock(globals().mutex);
    const auto& offer = globals().offer;
    if (!offer || offer->version != version || offer->url != asset.url || offer->sha256 != expected)
      co_return fail(ErrorKind::Auth, "release asset was not in the verified manifest");
  }
  auto folder_op = spawn_blocking([version] { return staging_folder(version); }, "staging folder", ErrorKind::Io);
  auto folder = co_await std::move(folder_op);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  const std::string name = "quarn-" + version + "-setup.deb";
  auto download = download_package(asset, expected, *folder, name);
  auto staged = co_await std::move(download);
  if (!staged) co_return std::unexpected(std::move(staged.error()));
  // Built before the record is moved into the globals, because it still needs the record's path.
  UpdateReady ready{version, staged->path.string()};
  {
    std::lock_guard lock(globals().mutex);
    globals().staged = std::move(*staged);
  }
  // Runs last, so a staging that fails earlier leaves the other versions' packages in place.
  auto clean_op = spawn_blocking([f = *folder, version]() -> Result<void> {
    remove_older_versions(f, version);
    return {};
  });
  auto cleaned = co_await std::move(clean_op);
  (void)cleaned;  // a folder left over is no failure of this staging
  co_return ready;
}

}  // namespace

// Returns the previous options, which lets a caller put them back afterwards.
UpdaterOptions set_updater_options(UpdaterOptions options) {
  std::lock_guard lock(globals().mutex);
  return std::exchange(globals().options, std::move(options));
}

// Returns the previous opener. With an empty one set, open_staged_installer uses
// platform::open_in_browser.
PackageOpener set_package_opener(PackageOpener opener) {
  std::lock_guard lock(globals().mutex);
  return std::exchange(globals().opener, std::move(opener));
}

// The character after the origin must be a slash, as a bare prefix test would take "host:8080/x"
// for "host:80". The origin alone, without a path, is refused. Scheme, host and port must also
// agree once parsed.
bool on_site_origin(std::string_view url, std::string_view origin) {
  if (url.size() <= origin.size() || !url.starts_with(origin) || url[origin.size()] != '/') return false;
  const auto a = http::split_url(url), b = http::split_url(origin);
  return a && b && a->scheme == b->scheme && lower_ascii(a->host) == lower_ascii(b->host) && a->port == b->port;
}

// The first match in manifest order wins. An asset without a well-formed checksum is passed over,
// so a later one can still be chosen.
std::optional<ReleaseAsset> choose_release_asset(const std::vector<ReleaseAsset>& assets, std::string_view origin) {
  for (const ReleaseAsset& a : assets)
    if (a.platform == UPDATE_PLATFORM && a.kind == UPDATE_KIND && is_hex_digest(trim_ascii(a.sha256)) &&
        on_site_origin(a.url, origin))
      return a;
  return std::nullopt;
}

// A failed or empty check withdraws the earlier offer, so staging is refused until a check finds
// an update again. The offer is stored before the state is published, so staging requested as soon
// as the update shows will find it.
boost::asio::awaitable<void> check_for_update(Shared<UpdateState> state, RepaintHandle repaint) {
  auto op = run_check();
  Result<CheckOutcome> outcome = co_await std::move(op);
  {
    std::lock_guard lock(globals().mutex);
    globals().offer = outcome ? outcome->offer : std::nullopt;
  }
  if (!outcome) co_return write_state(state, repaint, UpdateFailed{outcome.error().message});
  write_state(state, repaint, std::move(outcome->state));
}

void spawn_update_check(Shared<UpdateState> state, const boost::asio::any_io_executor& executor, RepaintHandle repaint) {
  // Set before the task is spawned, so it cannot overwrite the check's own result.
  state.set(UpdateChecking{});
  boost::asio::co_spawn(executor, check_for_update(std::move(state), std::move(repaint)), boost::asio::detached);
}

// Publishes just the final state, ready or failed; no progress state is set here.
boost::asio::awaitable<void> stage_update(std::string version, ReleaseAsset asset, Shared<UpdateState> state,
                                          RepaintHandle repaint) {
  auto op = run_stage(std::move(version), std::move(asset));
  Result<UpdateReady> ready = co_await std::move(op);
  if (!ready) co_return write_state(state, repaint, UpdateFailed{ready.error().message});
  write_state(state, repaint, std::move(*ready));
}

// Hands out the path and digest without the descriptor, so the answer does not keep the record
// alive.
std::optional<StagedInstallerInfo> staged_installer() {
  std::lock_guard lock(globals().mutex);
  if (!globals().staged) return std::nullopt;
  return StagedInstallerInfo{globals().staged->path, globals().staged->sha256};
}

// After this both staging and opening are refused until a new check and a new staging. The package
// file itself stays on disk.
void forget_staged_update() {
  std::lock_guard lock(globals().mutex);
  globals().staged.reset();
  globals().offer.reset();
}

Result<void> open_staged_installer(const UpdateReady& ready) {
  std::optional<StagedRecord> staged;
  PackageOpener opener;
  {
    // Copied so that the long hashing runs without the lock, and so that a concurrent
    // forget_staged_update cannot close the descriptor meanwhile.
    std::lock_guard lock(globals().mutex);
    staged = globals().staged;
    opener = globals().opener;
  }
  constexpr std::string_view NOT_OURS = "installer was not staged by this session";
  constexpr std::string_view CHANGED = "staged installer changed after it was verified";
  if (!staged || fs::path(ready.installer) != staged->path)
    return fail(ErrorKind::Auth, std::string(NOT_OURS));
  // Hashing through the descriptor vouches for the contents of the recorded file, not yet for what
  // its name leads to.
  auto digest = hash_descriptor(staged->file->fd);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (lower_ascii(*digest) != lower_ascii(staged->sha256)) return fail(ErrorKind::Auth, std::string(CHANGED));
  struct stat st{};
  // The opener works by path, so the name must still lead to the recorded inode. lstat does not
  // follow a link, which therefore fails the regular-file test, and the mask 07777 makes special
  // bits count as a change as well.
  if (::lstat(staged->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != staged->device ||
      st.st_ino != staged->inode || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0400)
    return fail(ErrorKind::Auth, std::string(CHANGED));
  const std::string path = staged->path.string();
  const bool started = opener ? opener(path) : platform::open_in_browser(path);
  // Success says only that the opener returned true, not that the package was installed.
  if (!started) return fail(ErrorKind::Other, "could not hand the package to the package installer (xdg-open)");
  return {};
}

void install_staged_update(Shared<UpdateState> state, UpdateReady ready, Shared<bool> close_requested,
                           RepaintHandle repaint) {
  // Posted to the blocking pool because the whole package is hashed again. The close flag is set
  // only on success, so after a failure the window is not asked to close and can show the error.
  blocking_pool().post([state = std::move(state), ready = std::move(ready), close = std::move(close_requested),
                        repaint = std::move(repaint)] {
    Result<void> opened = open_staged_installer(ready);
    if (!opened)
      state.set(UpdateFailed{opened.error().message});
    else
      close.set(true);
    repaint.request();
  });
}

}  // namespace quarn::gui
