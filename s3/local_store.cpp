/*
 * Stores objects as plain files under one root folder, with the slashes of a key as folder levels.
 * open_local_store opens the root once, and LocalStore splits a key with split_object_key and
 * opens its folders from that descriptor downwards. Writes go through TempFile: temp_for opens the
 * target folder, the bytes are appended, and commit syncs and renames, so a reader finds the old
 * object or the whole new one. Reads stream through FileChunks, while listings are gathered in
 * memory and sorted. The file calls run inline in the coroutines and hold the calling thread until
 * they finish.
 */
#include "s3/local_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "core/random.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

// The most one FileChunks::next call returns, so a large object is streamed through small buffers
// instead of being loaded whole.
constexpr std::size_t READ_PIECE = 256 * 1024;
// One write() takes at most this much: on recent kernels a larger write into the page cache can
// cost several times the kernel time per byte (its large folios are allocated and cleared whole),
// which made writing a part of 5 MiB in one call far slower than cp.
constexpr std::size_t WRITE_PIECE = 256 * 1024;

std::string errno_text(int err) { return std::strerror(err); }

bool is_temp_name(std::string_view name) { return name.starts_with(LOCAL_TEMP_PREFIX); }

// Joins the first `count` segments, so an error can name the folder level that failed: {a, b, c}
// with count 2 gives "a/b". `count` must not exceed the number of segments.
std::string join_segments(const std::vector<std::string>& segs, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

// Both flags stay false for links, sockets and other special files, which callers therefore treat
// as neither object nor folder.
struct Stat {
  bool regular = false;
  bool folder = false;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
  std::string etag;
};

// Any failure gives nullopt, not just a missing name, so callers see an entry they cannot stat as
// absent.
std::optional<Stat> stat_at(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  Stat s;
  s.regular = S_ISREG(st.st_mode);
  s.folder = S_ISDIR(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  const auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  s.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
  // The tag comes from size and modification time, without reading the content: size 4096 gives
  // "1000-" and then the time in hex nanoseconds. A change to either value changes the tag.
  s.etag = fmt::format("\"{:x}-{:x}\"", s.size, static_cast<std::uint64_t>(ns.count()));
  return s;
}

// write may take fewer bytes than offered, so the view is shortened by what went in and the loop
// goes on; 600 KiB needs at least three calls. After an error the bytes already written stay in
// the file, and the caller has to drop it.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), WRITE_PIECE));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, fmt::format("write: {}", errno_text(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A hidden file in the target folder that becomes the object on commit, and is removed when
// dropped before that.
class TempFile {
 public:
  // Takes over the folder's descriptor. The later rename and unlink are relative to it, so they
  // reach the same folder even if that folder is renamed meanwhile.
  static Result<TempFile> create(UniqueFd dir, std::string final_name) {
    TempFile t;
    t.dir_ = std::move(dir);
    t.final_ = std::move(final_name);
    // Only a name collision is worth another try; any other error ends the loop at once. O_EXCL
    // makes the open fail on an existing name, so two writers cannot share a temporary.
    for (int attempt = 0; attempt < 8; ++attempt) {
      t.name_ = fmt::format("{}{:016x}", LOCAL_TEMP_PREFIX, random_below(UINT64_MAX));
      const int fd = ::openat(t.dir_.get(), t.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) {
        t.fd_ = UniqueFd(fd);
        return t;
      }
      if (errno != EEXIST) return fail(ErrorKind::Io, fmt::format("create temporary: {}", errno_text(errno)));
    }
    return fail(ErrorKind::Io, "create temporary: no free name");
  }

  TempFile() = default;
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&& o) noexcept {
    // The temporary held so far goes first; overwriting name_ without this would leave its file
    // behind with nothing to delete it.
    discard();
    dir_ = std::move(o.dir_);
    fd_ = std::move(o.fd_);
    name_ = std::move(o.name_);
    final_ = std::move(o.final_);
    return *this;
  }
  ~TempFile() { discard(); }

  int fd() const { return fd_.get(); }
  Result<void> write(std::string_view bytes) { return write_all(fd_.get(), bytes); }

  // The sync precedes the rename, so that after a crash the final name does not stand for bytes
  // that never reached the disk. If either step fails, name_ stays set and discard or the
  // destructor still removes the temporary.
  Result<void> commit() {
    if (::fsync(fd_.get()) != 0) return fail(ErrorKind::Io, fmt::format("sync: {}", errno_text(errno)));
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), final_.c_str()) != 0) {
      return fail(ErrorKind::Io, fmt::format("rename into place: {}", errno_text(errno)));
    }
    // The file now is the object; with the name cleared, discard has nothing to unlink.
    name_.clear();
    fd_.reset();
    ::fsync(dir_.get());  // the rename itself; a failure here leaves the object readable
    return {};
  }

  void discard() {
    fd_.reset();
    if (!name_.empty() && dir_.get() >= 0) ::unlinkat(dir_.get(), name_.c_str(), 0);
    name_.clear();
  }

 private:
  UniqueFd dir_;
  UniqueFd fd_;
  std::string name_;
  std::string final_;
};

// Owns the open descriptor, so replacing or deleting the key does not disturb a read in progress.
class FileChunks final : public ChunkStream {
 public:
  FileChunks(UniqueFd fd, std::uint64_t offset, std::uint64_t remaining)
      : fd_(std::move(fd)), offset_(offset), remaining_(remaining) {}

  asio::awaitable<Result<std::string>> next() override {
    std::string piece;
    // An empty piece marks the end. With full reads, 600 KiB comes as 256, 256 and 88 KiB, then
    // empty.
    if (remaining_ == 0) co_return piece;
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, READ_PIECE)));
    ssize_t n;
    do {
      n = ::pread(fd_.get(), piece.data(), piece.size(), static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) co_return fail(ErrorKind::Io, fmt::format("read: {}", errno_text(errno)));
    // An empty piece here would look like a regular end, so a file cut short after it was opened
    // is reported as an error.
    if (n == 0) co_return fail(ErrorKind::Io, "read: the file ended early");
    piece.resize(static_cast<std::size_t>(n));
    offset_ += static_cast<std::uint64_t>(n);
    remaining_ -= static_cast<std::uint64_t>(n);
    co_return piece;
  }

 private:
  UniqueFd fd_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
};

// Hands out a finished listing in slices: five objects at page size 2 come as 2, 2 and 1, then
// nullopt.
class FixedPages final : public ObjectPages {
 public:
  // A page size of 0 is raised to 1, since otherwise at_ would not advance and the pages would not
  // end.
  FixedPages(Result<std::vector<ObjectInfo>> all, std::size_t page_size)
      : all_(std::move(all)), page_size_(std::max<std::size_t>(page_size, 1)) {}

  asio::awaitable<Result<std::optional<std::vector<ObjectInfo>>>> next() override {
    // The listing ran before the first page was asked for, so its error is kept and comes back
    // from each call.
    if (!all_) co_return std::unexpected(all_.error());
    if (at_ >= all_->size()) co_return std::optional<std::vector<ObjectInfo>>{};
    const std::size_t end = std::min(all_->size(), at_ + page_size_);
    std::vector<ObjectInfo> page(all_->begin() + static_cast<std::ptrdiff_t>(at_),
                                 all_->begin() + static_cast<std::ptrdiff_t>(end));
    at_ = end;
    co_return std::optional<std::vector<ObjectInfo>>(std::move(page));
  }

 private:
  Result<std::vector<ObjectInfo>> all_;
  std::size_t page_size_;
  std::size_t at_ = 0;
};

// Appends the parts to one temporary, so they must arrive in object order. done_ turns true on
// finish, abort or a failed write, and write and finish are refused from then on. Dropping the
// writer before finish removes the file through TempFile's destructor.
class LocalWriter final : public MultipartWriter {
 public:
  explicit LocalWriter(TempFile temp) : temp_(std::move(temp)) {}

  asio::awaitable<Result<void>> write(std::string bytes) override {
    if (done_) co_return fail(ErrorKind::Invalid, "write after the upload ended");
    auto wrote = temp_.write(bytes);
    if (!wrote) {
      abort_now();
      co_return std::unexpected(wrote.error());
    }
    co_return Result<void>{};
  }

  // Parts are written before write returns, so none is ever in flight.
  asio::awaitable<Result<void>> wait_in_flight(std::size_t) override { co_return Result<void>{}; }

  asio::awaitable<Result<void>> finish() override {
    if (done_) co_return fail(ErrorKind::Invalid, "finish after the upload ended");
    // Set before the commit, so a failed finish cannot be tried again on a temporary that has been
    // discarded.
    done_ = true;
    auto committed = temp_.commit();
    if (!committed) temp_.discard();
    co_return committed;
  }

  asio::awaitable<Result<void>> abort() override {
    abort_now();
    co_return Result<void>{};
  }

 private:
  void abort_now() {
    done_ = true;
    temp_.discard();
  }

  TempFile temp_;
  bool done_ = false;
};

class LocalStore final : public ObjectStore {
 public:
  explicit LocalStore(UniqueFd root) : root_(std::move(root)) {}

  asio::awaitable<Result<ObjectInfo>> head(std::string key) override { co_return head_now(key); }

  asio::awaitable<Result<std::unique_ptr<ChunkStream>>> get(std::string key, std::optional<GetRange> range) override {
    co_return get_now(key, range);
  }

  asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    // On an early return below, temp's destructor deletes the unfinished file and an object
    // already under the key stays as it was.
    auto temp = temp_for(key);
    if (!temp) co_return std::unexpected(temp.error());
    if (auto wrote = temp->write(bytes); !wrote) co_return std::unexpected(wrote.error().context("put " + key));
    co_return temp->commit();
  }

  asio::awaitable<Result<void>> put_stream(std::string key, http::BodySource source, std::uint64_t length) override {
    auto temp = temp_for(key);
    if (!temp) co_return std::unexpected(temp.error());
    std::uint64_t total = 0;
    for (;;) {
      Result<std::string> piece = co_await source();
      if (!piece) co_return std::unexpected(piece.error());
      if (piece->empty()) break;
      total += piece->size();
      // Stops before writing the piece that goes over. With length 10 and two pieces of 6, total
      // reaches 12, only the first piece was written, and the check after the loop refuses the
      // body.
      if (total > length) break;
      if (auto wrote = temp->write(*piece); !wrote) co_return std::unexpected(wrote.error().context("put " + key));
    }
    if (total != length) {
      co_return fail(ErrorKind::Invalid, fmt::format("put {}: the body is not {} bytes long", key, length));
    }
    co_return temp->commit();
  }

  asio::awaitable<Result<std::unique_ptr<MultipartWriter>>> start_multipart(std::string key, std::size_t) override {
    auto temp = temp_for(key);
    if (!temp) co_return std::unexpected(temp.error());
    co_return std::make_unique<LocalWriter>(std::move(*temp));
  }

  asio::awaitable<Result<Listing>> list(std::string prefix) override { co_return list_now(prefix); }

  // The whole tree is walked during this call, so its cost falls here and the pages show the state
  // of this moment.
  std::unique_ptr<ObjectPages> list_all(std::string prefix, std::size_t page_size) override {
    return std::make_unique<FixedPages>(list_all_now(prefix), page_size);
  }

  asio::awaitable<Result<void>> copy(std::string from, std::string to) override { co_return copy_now(from, to); }

  asio::awaitable<Result<void>> rename(std::string from, std::string to) override { co_return rename_now(from, to); }

  asio::awaitable<Result<void>> remove(std::string key) override { co_return remove_now(key); }

 private:
  // The folder holding the last segment; missing folders are made when `create`.
  Result<UniqueFd> open_folder(const std::vector<std::string>& segs, std::size_t depth, bool create) const {
    // A duplicate, so the loop can replace and close `dir` at each level while root_ stays open.
    // At depth 0 the duplicate itself is the result.
    UniqueFd dir(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return fail(ErrorKind::Io, fmt::format("open root: {}", errno_text(errno)));
    for (std::size_t i = 0; i < depth; ++i) {
      int fd = ::openat(dir.get(), segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        // EEXIST means another writer made the entry between the two calls, which serves as well.
        // The second open uses the same flags and decides whether it really is a folder.
        if (::mkdirat(dir.get(), segs[i].c_str(), 0755) != 0 && errno != EEXIST) {
          return fail(ErrorKind::Io, fmt::format("create folder {}: {}", join_segments(segs, i + 1), errno_text(errno)));
        }
        fd = ::openat(dir.get(), segs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        const int err = errno;
        // A link or a file where a folder should be: the key names nothing here.
        if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
          return fail(ErrorKind::NotFound, fmt::format("{}: no such folder", join_segments(segs, i + 1)));
        }
        return fail(ErrorKind::Io, fmt::format("open folder {}: {}", join_segments(segs, i + 1), errno_text(err)));
      }
      dir = UniqueFd(fd);
    }
    return dir;
  }

  Result<ObjectInfo> head_now(const std::string& key) const {
    auto segs = split_object_key(key);
    if (!segs) return std::unexpected(segs.error());
    // The last segment is the object's name, so the walk stops one level above it. A split key has
    // at least one segment, so the subtraction cannot wrap.
    auto dir = open_folder(*segs, segs->size() - 1, false);
    if (!dir) return not_found(key, dir.error());
    const auto st = stat_at(dir->get(), segs->back());
    if (!st || !st->regular) return fail(ErrorKind::NotFound, fmt::format("{}: no such object", key));
    return ObjectInfo{key, st->size, st->modified, st->etag};
  }

  Result<std::unique_ptr<ChunkStream>> get_now(const std::string& key, const std::optional<GetRange>& range) const {
    auto segs = split_object_key(key);
    if (!segs) return std::unexpected(segs.error());
    auto dir = open_folder(*segs, segs->size() - 1, false);
    if (!dir) return not_found(key, dir.error());
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The type is then
    // checked on the open descriptor, so the file that was checked is the one that is read.
    UniqueFd fd(::openat(dir->get(), segs->back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
      const int err = errno;
      if (err == ENOENT || err == ELOOP) return fail(ErrorKind::NotFound, fmt::format("{}: no such object", key));
      return fail(ErrorKind::Io, fmt::format("open {}: {}", key, errno_text(err)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(ErrorKind::NotFound, fmt::format("{}: no such object", key));
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t first = 0, count = size;
    if (range) {
      // This also refuses a range on an empty object, which keeps `size - 1` below from wrapping.
      if (range->first >= size) {
        return fail(ErrorKind::Invalid, fmt::format("get {}: the range starts at {}, past the end ({} bytes)", key,
                                                    range->first, size));
      }
      // Both ends are inclusive and the last is cut to the object: for 100 bytes, 90 to 200
      // becomes 90 to 99 and count is 10.
      const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
      if (last < range->first) return fail(ErrorKind::Invalid, fmt::format("get {}: the range ends before it starts", key));
      first = range->first;
      count = last - first + 1;
    }
    return std::make_unique<FileChunks>(std::move(fd), first, count);
  }

  // open_folder names the missing folder, but the caller asked for an object, so NotFound is
  // reworded with the full key. Other errors pass unchanged.
  static std::unexpected<Error> not_found(const std::string& key, const Error& e) {
    if (e.kind == ErrorKind::NotFound) return std::unexpected(Error(ErrorKind::NotFound, key + ": no such object"));
    return std::unexpected(e);
  }

  Result<TempFile> temp_for(const std::string& key) const {
    auto segs = split_object_key(key);
    if (!segs) return std::unexpected(segs.error());
    auto dir = open_folder(*segs, segs->size() - 1, true);
    if (!dir) return std::unexpected(dir.error().context("put " + key));
    // A rename cannot put a file over a folder, so this is refused before bytes are written
    // instead of at commit.
    if (auto st = stat_at(dir->get(), segs->back()); st && st->folder) {
      return fail(ErrorKind::Invalid, fmt::format("put {}: a folder has that name", key));
    }
    auto temp = TempFile::create(std::move(*dir), segs->back());
    if (!temp) return std::unexpected(temp.error().context("put " + key));
    return temp;
  }

  // (prefix's folder segments, the start its entries' names must have)
  static Result<std::pair<std::vector<std::string>, std::string>> split_prefix(const std::string& prefix) {
    // Only the text after the last slash filters names: "a/b/c" gives folders {a, b} and start
    // "c", "a/" gives {a} and an empty start that matches every name, and "ab" gives no folders
    // and start "ab".
    const std::size_t cut = prefix.rfind('/');
    if (cut == std::string::npos) return std::pair{std::vector<std::string>{}, prefix};
    auto segs = split_object_key(prefix.substr(0, cut));
    if (!segs) return fail(ErrorKind::Invalid, fmt::format("bad object key: {}", prefix));
    return std::pair{std::move(*segs), prefix.substr(cut + 1)};
  }

  // Gathers the names and closes the directory stream before calling on_entry, so a callback can
  // recurse without one open stream per level. The first error from on_entry ends the walk.
  template <class F>
  static Result<void> each_entry(int dir, F&& on_entry) {
    // closedir closes the descriptor it works on, hence the duplicate. Both share one read
    // position, so the stream is rewound in case `dir` was read before.
    const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(ErrorKind::Io, fmt::format("list: {}", errno_text(errno)));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return fail(ErrorKind::Io, fmt::format("list: {}", errno_text(errno)));
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || is_temp_name(name)) continue;
      names.push_back(std::move(name));
    }
    ::closedir(d);
    for (const auto& name : names) {
      if (auto r = on_entry(name); !r) return r;
    }
    return {};
  }

  Result<Listing> list_now(const std::string& prefix) const {
    auto parts = split_prefix(prefix);
    if (!parts) return std::unexpected(parts.error());
    auto& [segs, start] = *parts;
    Listing out;
    auto dir = open_folder(segs, segs.size(), false);
    if (!dir) {
      // As with a bucket, a prefix that matches nothing is an empty listing and not an error.
      if (dir.error().kind == ErrorKind::NotFound) return out;
      return std::unexpected(dir.error());
    }
    const std::string base = segs.empty() ? "" : join_segments(segs, segs.size()) + "/";
    auto walked = each_entry(dir->get(), [&](const std::string& name) -> Result<void> {
      if (!name.starts_with(start)) return {};
      const auto st = stat_at(dir->get(), name);
      if (!st) return {};
      if (st->folder) out.folders.push_back(base + name + "/");
      else if (st->regular) out.objects.push_back({base + name, st->size, st->modified, st->etag});
      return {};
    });
    if (!walked) return std::unexpected(walked.error());
    std::sort(out.folders.begin(), out.folders.end());
    std::sort(out.objects.begin(), out.objects.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }

  // `start` filters the first level only; deeper levels get an empty start. With prefix "a/b" both
  // a/b1 and everything under a/bc/ are collected.
  static Result<void> collect(int dir, const std::string& base, std::string_view start, std::vector<ObjectInfo>& out) {
    return each_entry(dir, [&](const std::string& name) -> Result<void> {
      if (!name.starts_with(start)) return {};
      const auto st = stat_at(dir, name);
      if (!st) return {};
      if (st->regular) out.push_back({base + name, st->size, st->modified, st->etag});
      if (!st->folder) return {};
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return {};  // gone meanwhile, or replaced by a link
      return collect(sub.get(), base + name + "/", "", out);
    });
  }

  Result<std::vector<ObjectInfo>> list_all_now(const std::string& prefix) const {
    auto parts = split_prefix(prefix);
    if (!parts) return std::unexpected(parts.error());
    auto& [segs, start] = *parts;
    std::vector<ObjectInfo> out;
    auto dir = open_folder(segs, segs.size(), false);
    if (!dir) {
      if (dir.error().kind == ErrorKind::NotFound) return out;
      return std::unexpected(dir.error());
    }
    const std::string base = segs.empty() ? "" : join_segments(segs, segs.size()) + "/";
    if (auto r = collect(dir->get(), base, start, out); !r) return std::unexpected(r.error());
    // The walk's order is not key order: "a-b" sorts before "a/c" because '-' precedes '/', so the
    // full keys are sorted once all are in.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }

  Result<void> copy_now(const std::string& from, const std::string& to) const {
    auto segs = split_object_key(from);
    if (!segs) return std::unexpected(segs.error());
    // Checked before temp_for, so a missing source fails without making folders for the target.
    if (auto h = head_now(from); !h) return std::unexpected(h.error());
    auto dir = open_folder(*segs, segs->size() - 1, false);
    if (!dir) return not_found(from, dir.error());
    UniqueFd in(::openat(dir->get(), segs->back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (in.get() < 0) return fail(ErrorKind::NotFound, fmt::format("{}: no such object", from));
    auto temp = temp_for(to);
    if (!temp) return std::unexpected(temp.error());
    std::string buf(1 << 20, '\0');
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ErrorKind::Io, fmt::format("copy {}: read: {}", from, errno_text(errno)));
      if (n == 0) break;
      if (auto w = temp->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
        return std::unexpected(w.error().context("copy " + from));
      }
    }
    // Copying a key onto itself works too: `in` still reads the old file until the rename replaces
    // its name.
    return temp->commit();
  }

  Result<void> rename_now(const std::string& from, const std::string& to) const {
    auto src = split_object_key(from);
    if (!src) return std::unexpected(src.error());
    auto dst = split_object_key(to);
    if (!dst) return std::unexpected(dst.error());
    // Comes before the equality test, so renaming a missing key to itself still fails, and before
    // any target folder is made.
    if (auto h = head_now(from); !h) return std::unexpected(h.error());
    if (from == to) return {};
    auto src_dir = open_folder(*src, src->size() - 1, false);
    if (!src_dir) return not_found(from, src_dir.error());
    auto dst_dir = open_folder(*dst, dst->size() - 1, true);
    if (!dst_dir) return std::unexpected(dst_dir.error().context("rename " + from));
    if (auto st = stat_at(dst_dir->get(), dst->back()); st && st->folder) {
      return fail(ErrorKind::Invalid, fmt::format("rename {}: a folder has the name {}", from, to));
    }
    if (::renameat(src_dir->get(), src->back().c_str(), dst_dir->get(), dst->back().c_str()) != 0) {
      return fail(ErrorKind::Io, fmt::format("rename {}: {}", from, errno_text(errno)));
    }
    prune_folders(*src);
    return {};
  }

  Result<void> remove_now(const std::string& key) const {
    auto segs = split_object_key(key);
    if (!segs) return std::unexpected(segs.error());
    auto dir = open_folder(*segs, segs->size() - 1, false);
    if (!dir) {
      if (dir.error().kind == ErrorKind::NotFound) return {};
      return std::unexpected(dir.error());
    }
    const auto st = stat_at(dir->get(), segs->back());
    if (!st || !st->regular) return {};  // nothing to delete, as a service answers a missing key
    if (::unlinkat(dir->get(), segs->back().c_str(), 0) != 0 && errno != ENOENT) {
      return fail(ErrorKind::Io, fmt::format("delete {}: {}", key, errno_text(errno)));
    }
    prune_folders(*segs);
    return {};
  }

  // Folders exist only while they hold objects, as prefixes do in a bucket.
  void prune_folders(const std::vector<std::string>& segs) const {
    // For a/b/c this tries to remove a/b, then a, and never the root. Removing a folder that still
    // has entries fails, which ends the climb.
    for (std::size_t depth = segs.size() - 1; depth > 0; --depth) {
      auto parent = open_folder(segs, depth - 1, false);
      if (!parent) return;
      if (::unlinkat(parent->get(), segs[depth - 1].c_str(), AT_REMOVEDIR) != 0) return;
    }
  }

  UniqueFd root_;
};

}  // namespace

Result<std::vector<std::string>> split_object_key(std::string_view key) {
  std::vector<std::string> segs;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = key.find('/', start);
    const std::string_view seg = key.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    // The segments later go to system calls as C strings, where a NUL would cut the name short.
    // "", "/a", "a/" and "a//b" all fail here on an empty segment, so a success holds at least
    // one.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos || is_temp_name(seg)) {
      return fail(ErrorKind::Invalid, fmt::format("bad object key: {}", key));
    }
    segs.emplace_back(seg);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return segs;
}

Result<std::unique_ptr<ObjectStore>> open_local_store(const std::string& root) {
  char resolved[PATH_MAX];
  // Links in the root's own path are resolved here, once; the descriptor opened from the result is
  // what all later paths start from.
  if (!::realpath(root.c_str(), resolved)) {
    return fail(errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
                fmt::format("open local store {}: {}", root, errno_text(errno)));
  }
  UniqueFd fd(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(ErrorKind::Io, fmt::format("open local store {}: {}", root, errno_text(errno)));
  return std::make_unique<LocalStore>(std::move(fd));
}

}  // namespace quarn::s3
