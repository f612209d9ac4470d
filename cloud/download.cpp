#include "cloud/download.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "cloud/request.hpp"
#include "core/async/all_together.hpp"
#include "core/large_buffer.hpp"
#include "core/percent_encode.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Written bytes are handed to the disk in steps of this size while the body still arrives, so the
// flush before the rename waits for the last step only, not for the whole file.
constexpr std::uint64_t WRITEBACK_STEP = 8 << 20;

Error io_failure(std::string_view step, const fs::path& path, int err) {
  return Error(ErrorKind::Io, fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
}

Result<void> write_with_writeback(int fd, const BodyPiece& piece, std::uint64_t offset) {
  if (auto wrote = write_body_piece(fd, piece, offset); !wrote) return wrote;
#ifdef __linux__
  const std::uint64_t end = offset + piece.bytes;
  if (end / WRITEBACK_STEP != offset / WRITEBACK_STEP) {
    const std::uint64_t step_end = end / WRITEBACK_STEP * WRITEBACK_STEP;
    // Only a start of the writeback: durability still comes from the fsync at the end.
    (void)::sync_file_range(fd, static_cast<off_t>(step_end - WRITEBACK_STEP), static_cast<off_t>(WRITEBACK_STEP),
                            SYNC_FILE_RANGE_WRITE);
  }
#endif
  return {};
}

// One piece onto the disk at `offset`, counted as soon as it is there, not when the next one has come.
asio::awaitable<Result<void>> write_piece(std::shared_ptr<UniqueFd> fd, std::shared_ptr<BodyPiece> piece,
                                          std::uint64_t offset, const std::function<void(std::uint64_t)>& written) {
  auto write = [fd, piece, offset]() { return write_with_writeback(fd->get(), *piece, offset); };
  auto wrote = co_await spawn_blocking(std::move(write));
  if (wrote && written) written(offset + piece->bytes);
  co_return wrote;
}

std::optional<std::uint64_t> exact_length(const http::StreamResponse& r) {
  if (auto te = r.header("Transfer-Encoding"); te && te->find("chunked") != std::string::npos) return std::nullopt;
  auto cl = r.header("Content-Length");
  if (!cl) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  if (ec != std::errc() || end != cl->data() + cl->size()) return std::nullopt;
  return n;
}

}  // namespace

asio::awaitable<Result<void>> read_body_piece(http::StreamResponse& response, BodyPiece& piece, std::size_t want) {
  piece.count = 0;
  piece.bytes = 0;
  if (response.version != 20) {
    if (piece.parts.empty()) piece.parts.emplace_back();
    std::string& part = piece.parts.front();
    // Sized without zero-filling: only the bytes the reads wrote are kept.
    resize_for_overwrite(part, want);
    std::size_t filled = 0;
    while (filled < want) {
      auto n = co_await response.read_into(part.data() + filled, want - filled);
      if (!n) {
        part.clear();
        co_return std::unexpected(std::move(n.error()));
      }
      if (*n == 0) break;
      filled += *n;
    }
    part.resize(filled);
    if (filled > 0) {
      piece.count = 1;
      piece.bytes = filled;
    }
    co_return Result<void>{};
  }
  // The storage all the piece's parts keep, used or not.
  std::size_t held = 0;
  for (const auto& part : piece.parts) held += part.capacity();
  while (piece.bytes < want && piece.count < BodyPiece::MAX_PARTS) {
    if (piece.count == piece.parts.size()) piece.parts.emplace_back();
    // The stream hands its buffer over and keeps this part's storage for the frames to come.
    std::string& part = piece.parts[piece.count];
    held -= part.capacity();
    // Half a piece at a time: one wake-up for what a few dozen records brought, and the two halves
    // still fit the stream's buffer without a copy.
    const std::size_t at_least = std::min(want - piece.bytes, want / 2);
    auto read = co_await response.read_chunk(part, at_least);
    if (!read) co_return read;
    // The stream's buffer grows to what came while nobody read (up to a window), and the parts
    // trade their storage with it from piece to piece. Left alone, what they hold would only
    // grow with each burst the download meets, so a longer download would take more memory.
    // Past twice a piece's worth, a part is cut down to what it holds.
    if (held + part.capacity() > 2 * want) part.shrink_to_fit();
    held += part.capacity();
    if (part.empty()) break;
    ++piece.count;
    piece.bytes += part.size();
  }
  // Parts this piece did not need let their storage go too, which costs no copy.
  for (std::size_t i = piece.parts.size(); i > piece.count && held > 2 * want; --i) {
    held -= piece.parts[i - 1].capacity();
    std::string().swap(piece.parts[i - 1]);
  }
  co_return Result<void>{};
}

Result<void> write_body_piece(int fd, const BodyPiece& piece, std::uint64_t offset) {
  std::array<iovec, BodyPiece::MAX_PARTS> iov{};
  std::size_t first = 0;  // the first part not yet wholly written
  std::size_t skip = 0;   // how much of it was
  std::uint64_t at = offset;
  while (first < piece.count) {
    int n_iov = 0;
    for (std::size_t i = first; i < piece.count && n_iov < static_cast<int>(iov.size()); ++i) {
      const std::string& part = piece.parts[i];
      const std::size_t from = i == first ? skip : 0;
      iov[static_cast<std::size_t>(n_iov++)] = {const_cast<char*>(part.data()) + from, part.size() - from};
    }
    const ssize_t n = ::pwritev(fd, iov.data(), n_iov, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Io, std::strerror(errno));
    if (n == 0) return fail(ErrorKind::Io, "write accepted no bytes");
    at += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = piece.parts[first].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
      ++first;
      skip = 0;
    }
  }
  return {};
}

PartialFile::~PartialFile() {
  if (!kept && !path.empty()) ::unlink(path.c_str());
}

asio::awaitable<Result<std::shared_ptr<UniqueFd>>> create_partial(fs::path dest, fs::path tmp, fs::path shown) {
  auto create = [dest, tmp, shown]() -> Result<std::shared_ptr<UniqueFd>> {
    const fs::path parent = dest.parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return fail(ErrorKind::Io, fmt::format("create {}: {}", parent.string(), ec.message()));
    }
    auto fd = std::make_shared<UniqueFd>(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd->ok()) return std::unexpected(io_failure("create", shown, errno));
    return fd;
  };
  auto creating = spawn_blocking(std::move(create));
  co_return co_await std::move(creating);
}

asio::awaitable<std::expected<std::uint64_t, BodyToFileFailure>> write_body_to_file(
    http::StreamResponse& response, std::shared_ptr<UniqueFd> fd, std::size_t want, std::optional<std::uint64_t> limit,
    std::function<void(std::uint64_t)> written) {
  using Step = BodyToFileFailure::Step;
  std::uint64_t offset = 0;
  auto piece = std::make_shared<BodyPiece>();
  auto next = std::make_shared<BodyPiece>();
  auto first = co_await read_body_piece(response, *piece, want);
  if (!first) co_return std::unexpected(BodyToFileFailure{Step::Read, std::move(first.error()), 0});
  while (!piece->empty()) {
    if (limit && piece->bytes > *limit - offset)
      co_return std::unexpected(BodyToFileFailure{Step::TooLong, Error(ErrorKind::Invalid, "body too long"), offset});
    auto writing = write_piece(fd, piece, offset, written);
    auto reading = read_body_piece(response, *next, want);
    auto pair = both(std::move(writing), std::move(reading));
    auto [wrote, read] = co_await std::move(pair);
    if (!wrote) co_return std::unexpected(BodyToFileFailure{Step::Write, std::move(wrote.error()), offset});
    offset += piece->bytes;
    if (!read) co_return std::unexpected(BodyToFileFailure{Step::Read, std::move(read.error()), offset});
    std::swap(piece, next);
  }
  co_return offset;
}

asio::awaitable<CloudResult<void>> download_to_path(ProgressFn progress, std::string cloud_path, fs::path dest,
                                                    const CloudClient& client) {
  http::StreamRequest request;
  request.url = client.base_url + "/file?path=" + percent_encode_path(cloud_path);
  const std::string_view step = "download";
  auto response = co_await send_authorized(client, std::move(request), step);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    CloudError refused = co_await read_cloud_reply(*response);
    co_return std::unexpected(std::move(refused));
  }
  const auto length = exact_length(*response);
  const std::uint64_t total = length.value_or(0);

  PartialFile partial;
  const fs::path target = dest;
  const fs::path tmp = zip_partial_path(dest);
  // The steps below are named, not temporaries: g++ 12 destroys temporaries inside a co_await
  // expression twice.
  auto creating = create_partial(target, tmp, target);
  auto opened = co_await std::move(creating);
  if (!opened) co_return std::unexpected(CloudError::from(opened.error()));
  partial.path = tmp;
  partial.fd = *opened;

  auto written = [progress, total](std::uint64_t done) {
    if (progress && *progress) (*progress)(done, total);
  };
  auto copying = write_body_to_file(*response, partial.fd, disk_piece_bytes(client), std::nullopt, std::move(written));
  auto copied = co_await std::move(copying);
  if (!copied) {
    if (copied.error().step == BodyToFileFailure::Step::Write)
      co_return std::unexpected(CloudError::message(
          ErrorKind::Io, fmt::format("write {}: {}", target.string(), copied.error().error.message)));
    co_return std::unexpected(CloudError::from(copied.error().error, "download"));
  }
  const std::uint64_t offset = *copied;
  if (length && offset != *length)
    co_return std::unexpected(CloudError::message(
        ErrorKind::Io, fmt::format("download: body ended after {} of {} bytes", offset, *length)));

  auto place = [fd = partial.fd, tmp, target]() -> Result<void> {
    if (::fsync(fd->get()) != 0) return fail(ErrorKind::Io, fmt::format("flush {}: {}", target.string(), std::strerror(errno)));
    if (const int err = fd->close(); err != 0)
      return fail(ErrorKind::Io, fmt::format("flush {}: {}", target.string(), std::strerror(err)));
    if (::rename(tmp.c_str(), target.c_str()) != 0)
      return fail(ErrorKind::Io, fmt::format("rename {}: {}", target.string(), std::strerror(errno)));
    return {};
  };
  auto placed = co_await spawn_blocking(std::move(place));
  if (!placed) co_return std::unexpected(CloudError::from(placed.error()));
  partial.kept = true;
  co_return CloudResult<void>{};
}

CloudResult<std::uint64_t> zip_total_bytes(const std::vector<http::Header>& headers) {
  const CloudError missing = CloudError::message(ErrorKind::Invalid, "download zip: the server sent no X-Quarn-Total");
  const http::Header* found = nullptr;
  for (const auto& h : headers) {
    if (h.name.size() != 13) continue;
    bool same = true;
    for (std::size_t i = 0; i < 13 && same; ++i)
      same = std::tolower(static_cast<unsigned char>(h.name[i])) == "x-quarn-total"[i];
    if (same) {
      found = &h;
      break;
    }
  }
  if (!found) return std::unexpected(missing);
  for (const char ch : found->value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return std::unexpected(missing);
  }
  std::string_view v = found->value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.starts_with('+')) v.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::unexpected(missing);
  return n;
}

fs::path zip_partial_path(const fs::path& dest) {
  const fs::path name = dest.filename();
  if (name.empty() || name == "..") {
    fs::path out = dest;
    return out / "archive.zip.partial";
  }
  fs::path out = dest;
  out.replace_filename(name.string() + ".partial");
  return out;
}

}  // namespace quarn::cloud
