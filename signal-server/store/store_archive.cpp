/*
 * Stores lines of JSON text in gzip files, adding to them or editing them in place. An append
 * compresses its lines into one member, scans the existing file for the end of its last whole
 * member, cuts off whatever follows and writes there. A rewrite lists the folder, decompresses
 * each archive into memory, puts each line to the caller's decider and swaps in a new file when
 * something changed. Both hold one mutex while they touch a file, since an append landing between
 * a rewrite's read and its rename would vanish.
 */
#include "signal-server/store/store_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "core/unique_fd.hpp"

namespace quarn::hub {
namespace {

// Serialises every append and rewrite of the archive files in this process.
std::mutex& archive_lock() {
  // The mutex is not recursive: the public functions take it, while append_one, rewrite_lines and
  // replace_file rely on it being held. A decider runs under it too, so it must not call
  // append_archive_batch or rewrite_archives. Other processes are not held back by it.
  static std::mutex m;
  return m;
}

std::atomic<std::uint64_t> temp_counter{0};

std::string errno_text(int err) { return std::strerror(err); }

Error io_error(std::string_view step, const std::string& path, int err) {
  return Error(ErrorKind::Io, fmt::format("{} {}: {}", step, path, errno_text(err)));
}

// Returns 0 or the errno value of the failed write. A short write moves both the data and the
// offset on, so the next turn carries on at the right byte; an interrupted call is repeated
// unchanged.
int write_all_at(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    const auto n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

struct MemberScan {
  std::uint64_t valid_end = 0;         // just after the last member that decoded completely
  std::optional<std::string> damage;   // why decoding stopped before the end of the file
};

// Decodes member after member through an 8 KiB read buffer, checking each trailer; `sink` gets the
// decompressed bytes. A read failure of the file itself is an error; a member that does not decode
// ends the scan with `damage` set.
Result<MemberScan> scan_members(int fd, const std::string& path, const std::function<void(std::string_view)>& sink) {
  // 15 + 16 asks zlib for the largest window and the gzip wrapper only, so inflate itself checks
  // each member's CRC and length and reports a mismatch as an error.
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail(ErrorKind::Other, "archive " + path + ": inflate init failed");
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};

  MemberScan scan;
  unsigned char in[8192];
  std::vector<unsigned char> out(64 * 1024);
  off_t offset = 0;
  bool in_member = false;
  while (true) {
    if (zs.avail_in == 0) {
      const auto n = ::pread(fd, in, sizeof in, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_error("read", path, errno));
      }
      if (n == 0) break;
      offset += n;
      zs.next_in = in;
      zs.avail_in = static_cast<uInt>(n);
    }
    in_member = true;
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const auto produced = out.size() - zs.avail_out;
    if (produced > 0 && sink) sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced));
    if (rc == Z_STREAM_END) {
      // inflate may stop with bytes of the next member still in the buffer, so those are taken off
      // the read position. With members of 300 and 200 bytes read in one go, offset is 500 and
      // avail_in is 200 after the first, giving 300; after the second it gives 500.
      scan.valid_end = static_cast<std::uint64_t>(offset) - zs.avail_in;
      inflateReset(&zs);
      in_member = false;
      continue;
    }
    if (rc == Z_OK || rc == Z_BUF_ERROR) continue;
    // The sink already has text from the broken member by now, so a caller that collects text must
    // trim it; valid_end still points before that member.
    scan.damage = zs.msg ? zs.msg : "invalid gzip data";
    return scan;
  }
  if (in_member) scan.damage = "unexpected end of file";
  return scan;
}

// The leading dot and the ending of replace_file's temporary names both fail this test, so one
// left behind by a crash is not taken for an archive.
bool is_archive_name(std::string_view name) { return name.starts_with("sessions-") && name.ends_with(".jsonl.gz"); }

bool ascii_blank(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  return true;
}

// A rename is a change to the directory, which needs its own sync to survive a power loss. This is
// best effort: a failure is not reported, as the new file is already in place.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<void> append_one(const std::string& path, const std::string& member, const Console& console) {
  // O_APPEND is absent because on Linux pwrite would then ignore the offset and write at the end
  // of the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.ok()) return std::unexpected(io_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error("stat", path, errno));
  auto length = static_cast<std::uint64_t>(st.st_size);
  if (length > 0) {
    UniqueFd rd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!rd.ok()) return std::unexpected(io_error("open", path, errno));
    auto scan = scan_members(rd.get(), path, {});
    if (!scan) return std::unexpected(scan.error());
    // A new member behind a torn one could not be reached by later scans, which stop at the first
    // damage. If no member is whole, valid_end is 0 and the file is emptied.
    if (scan->valid_end < length) {
      if (console.err)
        console.err(fmt::format("quarn-signal: archive {}: truncating {} torn trailing byte(s) left by an interrupted "
                                "append (those rows were never deleted from PostgreSQL)",
                                path, length - scan->valid_end));
      if (::ftruncate(fd.get(), static_cast<off_t>(scan->valid_end)) != 0)
        return std::unexpected(io_error("truncate", path, errno));
      if (::fsync(fd.get()) != 0) return std::unexpected(io_error("sync", path, errno));
      length = scan->valid_end;
    }
  }
  int err = write_all_at(fd.get(), member, static_cast<off_t>(length));
  Error failure;
  if (err != 0) {
    // The error is built before the cleanup below, whose own system calls may overwrite errno.
    failure = io_error("write", path, err);
  } else if (::fsync(fd.get()) != 0) {
    err = errno;
    failure = io_error("sync", path, err);
  }
  if (err != 0) {
    // Leave no partial member behind; failures here change nothing for the caller.
    (void)!::ftruncate(fd.get(), static_cast<off_t>(length));
    (void)::fsync(fd.get());
    return std::unexpected(std::move(failure));
  }
  if (const int cerr = fd.close(); cerr != 0) return std::unexpected(io_error("close", path, cerr));
  return {};
}

// Writes `member` to a fresh temporary file beside `path` and renames it over `path`.
Result<void> replace_file(const std::string& folder, const std::string& name, const std::string& path,
                          const std::string& member) {
  const auto tmp = fmt::format("{}/.{}.tmp-{}-{}", folder, name, ::getpid(), temp_counter.fetch_add(1));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.ok()) return std::unexpected(io_error("create", tmp, errno));
  auto failed = [&](Error e) -> Result<void> {
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (const int err = write_all_at(fd.get(), member, 0); err != 0) return failed(io_error("write", tmp, err));
  // Syncing before the rename keeps a crash from leaving the archive's name on a file whose
  // contents had not reached the disk.
  if (::fsync(fd.get()) != 0) return failed(io_error("sync", tmp, errno));
  if (const int err = fd.close(); err != 0) return failed(io_error("close", tmp, err));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(io_error("rename", tmp, errno));
  sync_folder(folder);
  return {};
}

// The file's lines after the decision; nothing when no line changed.
Result<std::optional<std::string>> rewrite_lines(const std::string& path, const LineDecider& decide,
                                                 const Console& console, std::uint64_t& changed_total) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(io_error("open", path, errno));
  std::string text;
  auto scan = scan_members(fd.get(), path, [&](std::string_view chunk) { text.append(chunk); });
  if (!scan) return std::unexpected(scan.error());
  if (scan->damage) {
    if (console.err)
      console.err(fmt::format("quarn-signal: archive {}: torn gzip tail ({}); anything past the tear was already "
                              "unreadable and is dropped by this rewrite",
                              path, *scan->damage));
    // Only the lines read completely before the damage count.
    const auto last_nl = text.rfind('\n');
    // The text may stop in mid-line, so it is cut after its last newline: of two whole lines and
    // half a third, the first two remain. Without a newline nothing does.
    text.resize(last_nl == std::string::npos ? 0 : last_nl + 1);
  }
  std::string out;
  out.reserve(text.size());
  std::uint64_t changed = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (ascii_blank(line)) continue;
    auto value = json::parse(line);
    if (!value)
      return fail(ErrorKind::Invalid, fmt::format("archive {}: unparseable JSON line: {}", path, value.error().message));
    auto decision = decide(*value);
    switch (decision.action) {
      case LineDecision::Action::Keep:
        out.append(line).push_back('\n');
        break;
      case LineDecision::Action::Replace:
        out.append(decision.text).push_back('\n');
        ++changed;
        break;
      case LineDecision::Action::Drop:
        ++changed;
        break;
    }
  }
  // An engaged but empty result is different: when all lines are dropped, the file is still
  // replaced, by a member with no text.
  if (changed == 0) return std::optional<std::string>();
  changed_total += changed;
  return std::optional<std::string>(std::move(out));
}

// Days since 1970-01-01 to the civil year and month (proleptic Gregorian).
std::pair<std::int64_t, unsigned> civil_month(std::int64_t days) {
  // The shift counts from 1 March of year 0, so a leap day falls at the end of its year. Day 0
  // becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, hence month 1 and year 369 + 1600
  // + 1 = 1970.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month};
}

}  // namespace

std::string utc_month_key(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  // Division truncates towards zero, so times before 1970 may need one day less: -1 gives day 0
  // with remainder -1, corrected to day -1, and the key is 1969-12.
  if (unix_seconds % 86400 < 0) --days;
  const auto [year, month] = civil_month(days);
  return fmt::format("{:04}-{:02}", year, month);
}

std::string archive_file_name(std::int64_t unix_seconds) {
  return "sessions-" + utc_month_key(unix_seconds) + ".jsonl.gz";
}

std::string gzip_member(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  gz_header header{};
  header.os = 255;
  header.time = 0;
  // zlib keeps this pointer and reads the header during deflate, so `header` must stay alive until
  // the loop is done.
  deflateSetHeader(&zs, &header);
  std::string out;
  std::vector<unsigned char> buf(64 * 1024);
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // avail_in is narrower than size_t, so very large text is handed over in slices. Z_FINISH is
    // passed once the last slice is with zlib and repeated until the stream ends; empty text still
    // yields a complete member.
    if (zs.avail_in == 0 && !data.empty()) {
      const auto n = std::min<std::size_t>(data.size(), UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zs.avail_in = static_cast<uInt>(n);
      data.remove_prefix(n);
    }
    zs.next_out = buf.data();
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = deflate(&zs, data.empty() ? Z_FINISH : Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

Result<void> append_archive_batch(const std::string& folder, const std::map<std::string, std::string>& batch,
                                  const Console& console) {
  for (const auto& [name, lines] : batch) {
    const auto member = gzip_member(lines);
    // Compression happens before the lock is taken, and the lock is dropped between files. Files
    // before a failing one keep their new members, so repeating the whole batch would add those a
    // second time.
    std::lock_guard lock(archive_lock());
    if (auto ok = append_one(folder + "/" + name, member, console); !ok) return ok;
  }
  return {};
}

Result<std::uint64_t> rewrite_archives(const std::string& folder, const LineDecider& decide, const Console& console) {
  std::lock_guard lock(archive_lock());
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  if (ec) return fail(ErrorKind::Io, fmt::format("list {}: {}", folder, ec.message()));
  // Names are gathered first because the replacements below create and rename entries in the same
  // folder, which a running directory listing may or may not show.
  std::vector<std::string> names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code type_ec;
    if (is_archive_name(name) && it->is_regular_file(type_ec)) names.push_back(name);
  }
  if (ec) return fail(ErrorKind::Io, fmt::format("list {}: {}", folder, ec.message()));

  std::uint64_t changed = 0;
  for (const auto& name : names) {
    const auto path = folder + "/" + name;
    auto lines = rewrite_lines(path, decide, console, changed);
    if (!lines) return std::unexpected(lines.error());
    if (!*lines) continue;
    if (auto ok = replace_file(folder, name, path, gzip_member(**lines)); !ok) return std::unexpected(ok.error());
  }
  return changed;
}

}  // namespace quarn::hub
