/*
 * Remembers which chunks of a file have arrived, so that a later attempt can go on from there.
 * ResumeJournal::open takes over a sidecar that passes its checks, or starts empty with a new
 * random key. mark_chunk_done sets bits in memory and from time to time passes a copy of the
 * bitmap to write_sidecar, which the explicit flush and the early reservation use too. The copy is
 * made under state_mu_, which is released before write_mu_ and then a lock chosen by path are
 * taken, so slow disk work does not hold up queries.
 */
#include "agent/sink/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <blake3.h>
#include <fmt/core.h>

#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/display_text.hpp"
#include "core/integrity.hpp"
#include "core/json.hpp"
#include "core/json_writer.hpp"
#include "core/local_file.hpp"
#include "core/proto.hpp"
#include "core/random.hpp"

namespace quarn {
namespace {

constexpr std::uint64_t SAVE_BYTES = 64ull << 20;
constexpr std::uint64_t MAX_WRITE_EVERY = 8192;
constexpr auto SAVE_AFTER = std::chrono::seconds(5);
// Equal to BLAKE3_KEY_LEN, so sidecar_mac uses a key of this length whole, with nothing cut or
// filled in.
constexpr std::size_t MAC_KEY_LEN = 32;

// Takes the error number as an argument because the cleanup calls made before reporting, such as
// close and unlink, can change errno.
std::unexpected<Error> os_error(std::string_view step, const std::filesystem::path& path, int err) {
  return fail(ErrorKind::Io, fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
}

// Rounds up without adding to chunk_count first, so a huge count cannot overflow: 16 chunks need 2
// bytes, 17 need 3.
std::uint64_t bitmap_len(std::uint64_t chunk_count) { return chunk_count / 8 + (chunk_count % 8 != 0); }

// Chunk 0 is the highest bit of byte 0. Chunk 10 is in byte 1, shifted down by 7 - 2 = 5, which is
// mask 0x20; mark_chunk_done sets the same bit as 0x80 >> 2. The index is not checked here, so
// callers compare it with the chunk count first.
bool bit_set(const std::vector<std::uint8_t>& bits, std::uint64_t i) {
  return (bits[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1u;
}

// Set bits below chunk_count; false when a bit at or above it is set.
bool count_bits(const std::vector<std::uint8_t>& bits, std::uint64_t chunk_count, std::uint64_t& done) {
  done = 0;
  for (std::size_t b = 0; b < bits.size(); ++b) {
    std::uint8_t byte = bits[b];
    const std::uint64_t first = std::uint64_t{b} * 8;
    if (first + 8 > chunk_count) {
      // With 10 chunks, byte 1 starts at chunk 8 and has 2 valid bits, so the mask is 0xFF >> 2 =
      // 0x3F and any of the low six bits rejects the bitmap. A byte wholly past the end has 0
      // valid bits and must be zero.
      const unsigned valid = first >= chunk_count ? 0 : static_cast<unsigned>(chunk_count - first);
      const std::uint8_t tail_mask = static_cast<std::uint8_t>(0xFFu >> valid);
      if (byte & tail_mask) return false;
    }
    done += static_cast<std::uint64_t>(std::popcount(byte));
  }
  return true;
}

json::JsonResult<Hash32> read_hex_hash(const json::Value& v) {
  auto text = json::expect_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto hash = parse_hex_hash(*text);
  if (!hash) return json::json_fail(json::ErrorCode::InvalidValue, hash.error().message);
  return *hash;
}

json::JsonResult<std::vector<std::uint8_t>> read_base64(const json::Value& v) {
  auto text = json::expect_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto bytes = base64_decode(*text);
  if (!bytes) return json::json_fail(json::ErrorCode::InvalidValue, "invalid base64");
  return std::move(*bytes);
}

// Writes all of `data`, repeating interrupted and partial writes.
bool write_all_fd(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // A write that makes no progress is turned into an I/O error, since repeating it could loop
    // forever.
    if (n == 0) {
      err = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A link where the receiver writes is the sender's doing as much as a bad path is: the same wire kind
// as a refused folder component, so the peer and the front ends report it alike.
std::unexpected<Error> link_refused(const std::filesystem::path& path) {
  return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::BadManifest,
                               "refusing to follow a symlink in the destination: " + path.string()));
}

// A used-up quota counts as a full disk, because overwriting blocks already held can work in both
// cases.
bool out_of_space(int err) { return err == ENOSPC || err == EDQUOT; }

// Overwrites the sidecar where it lies. A sidecar's length depends only on its manifest, so over an
// earlier save of the same journal this needs no new space; a save cut short fails its tag check
// and only costs the resume.
Result<void> overwrite_in_place(const std::filesystem::path& path, std::string_view text) {
  struct stat st{};
  // Looked up before the open, which may create the file; the failure path below needs to know
  // whether a sidecar was there already.
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  // O_TRUNC is left out on purpose: it would give up the blocks of the earlier save, which this
  // overwrite relies on when the disk is full.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return link_refused(path);
    return os_error("resume save: create", path, errno);
  }
  int err = 0;
  // An empty step means no failure so far. The first failing step is kept and later ones are
  // skipped, but the descriptor is closed in every case.
  std::string_view step;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      step = "write";
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Cuts off what is left of a longer earlier file, which would otherwise follow the new JSON as
  // trailing text.
  if (step.empty() && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    err = errno;
    step = "truncate";
  }
  if (step.empty() && ::fsync(fd) != 0) {
    err = errno;
    step = "flush";
  }
  if (::close(fd) != 0 && step.empty()) {
    err = errno;
    step = "close";
  }
  if (!step.empty()) {
    // An empty sidecar made here would only be read as a damaged one.
    if (!existed) ::unlink(path.c_str());
    return os_error(fmt::format("resume save: {}", step), path, err);
  }
  return {};
}

// One of a fixed set of locks, picked by the sidecar's path: saves of one file never overlap.
std::mutex& sidecar_write_lock(const std::filesystem::path& sidecar) {
  // Two different sidecars may hash to the same lock; they then only wait for each other.
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(sidecar.native()) % locks.size()];
}

}  // namespace

std::string encode_sidecar(const Sidecar& s) {
  std::string out;
  // Base64 turns 3 bytes into 4 characters; 256 is a starting guess for the rest, and the string
  // still grows when a long name needs more.
  out.reserve(256 + s.have_bitmap.size() * 4 / 3);
  json::Writer w(out);
  w.begin_object().key("name").string(s.name);
  w.key("size").integer(s.size).key("chunkSize").integer(s.chunk_size).key("chunkCount").integer(s.chunk_count);
  w.key("rootHash").string(digest_hex(s.root_hash));
  w.key("haveBitmap").string(base64_encode(s.have_bitmap));
  w.key("macKey").string(base64_encode(s.mac_key));
  w.key("mac").string(digest_hex(s.mac));
  w.end_object();
  return out;
}

Result<Sidecar> decode_sidecar(std::string_view text) {
  static constexpr std::string_view fields[] = {"name",     "size",       "chunkSize", "chunkCount",
                                                "rootHash", "haveBitmap", "macKey",    "mac"};
  auto r = json::read_record_text(text, [](const json::Value& v) -> json::JsonResult<Sidecar> {
    if (!v.is_object()) return json::json_fail(json::ErrorCode::InvalidType, "sidecar: expected an object");
    auto rec = json::RecordReader::open(v, "Sidecar", fields, std::size(fields));
    if (!rec) return std::unexpected(std::move(rec.error()));
    Sidecar s;
    // The numbers are positions in `fields`, so the array and these calls must be changed
    // together.
    rec->text(0, s.name)
        .uint(1, s.size)
        .uint(2, s.chunk_size)
        .uint(3, s.chunk_count)
        .custom(4, s.root_hash, read_hex_hash)
        .custom(5, s.have_bitmap, read_base64)
        .custom(6, s.mac_key, read_base64)
        .custom(7, s.mac, read_hex_hash);
    if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
    return s;
  });
  if (!r) return fail(ErrorKind::Invalid, "resume load: " + r.error().text());
  return std::move(*r);
}

// The tag covers the bitmap alone; open compares size, root hash and chunk count with the manifest
// instead. A shorter key is filled up with zeros and a longer one cut.
Hash32 sidecar_mac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> bitmap) {
  std::array<std::uint8_t, BLAKE3_KEY_LEN> k{};
  std::memcpy(k.data(), key.data(), std::min(key.size(), k.size()));
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, k.data());
  blake3_hasher_update(&h, bitmap.data(), bitmap.size());
  Hash32 out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Chunks of 1 MiB give 64 marks per save. Chunks of 4 KiB would give 16384 and are held to 8192,
// about 32 MiB of data. A chunk size of 0 is treated as 1 to avoid dividing by zero.
std::uint64_t journal_write_every(std::uint64_t chunk_size) {
  if (chunk_size > SAVE_BYTES) return 1;
  return std::max<std::uint64_t>(1, std::min(MAX_WRITE_EVERY, SAVE_BYTES / std::max<std::uint64_t>(chunk_size, 1)));
}

Result<void> refuse_link(const std::filesystem::path& path) {
  struct stat st{};
  // Any lstat failure passes, not just a missing file; in write_sidecar the open that follows
  // reports a real problem.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return link_refused(path);
  return {};
}

Result<void> remove_file_if_present(const std::filesystem::path& path) {
  // ENOTDIR means that a parent in the path is not a directory, so no such file can exist. A
  // symlink is itself removed, not its target.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return os_error("remove", path, errno);
}

std::filesystem::path sidecar_path_for(const std::filesystem::path& destination) {
  std::filesystem::path p = destination;
  // Appends to the file name without a separator: "a/b.bin" becomes "a/b.bin.quarn-resume".
  p += SIDECAR_SUFFIX;
  return p;
}

std::shared_ptr<ResumeJournal> ResumeJournal::open(std::filesystem::path sidecar_path, const FileManifest& manifest) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ResumeJournal> j(new ResumeJournal());
  j->manifest_ = manifest;
  j->sidecar_path_ = std::move(sidecar_path);
  j->write_every_ = journal_write_every(manifest.chunk_size);
  j->last_write_ = app_clock().mono_now();
  const std::uint64_t len = bitmap_len(manifest.chunk_count);

  // Apart from the notice, the journal is changed only after the last check, so a rejected sidecar
  // leaves no partial state behind.
  auto take_over = [&]() -> bool {
    auto text = read_whole_file(j->sidecar_path_);
    if (!text) return false;
    auto s = decode_sidecar(*text);
    if (!s) return false;
    if (s->size != manifest.size || !hash_eq(s->root_hash, manifest.root_hash)) return false;
    // Reached only when size and root hash match: the same content cut into a different number of
    // chunks, whose old bits would point at other byte ranges.
    if (s->chunk_count != manifest.chunk_count) {
      j->restart_notice_ = fmt::format(
          "[receiver] stale resume journal for {}: journaled at {} chunks, this attempt's manifest has {} ({}-byte "
          "chunks) — restarting the file from zero",
          escape_unsafe_chars(manifest.name), s->chunk_count, manifest.chunk_count, manifest.chunk_size);
      return false;
    }
    std::uint64_t done = 0;
    // An empty bitmap is accepted as "no chunks yet" and widened to full length with zeros below.
    // Any other length, or a bit past the last chunk, rejects the sidecar.
    if (!s->have_bitmap.empty() &&
        (s->have_bitmap.size() != len || !count_bits(s->have_bitmap, manifest.chunk_count, done)))
      return false;
    // Checked before the tag, since sidecar_mac would adapt a key of another length instead of
    // refusing it.
    if (s->mac_key.size() != MAC_KEY_LEN) return false;
    if (!hash_eq(sidecar_mac(s->mac_key, s->have_bitmap), s->mac)) return false;
    j->bitmap_.assign(static_cast<std::size_t>(len), 0);
    std::copy(s->have_bitmap.begin(), s->have_bitmap.end(), j->bitmap_.begin());
    j->done_ = done;
    j->mac_key_ = std::move(s->mac_key);
    return true;
  };
  j->resumed_ = take_over();
  if (!j->resumed_) {
    j->bitmap_.assign(static_cast<std::size_t>(len), 0);
    j->done_ = 0;
    j->mac_key_.assign(MAC_KEY_LEN, 0);
    random_bytes(j->mac_key_);
  }
  return j;
}

bool ResumeJournal::is_chunk_done(std::uint64_t index) const {
  std::lock_guard lock(state_mu_);
  // The range test comes first so that bit_set never reads past the bitmap; an index out of range
  // counts as not done.
  return index < manifest_.chunk_count && bit_set(bitmap_, index);
}

Result<void> ResumeJournal::mark_chunk_done(std::uint64_t index) {
  std::vector<std::uint8_t> copy;
  {
    std::lock_guard lock(state_mu_);
    if (index >= manifest_.chunk_count)
      return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::OutOfRange, "resume: mark index out of range"));
    // A repeated mark succeeds without counting, which keeps done_ equal to the number of set
    // bits.
    if (bit_set(bitmap_, index)) return {};
    bitmap_[static_cast<std::size_t>(index / 8)] |= static_cast<std::uint8_t>(0x80u >> (index % 8));
    ++done_;
    ++marks_since_write_;
    const auto now = app_clock().mono_now();
    if (marks_since_write_ < write_every_ && now - last_write_ < SAVE_AFTER) return {};
    // Reset before the save is tried. If it fails, the error is returned but the bit stays set in
    // memory, so the next save includes it.
    marks_since_write_ = 0;
    last_write_ = now;
    copy = bitmap_;
  }
  return write_sidecar(copy);
}

std::uint64_t ResumeJournal::done_chunks() const {
  std::lock_guard lock(state_mu_);
  return done_;
}

bool ResumeJournal::journal_complete() const {
  std::lock_guard lock(state_mu_);
  // A manifest with no chunks is complete from the start.
  return done_ == manifest_.chunk_count;
}

std::optional<std::vector<std::uint8_t>> ResumeJournal::have_bitmap_snapshot() const {
  std::lock_guard lock(state_mu_);
  if (done_ == 0) return std::nullopt;
  return bitmap_;
}

Result<void> ResumeJournal::flush_resume_sidecar() {
  std::vector<std::uint8_t> copy;
  {
    std::lock_guard lock(state_mu_);
    // Restarts both limits, so the next periodic save is counted from this one.
    marks_since_write_ = 0;
    last_write_ = app_clock().mono_now();
    copy = bitmap_;
  }
  return write_sidecar(copy);
}

void ResumeJournal::attach_sync_hook(SyncHook hook) {
  // Waits for a running save to end. The hook itself runs with this mutex held, so it must not
  // call this method or start a save on the same journal.
  std::lock_guard lock(write_mu_);
  sync_hook_ = std::move(hook);
}

Result<void> ResumeJournal::write_sidecar(const std::vector<std::uint8_t>& bitmap) {
  std::lock_guard lock(write_mu_);
  if (sync_hook_) {
    // The bitmap was copied before this call, so the flush covers the chunks it claims if their
    // bytes were written before they were marked. When the hook fails, the earlier sidecar stays
    // untouched.
    if (auto r = sync_hook_(); !r) return r;
  }
  // Another journal of the same file in this process (the attempt of a route given up, still
  // saving) writes through the same temporary name.
  std::lock_guard same_file(sidecar_write_lock(sidecar_path_));
  Sidecar s;
  s.name = manifest_.name;
  s.size = manifest_.size;
  s.chunk_size = manifest_.chunk_size;
  s.chunk_count = manifest_.chunk_count;
  s.root_hash = manifest_.root_hash;
  s.have_bitmap = bitmap;
  // The key, the manifest and the path are set in open and not changed afterwards, so they are
  // read here without state_mu_.
  s.mac_key = mac_key_;
  s.mac = sidecar_mac(mac_key_, bitmap);
  const std::string text = encode_sidecar(s);

  std::filesystem::path tmp = sidecar_path_;
  tmp += ".tmp";
  if (auto r = refuse_link(tmp); !r) return r;
  // O_NOFOLLOW closes the gap between the check above and the open.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return link_refused(tmp);
    if (out_of_space(errno)) return overwrite_in_place(sidecar_path_, text);
    return os_error("create", tmp, errno);
  }
  int err = 0;
  std::string_view step;
  if (!write_all_fd(fd, text, err)) {
    step = "write";
  } else if (::fsync(fd) != 0) {
    err = errno;
    step = "flush";
  }
  if (::close(fd) != 0 && step.empty()) {
    err = errno;
    step = "close";
  }
  // The data is flushed before the rename, so the final name goes from the old sidecar straight to
  // a complete new one. A symlink at the final name would be replaced, not followed, so only the
  // temporary name needs the link check.
  if (step.empty() && std::rename(tmp.c_str(), sidecar_path_.c_str()) != 0) {
    err = errno;
    step = "rename";
  }
  // The temporary file is removed first, which also gives its space back before the overwrite is
  // tried.
  if (!step.empty()) {
    ::unlink(tmp.c_str());
    // A full disk is when the progress matters most: the sidecar kept from the start takes it.
    if (out_of_space(err)) return overwrite_in_place(sidecar_path_, text);
    return os_error(fmt::format("resume save: {}", step), step == "rename" ? sidecar_path_ : tmp, err);
  }
  return {};
}

Result<void> ResumeJournal::reserve_sidecar() {
  struct stat st{};
  // Whatever has this name counts as present, even a sidecar that open rejected; its contents are
  // not looked at.
  if (::lstat(sidecar_path_.c_str(), &st) == 0) return {};
  std::vector<std::uint8_t> copy;
  {
    std::lock_guard lock(state_mu_);
    copy = bitmap_;
  }
  return write_sidecar(copy);
}

}  // namespace quarn
