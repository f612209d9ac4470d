#pragma once
// Storing one local file in the signed-in user's hosted storage by the hub's multipart protocol:
// ask for a plan, send the parts a few at a time (waiting while the hub says it is busy), then ask
// for assembly. The plan's id is kept in the local store under the cloud path, so an interrupted
// upload of the same local file to the same path sends only the parts the hub does not hold yet.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/store.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "signal/records/upload_plan.hpp"

namespace quarn::cloud {

inline constexpr std::uint64_t MIN_PART_SIZE = 1048576;
inline constexpr std::uint64_t MAX_PART_SIZE = 67108864;

// Reads up to `out.size()` bytes at `offset`; 0 at the end of the data.
using PositionalRead = std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> out)>;

struct UploadSource {
  std::shared_ptr<const PositionalRead> reader;
  std::shared_ptr<const std::string> name;  // names the source in read errors
  // The canonical path of the local file; empty when the source is not one (never resumed).
  std::string local_path;
  // Reads only what is in memory already, without waiting on the disk: 0 where it would wait (or
  // the system cannot tell). None when the source has no such read.
  std::shared_ptr<const PositionalRead> cached;
};

// A source reading the file at `path` (opened now, closed with the last copy).
Result<UploadSource> file_upload_source(const std::string& path);
// A source over a file the caller has opened as `path`; the descriptor closes with the last copy.
UploadSource fd_upload_source(UniqueFd fd, const std::string& path);

// Exactly `length` bytes at `offset`, read on the blocking pool; "short read" when the source
// ends first.
boost::asio::awaitable<Result<std::string>> read_source_range(UploadSource source, std::uint64_t offset,
                                                             std::size_t length);
// `length` bytes at `offset` as pieces of `piece` bytes (the last may be shorter), read in one
// job on the blocking pool started now and awaited later.
using SourcePieces = std::vector<std::string>;
// The whole pieces of the same range the source's cached read gives at once, from the start of
// the range up to the first piece not wholly in memory; none when the source has no such read.
// For the awaiting thread: it never waits on the disk.
SourcePieces read_cached_pieces(const UploadSource& source, std::uint64_t offset, std::uint64_t length,
                                std::size_t piece);
BlockingTask<Result<SourcePieces>> start_source_read(UploadSource source, std::uint64_t offset, std::uint64_t length,
                                                     std::size_t piece);

// A multipart upload's plan as signal/records reads it.
using records::UploadPlan;
using records::decode_upload_plan;

// The part size within 1 MiB..=64 MiB and the parts tiling `size` exactly.
CloudResult<void> validate_upload_plan(const UploadPlan& plan, std::uint64_t size);

// {"path", "size"[, "maxPartSize"]}: the cap is asked for only when the budget shared by the
// client's parallel parts leaves less than 16 MiB a part.
std::string upload_init_body(const CloudClient& client, std::string_view remote_path, std::uint64_t size);

// Parts in flight at once: the client's fixed `parallel`, else what the speed record favours,
// never more than the in-flight budget holds parts of `part_size`, at least 1.
std::uint32_t upload_fan_out(const CloudClient& client, const std::optional<SpeedtestRecord>& record,
                             std::uint64_t part_size);

// The wait before the next attempt after the `refusals`-th busy answer: refusals × 250 ms or the
// hub's own wait, the larger, at most 5 s, plus `random` % 50 percent of it.
std::chrono::milliseconds busy_delay(std::uint32_t refusals, std::optional<std::chrono::milliseconds> retry_after,
                                     std::uint64_t random);

using UploadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// The jitter's random source; a test passes a seeded one.
using RandomSource = std::function<std::uint64_t()>;

// NotOffered: the hub answered the init with 404, so it has no multipart API and nothing was sent.
// A 404 to a part or to the completion (the upload vanished at the hub) stays an error.
enum class MultipartOutcome { Done, NotOffered };

// Uploads `size` bytes of `source` to `remote_path`, resuming a stored upload of the same local
// file (same canonical path, size and known modification time).
boost::asio::awaitable<CloudResult<MultipartOutcome>> upload_multipart(
    CloudClient client, UploadSource source, std::string remote_path, std::uint64_t size,
    std::optional<std::int64_t> mtime, std::shared_ptr<const UploadProgress> progress = nullptr,
    RandomSource random = {});

}  // namespace quarn::cloud
