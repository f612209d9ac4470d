/*
 * Moves files to and from an S3 service in parallel pieces, and creates buckets. multipart_upload
 * and ranged_download share one pattern: a loop starts tasks on a strand up to a limit, and each
 * task records its result in PartsState and rings the doorbell that wakes the loop. An upload is
 * described by a journal, which choose_upload reads under a lock to resume a stored upload or
 * start another; a failed part leaves it for the next run. A download fills a ".partial" file at
 * fixed offsets, then moves it into place. Leaving a loop early cancels its running tasks.
 */
#include "s3/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "core/async/doorbell.hpp"
#include "core/async/limit.hpp"
#include "core/digest.hpp"
#include "core/http.hpp"
#include "core/keychain.hpp"
#include "core/large_buffer.hpp"
#include "core/runtime.hpp"
#include "core/shared_file_lock.hpp"
#include "core/unique_fd.hpp"
#include "core/json.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "s3/detail/buffer_pool.hpp"
#include "s3/detail/partial_file.hpp"
#include "s3/detail/stall_watch.hpp"
#include "s3/endpoint.hpp"

namespace quarn::s3 {

namespace {

// The digits come out lowest first, so each goes to the front: 120 grows as "0", "20", "120". Zero
// needs its own case because the loop would give an empty string.
std::string u128_decimal(u128 n) {
  if (n == 0) return "0";
  std::string out;
  while (n != 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return out;
}

// Plain decimal digits only: JSON forbids a sign or leading zeros anyway, and a fraction or an
// exponent is not a time.
std::optional<u128> parse_u128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr u128 max = ~u128(0);
  u128 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, since u128 wraps silently: n * 10 + d fits exactly when n
    // is at most (max - d) / 10.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// An optional "+", then digits only, within 32 bits.
std::optional<std::uint32_t> parse_part_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // Wider than the result, so one more digit on a value within 32 bits cannot wrap before the
  // range check sees it.
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

// Gives the smallest multiple of PART_SIZE_STEP that keeps the file within MAX_PARTS. A file of
// exactly per_step bytes stays at one step, one byte more takes two, and an empty file still gets
// one step.
std::uint64_t part_size_for(std::uint64_t size) {
  std::uint64_t steps = 1;
  // ceil(size / (steps * STEP)) <= MAX_PARTS  <=>  size <= steps * STEP * MAX_PARTS
  const std::uint64_t per_step = PART_SIZE_STEP * MAX_PARTS;
  if (size > per_step) steps = size / per_step + (size % per_step != 0);
  return steps * PART_SIZE_STEP;
}

// Rounds up by testing the remainder, which cannot overflow as adding part_size - 1 could: 25
// bytes in parts of 10 make 3. Size 0 gives 0 parts, and part_size must not be 0.
std::uint64_t part_count(std::uint64_t size, std::uint64_t part_size) {
  return size / part_size + (size % part_size != 0);
}

// --- journal ------------------------------------------------------------------------------------

std::string journal_file_name(std::string_view profile_id, std::string_view key) {
  return fmt::format("{}.json", sha256_hex(fmt::format("{}|{}", profile_id, key)));
}

// Makes the folder when needed. nullopt, for want of a config folder or because it cannot be made,
// means the upload runs without resume.
std::optional<std::filesystem::path> journal_path(const Profile& profile, std::string_view key) {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  auto folder = *dir / "s3_multipart";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::nullopt;
  return folder / journal_file_name(profile.id, key);
}

// decode_journal reads these names back, so a field added or renamed here must change there too.
// mtime_ns goes out as a bare number that may be wider than 64 bits.
std::string encode_journal(const MpJournal& r) {
  return fmt::format(R"({{"v":{},"endpoint":{},"bucket":{},"key":{},"upload_id":{},"size":{},"part_size":{},)"
                     R"("mtime_ns":{},"path":{}}})",
                     r.v, json::quote(r.endpoint), json::quote(r.bucket), json::quote(r.key),
                     json::quote(r.upload_id), r.size, r.part_size, u128_decimal(r.mtime_ns), json::quote(r.path));
}

// Fields may come in any order and unknown ones are skipped, but a repeated field, a wrong type or
// trailing text refuses the whole record. `path` alone may be missing; such a record decodes but
// journal_matches then turns it down.
std::optional<MpJournal> decode_journal(std::string_view text) {
  json::Reader in(text);
  if (!in.begin_object()) return std::nullopt;
  MpJournal r;
  // The positions in this list drive the branches below: 0 is v, 1 to 4 and 8 are texts, 5 and 6
  // are sizes and 7 is mtime_ns. Reordering it means changing those tests.
  constexpr std::array<std::string_view, 9> names{"v",    "endpoint",  "bucket",   "key", "upload_id",
                                                  "size", "part_size", "mtime_ns", "path"};
  std::array<bool, 9> seen{};
  std::string* texts[] = {nullptr, &r.endpoint, &r.bucket, &r.key, &r.upload_id};
  while (true) {
    auto key = in.next_key();
    if (!key) return std::nullopt;
    if (!*key) break;
    std::size_t i = 0;
    while (i < names.size() && names[i] != **key) ++i;
    if (i == names.size()) {
      if (!in.skip_value()) return std::nullopt;
      continue;
    }
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    // read_value would give at most 64 bits here, so the number is cut out of the raw text between
    // the reader's offsets before and after skipping it, then parsed as u128.
    if (i == 7) {
      auto tok = in.peek();
      if (!tok || *tok != json::Token::Number) return std::nullopt;
      const std::size_t start = in.offset();
      if (!in.skip_value()) return std::nullopt;
      auto n = parse_u128(text.substr(start, in.offset() - start));
      if (!n) return std::nullopt;
      r.mtime_ns = *n;
      continue;
    }
    auto value = in.read_value();
    if (!value) return std::nullopt;
    // `texts` has entries only up to index 4, so path at index 8 is directed to its own field.
    if ((i >= 1 && i <= 4) || i == 8) {
      const std::string* s = value->as_string();
      if (!s) return std::nullopt;
      *(i == 8 ? &r.path : texts[i]) = *s;
      continue;
    }
    const std::uint64_t* u = value->as_uint();
    if (!u) return std::nullopt;
    if (i == 0) {
      if (*u > 0xffffffffu) return std::nullopt;
      r.v = static_cast<std::uint32_t>(*u);
    } else {
      (i == 5 ? r.size : r.part_size) = *u;
    }
  }
  if (!in.finish()) return std::nullopt;
  // Stops before index 8, which is what makes `path` optional.
  for (std::size_t i = 0; i < 8; ++i)
    if (!seen[i]) return std::nullopt;
  return r;
}

// A missing, unreadable or malformed journal all give nullopt, so the caller simply starts a new
// upload.
std::optional<MpJournal> load_journal(const std::filesystem::path& path) {
  auto text = read_sealed_file(path);
  if (!text || !*text) return std::nullopt;
  return decode_journal(**text);
}

Result<void> write_journal(const std::filesystem::path& path, const MpJournal& record) {
  if (auto w = write_sealed_file(path, encode_journal(record)); !w) return std::unexpected(w.error().context("write journal"));
  return {};
}

// Errors are dropped: a journal that is already gone is the wanted result.
void remove_journal(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// An unknown path or time, stored as empty or 0, matches nothing, since parts of a changed file
// must not be joined with parts of the old one. part_size has to agree because it fixes the offset
// that each part number stands for.
bool journal_matches(const MpJournal& record, std::string_view canonical_path, std::uint64_t size,
                     std::uint64_t part_size, u128 mtime_ns) {
  return !record.path.empty() && record.path == canonical_path && record.size == size &&
         record.part_size == part_size && record.mtime_ns != 0 && record.mtime_ns == mtime_ns;
}

// Returns 0 when the file cannot be read or its time lies before 1970, and 0 does not match any
// journal. 1 s and 5 ns give 1000000005. The seconds are widened before the multiplication so that
// it cannot overflow.
u128 file_mtime_ns(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return u128(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) * 1'000'000'000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

// --- replies ------------------------------------------------------------------------------------

boost::asio::awaitable<Result<std::string>> checked_text(std::string_view label, http::StreamResponse& reply) {
  // Read before the status is judged, because a refusal's text is taken from the body.
  auto body = co_await reply.read_all();
  if (!body) co_return std::unexpected(body.error().context(fmt::format("{} body", label)));
  if (reply.status < 200 || reply.status > 299)
    co_return fail(s3_status_kind(reply.status), fmt::format("{} failed: {}", label, s3_refusal_text(reply.status, *body)));
  co_return std::move(*body);
}

// A plain text search, not an XML parser: it finds the first exact `<name>`, without attributes,
// and returns what stands before the next closing tag, entities left as they are. Nested or
// repeated elements have to be cut apart by the caller, as read_list_parts_page does.
std::optional<std::string> xml_tag(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  const auto at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

// Adds the page's parts to `parts` and returns the marker to ask for the next page with, or
// nullopt when this was the last. An entry without a usable number or ETag is skipped, so that
// part is sent again. A number seen twice keeps the later ETag.
std::optional<std::string> read_list_parts_page(std::string_view page, ListedParts& parts) {
  constexpr std::string_view open = "<Part>", close = "</Part>";
  for (std::size_t at = 0;;) {
    const auto start = page.find(open, at);
    if (start == std::string_view::npos) break;
    const auto end = page.find(close, start + open.size());
    if (end == std::string_view::npos) break;
    const auto block = page.substr(start + open.size(), end - start - open.size());
    at = end + close.size();
    auto number_text = xml_tag(block, "PartNumber");
    auto etag = xml_tag(block, "ETag");
    if (!number_text || !etag) continue;
    auto number = parse_part_number(*number_text);
    if (!number) continue;
    // The ETag goes back to the service in the completion body, so its quotes are restored from
    // their XML form: &quot;ab&quot; becomes "ab" in plain quotes.
    replace_all(*etag, "&quot;", "\"");
    parts[*number] = std::move(*etag);
  }
  if (xml_tag(page, "IsTruncated") != "true") return std::nullopt;
  auto marker = xml_tag(page, "NextPartNumberMarker");
  // A truncated page without a marker ends the listing as well; going on would ask for the first
  // page again and again.
  if (!marker || marker->empty()) return std::nullopt;
  return marker;
}

// Writes the parts in the order given, and S3 wants them ascending by number, so the caller sorts
// first.
std::string completion_body(const std::vector<CompletedPart>& parts) {
  std::string out = "<CompleteMultipartUpload>";
  for (const auto& p : parts)
    out += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", p.number, p.etag);
  out += "</CompleteMultipartUpload>";
  return out;
}

// S3 can answer a completion with status 200 and still report a failure in the body, so the status
// alone does not prove that the object exists.
bool holds_error_document(std::string_view body) { return body.find("<Error>") != std::string_view::npos; }

// --- upload -------------------------------------------------------------------------------------

namespace {

namespace asio = boost::asio;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads exactly `length` bytes at `offset`; a file that ends first is a failure.
// Into `out`'s storage when it has room (a buffer handed back by an earlier part), else a new one.
Result<std::string> read_span(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                              std::string out = {}) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(ErrorKind::Io, errno_text(errno));
  // Every byte is read over before it is used, so the storage is not cleared first.
  resize_for_overwrite(out, static_cast<std::size_t>(length));
  // pread may return less than asked, so the loop continues at offset + got until the span is
  // full. Each call opens its own descriptor and reads by position, so parallel parts do not
  // disturb each other.
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Io, errno_text(errno));
    if (n == 0) return fail(ErrorKind::Io, "the file ends before the part does");
    got += static_cast<std::uint64_t>(n);
  }
  return out;
}

// A missing header and one with bytes outside printable ASCII and tab both give an empty string.
std::string visible_header(const http::StreamResponse& reply, std::string_view name) {
  auto v = reply.header(name);
  if (!v) return {};
  for (unsigned char c : *v)
    if (c != '\t' && (c < 32 || c > 126)) return {};
  return *v;
}

// What one multipart run hands to its part tasks; they never outlive it in any way that matters,
// but a cancelled task may still be unwinding after the run is gone.
struct PartJob {
  Profile profile;
  std::string secret_key;
  std::string key;
  std::string upload_id;
  std::filesystem::path local;
  // One client per lane; a part's number picks its lane.
  std::vector<http::StreamClient> clients;
  // May be shorter than `clients` or hold empty entries, so both are tested before a counter is
  // used.
  std::vector<ByteCounter> counters;
  std::chrono::steady_clock::duration stall_limit{};
  // Bytes of finished parts, including those an earlier run stored. Progress reports read it.
  std::atomic<std::uint64_t> done{0};
  BufferPool buffers;  // the parts' bodies, back for the next part once sent
};

// Shared by the loop and its tasks, for uploads and downloads alike. `mu` guards in_flight,
// finished and failed. The first failure is kept, and later ones, often mere results of it, are
// dropped.
struct PartsState {
  std::mutex mu;
  std::size_t in_flight = 0;
  std::vector<CompletedPart> finished;
  std::optional<Error> failed;
  Doorbell changed;
  // Each running task's cancellation slot refers to its signal, so the signals must stay where
  // they are as more are added; a list does that, a vector would move them.
  std::list<asio::cancellation_signal> signals;  // touched on the strand only, after creation
};

// Dropping the run cancels its part requests, on the strand their tasks run on.
struct CancelParts {
  std::shared_ptr<PartsState> st;
  asio::strand<asio::any_io_executor> strand;
  // The posted handler holds its own reference to the state, so the signals still exist when it
  // runs after the loop's frame is gone.
  ~CancelParts() {
    asio::post(strand, [st = st] {
      for (auto& s : st->signals) s.emit(asio::cancellation_type::terminal);
    });
  }
};

constexpr std::size_t PART_PIECE_BYTES = 256 * 1024;

// One part's PUT and its answer.
asio::awaitable<Result<CompletedPart>> put_part(std::shared_ptr<PartJob> job, std::size_t lane, std::uint32_t number,
                                                ObjectRequest r) {
  // send_signed_request is handed a secret it can consume, so each request moves from a fresh copy
  // and the job keeps its own for the other parts.
  std::string secret = job->secret_key;
  auto reply = co_await send_signed_request(job->profile, job->clients[lane], std::move(secret), std::move(r));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    auto body = co_await reply->read_all(1 << 20);
    co_return fail(s3_status_kind(reply->status),
                   fmt::format("upload part {}: {} {}", number, http::status_text(reply->status),
                               body ? trim_white_space(*body) : std::string_view()));
  }
  CompletedPart part{number, visible_header(*reply, "etag")};
  (void)co_await reply->read_all(1 << 20);
  co_return part;
}

// Runs one part from file to answer: reads the span on the blocking pool, sends it under the stall
// watch, hands the buffer back and counts the bytes. They are counted only after the service
// accepted the part, so a failed part adds nothing to the progress.
asio::awaitable<Result<CompletedPart>> send_part(std::shared_ptr<PartJob> job, std::uint32_t number,
                                                 std::uint64_t offset, std::uint64_t length) {
  auto path = job->local;
  auto read = [path, offset, length, buffer = job->buffers.take()]() mutable {
    return read_span(path, offset, length, std::move(buffer));
  };
  auto bytes = co_await spawn_blocking(std::move(read));
  if (!bytes) {
    // Io errors come from read_span itself and get the part's number; other kinds come from
    // running the blocking task.
    if (bytes.error().kind == ErrorKind::Io)
      co_return fail(ErrorKind::Io, fmt::format("read part {}: {}", number, bytes.error().message));
    co_return std::unexpected(bytes.error().context("read task"));
  }
  // Part numbers start at 1 and lanes at 0: with 3 clients, parts 1, 4 and 7 use lane 0 and parts
  // 2 and 5 use lane 1.
  const std::size_t lane = (number - 1) % job->clients.size();
  // Handed to the client in pieces, so that the watchdog sees the part move while it is sent.
  auto moved = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto body = std::make_shared<std::string>(std::move(*bytes));
  ObjectRequest r;
  r.method = "PUT";
  r.key = job->key;
  r.query = {{"partNumber", std::to_string(number)}, {"uploadId", job->upload_id}};
  r.payload_hash = std::string(UNSIGNED_PAYLOAD);
  // The position sits behind a shared pointer, so copies of this callable continue from the same
  // place. Once the body is used up, n is 0 and the empty piece ends it.
  r.source = [body, moved, at = std::make_shared<std::size_t>(0)]() -> asio::awaitable<Result<std::string>> {
    const std::size_t n = std::min(PART_PIECE_BYTES, body->size() - *at);
    std::string piece = body->substr(*at, n);
    *at += n;
    // Adds one more than the piece's length, so even the empty last piece changes the value. The
    // watch needs movement; the sum is not a byte count.
    moved->fetch_add(n + 1);
    co_return piece;
  };
  r.source_length = length;
  auto sent = co_await unless_stalled(job->stall_limit, moved, put_part(job, lane, number, std::move(r)));
  // The request is gone once answered; a body still held elsewhere is left to it.
  if (body.use_count() == 1) job->buffers.give(std::move(*body));
  if (!sent)
    co_return fail(ErrorKind::Timeout, fmt::format("upload part {}: stalled (no bytes for 2 minutes)", number));
  if (!*sent) co_return std::unexpected(sent->error());
  job->done.fetch_add(length);
  if (lane < job->counters.size() && job->counters[lane]) job->counters[lane]->fetch_add(length);
  co_return std::move(**sent);
}

// The count drops and the result is stored under one lock, so the loop cannot see in_flight at 0
// while a result is still on its way. The ring comes after both, so the woken loop finds them.
asio::awaitable<void> part_task(std::shared_ptr<PartJob> job, std::shared_ptr<PartsState> st, std::uint32_t number,
                                std::uint64_t offset, std::uint64_t length) {
  auto part = co_await send_part(job, number, offset, length);
  std::lock_guard lock(st->mu);
  --st->in_flight;
  if (part) st->finished.push_back(std::move(*part));
  else if (!st->failed) st->failed = part.error();
  st->changed.ring();
}

asio::awaitable<Result<std::string>> read_file(std::filesystem::path path) {
  auto read = [path]() -> Result<std::string> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return fail(ErrorKind::Io, ec.message());
    return read_span(path, 0, size);
  };
  auto bytes = co_await spawn_blocking(std::move(read));
  if (!bytes) co_return std::unexpected(bytes.error().context(fmt::format("read {}", path.string())));
  co_return bytes;
}

// Under the journal's lock: the record is read, judged and, for a new upload, written by one run at
// a time. Gives the upload id and the parts already stored.
struct Chosen {
  std::string upload_id;
  ListedParts listed;
};

// Resumes only if the journal matches the file and the service still lists the upload; otherwise
// it opens a new one. `journal` is changed in place: when the lock cannot be had it is reset, so
// the caller later leaves the other run's record alone.
asio::awaitable<Result<Chosen>> choose_upload(const LaneTransfer& t, const http::StreamClient& lane0,
                                              const std::string& key, std::optional<std::filesystem::path>& journal,
                                              const std::string& canonical, std::uint64_t size,
                                              std::uint64_t part_size, u128 mtime) {
  // Held until this coroutine returns, across the requests below, so a second run on the same key
  // waits and then finds the record written here instead of opening an upload of its own.
  SharedFileLock lock;
  if (journal) {
    auto held = co_await lock_shared_file(*journal);
    if (held) lock = std::move(*held);
    else journal.reset();  // another run holds it for too long: go on without resume
  }
  std::optional<MpJournal> record = journal ? load_journal(*journal) : std::nullopt;
  // The file or the part size changed since the record was written, so the stored parts are
  // useless. The old upload is aborted so they do not stay at the service; a failed abort does not
  // stop the new upload.
  if (record && !journal_matches(*record, canonical, size, part_size, mtime)) {
    (void)co_await abort_multipart(t.profile, t.secret_key, key, record->upload_id, lane0);
    remove_journal(*journal);
    record.reset();
  }
  Chosen chosen;
  if (record) {
    std::optional<std::string> marker;
    bool listed = true;
    // The parts come in pages, and each answer's marker is sent with the next request until a page
    // gives none. A failure on any page rejects the whole list, since a partial list could come
    // from an upload that is gone.
    do {
      ObjectRequest r;
      r.key = key;
      r.query = {{"uploadId", record->upload_id}};
      if (marker) r.query.emplace_back("part-number-marker", *marker);
      std::string secret = t.secret_key;
      auto reply = co_await send_signed_request(t.profile, lane0, std::move(secret), std::move(r));
      if (!reply) {
        listed = false;
        break;
      }
      auto page = co_await checked_text("list parts", *reply);
      if (!page) {
        listed = false;
        break;
      }
      marker = read_list_parts_page(*page, chosen.listed);
    } while (marker);
    if (listed) {
      chosen.upload_id = record->upload_id;
      co_return chosen;
    }
    // The service no longer knows the upload (or cannot say): start afresh.
    chosen.listed.clear();
    remove_journal(*journal);
  }
  ObjectRequest r;
  r.method = "POST";
  r.key = key;
  r.query = {{"uploads", ""}};
  std::string secret = t.secret_key;
  auto reply = co_await send_signed_request(t.profile, lane0, std::move(secret), std::move(r));
  if (!reply) co_return std::unexpected(reply.error());
  auto text = co_await checked_text("initiate multipart", *reply);
  if (!text) co_return std::unexpected(text.error());
  auto id = xml_tag(*text, "UploadId");
  // Without the id no part can be addressed, so even a success status counts as a failure here.
  if (!id) co_return fail(ErrorKind::Invalid, "no UploadId in initiate response");
  chosen.upload_id = *id;
  if (journal) {
    MpJournal fresh;
    fresh.endpoint = t.profile.endpoint;
    fresh.bucket = t.profile.bucket;
    fresh.key = key;
    fresh.upload_id = *id;
    fresh.size = size;
    fresh.part_size = part_size;
    fresh.mtime_ns = mtime;
    fresh.path = canonical;
    // Without a record the upload still runs; it just cannot be resumed.
    (void)write_journal(*journal, fresh);
  }
  co_return chosen;
}

// Waits for the lock so the record does not vanish while another run is judging it; if the lock
// cannot be had, the record is removed all the same.
asio::awaitable<void> remove_journal_locked(std::optional<std::filesystem::path> journal) {
  if (!journal) co_return;
  auto lock = co_await lock_shared_file(*journal);
  (void)lock;
  remove_journal(*journal);
}

}  // namespace

// --- download -----------------------------------------------------------------------------------

namespace {

// Visible ASCII or tabs, an optional "+", then digits within 64 bits; anything else counts as 0.
std::uint64_t content_length(const http::StreamResponse& reply) {
  auto v = reply.header("content-length");
  if (!v) return 0;
  std::string_view text = *v;
  for (unsigned char c : text)
    if (c != '\t' && (c < 32 || c > 126)) return 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (n > (~std::uint64_t(0) - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// Opens without O_CREAT: a task that is still writing after the download gave up cannot bring back
// the removed temporary. Writing by position lets ranges land in any order.
Result<void> write_span(const std::filesystem::path& path, std::uint64_t offset, const std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(ErrorKind::Io, errno_text(errno));
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t n = ::pwrite(fd.get(), bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Io, errno_text(errno));
    put += static_cast<std::size_t>(n);
  }
  return {};
}

// Removes the temporary unless the download got as far as renaming it.
struct PartialGuard {
  std::filesystem::path path;
  bool armed = false;
  ~PartialGuard() {
    if (!armed) return;
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

// The download's counterpart of PartJob, shared with the range tasks because a cancelled one may
// still be unwinding when the download has returned.
struct RangeJob {
  Profile profile;
  std::string secret_key;
  std::string key;
  std::filesystem::path partial;
  std::vector<http::StreamClient> clients;
  std::vector<ByteCounter> counters;
  std::chrono::steady_clock::duration stall_limit{};
  std::atomic<std::uint64_t> done{0};
  BufferPool buffers;  // the ranges' bodies, back for the next range once written
};

// Fetches bytes `first` to `last`, both inclusive, holds them in memory and writes them only once
// the length is exact, so a short or overlong answer leaves the file untouched. The stall limit
// applies first to the answer's headers and then anew to each chunk.
asio::awaitable<Result<void>> fetch_range(std::shared_ptr<RangeJob> job, std::uint64_t index, std::uint64_t first,
                                          std::uint64_t last) {
  const std::size_t lane = index % job->clients.size();
  const std::uint64_t length = last - first + 1;
  ObjectRequest r;
  r.key = job->key;
  r.range = ByteRange{first, last};
  const auto stalled = [&] {
    return fail(ErrorKind::Timeout, fmt::format("get range {}-{}: stalled (no bytes for 2 minutes)", first, last));
  };
  std::string secret = job->secret_key;
  auto send = send_signed_request(job->profile, job->clients[lane], std::move(secret), std::move(r));
  auto sent = co_await detail::with_limit(job->stall_limit, std::move(send));
  if (!sent) co_return stalled();
  auto& reply = *sent;
  if (!reply) co_return std::unexpected(reply.error());
  // A service that ignores the range sends the whole object: nothing of it can go at this offset.
  if (reply->status == 200)
    co_return fail(ErrorKind::Invalid, fmt::format("get range {}-{}: expected 206, got 200 OK", first, last));
  if (reply->status < 200 || reply->status > 299)
    co_return fail(s3_status_kind(reply->status),
                   fmt::format("get range {}-{}: {}", first, last, http::status_text(reply->status)));
  // Chunk by chunk, so that a connection that stops moving is noticed however long the range.
  auto body = std::make_shared<std::string>(job->buffers.take());
  body->reserve(static_cast<std::size_t>(length));
  for (;;) {
    auto next = reply->next_chunk();
    auto chunk = co_await detail::with_limit(job->stall_limit, std::move(next));
    if (!chunk) co_return stalled();
    if (!*chunk) co_return std::unexpected(chunk->error().context("read range body"));
    if ((*chunk)->empty()) break;
    body->append(**chunk);
    // Stops reading as soon as there is too much; the length check below then refuses the range.
    if (body->size() > length) break;
  }
  if (body->size() != length)
    co_return fail(ErrorKind::Invalid, fmt::format("get range {}-{}: got {} bytes of {}", first, last, body->size(), length));
  auto path = job->partial;
  // The lambda shares the body, so the bytes stay valid while the blocking pool writes them even
  // if this coroutine is cancelled.
  auto write = [path, first, bytes = body]() { return write_span(path, first, *bytes); };
  auto written = co_await spawn_blocking(std::move(write));
  // A body the finished write task still holds is left to it.
  if (body.use_count() == 1) job->buffers.give(std::move(*body));
  if (!written) {
    if (written.error().kind == ErrorKind::Io)
      co_return fail(ErrorKind::Io, fmt::format("write range at {}: {}", first, written.error().message));
    co_return std::unexpected(written.error().context("write task"));
  }
  job->done.fetch_add(length);
  if (lane < job->counters.size() && job->counters[lane]) job->counters[lane]->fetch_add(length);
  co_return Result<void>{};
}

asio::awaitable<void> range_task(std::shared_ptr<RangeJob> job, std::shared_ptr<PartsState> st, std::uint64_t index,
                                 std::uint64_t first, std::uint64_t last) {
  auto fetched = co_await fetch_range(job, index, first, last);
  std::lock_guard lock(st->mu);
  --st->in_flight;
  // Ranges have no ETag; the loop only counts these entries.
  if (fetched) st->finished.push_back({static_cast<std::uint32_t>(index), {}});
  else if (!st->failed) st->failed = fetched.error();
  st->changed.ring();
}

}  // namespace

// Asks for the size with a HEAD, sets up the temporary at that size, fetches the ranges in
// parallel and moves the result to `local`. A failure or cancellation on the way leaves an
// existing `local` as it was.
asio::awaitable<Result<void>> ranged_download(LaneTransfer t, std::string key, std::filesystem::path local) {
  auto clients = build_lane_clients(t.lanes, t.base);
  if (!clients) co_return std::unexpected(clients.error());
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    if (t.progress) t.progress(done, total);
  };
  std::uint64_t size = 0;
  {
    ObjectRequest r;
    r.method = "HEAD";
    r.key = key;
    std::string secret = t.secret_key;
    auto head = co_await send_signed_request(t.profile, clients->front(), std::move(secret), std::move(r));
    if (!head) co_return std::unexpected(head.error());
    if (head->status < 200 || head->status > 299)
      co_return fail(s3_status_kind(head->status), fmt::format("head {}: {}", key, http::status_text(head->status)));
    size = content_length(*head);
  }

  std::error_code ec;
  if (local.has_parent_path() && !local.parent_path().empty()) {
    std::filesystem::create_directories(local.parent_path(), ec);
    if (ec) co_return fail(ErrorKind::Io, fmt::format("create {}: {}", local.parent_path().string(), ec.message()));
  }
  PartialGuard partial{local.string() + ".partial"};
  {
    UniqueFd fd(::open(partial.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.ok()) co_return fail(ErrorKind::Io, fmt::format("create {}: {}", partial.path.string(), errno_text(errno)));
    // Armed only once the open succeeded, so a failure to create the temporary does not delete
    // what may already be under that name.
    partial.armed = true;
    // The full length is set up front, so each range has its place in the file whatever the order
    // of arrival.
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      co_return fail(ErrorKind::Io, fmt::format("allocate {}: {}", partial.path.string(), errno_text(errno)));
  }

  const std::uint64_t count = part_count(size, RANGE_SIZE);
  // An empty object has no ranges; the loop is skipped and the empty temporary is moved into
  // place.
  if (count > 0) {
    auto job = std::make_shared<RangeJob>();
    job->profile = t.profile;
    job->secret_key = t.secret_key;
    job->key = key;
    job->partial = partial.path;
    job->clients = *clients;
    job->counters = t.counters;
    job->stall_limit = t.stall_limit;
    // A parallelism of 0 becomes 1, since otherwise no task would start and the loop would wait
    // for a ring that does not come.
    const std::uint64_t cap = std::max<std::uint32_t>(t.parallelism, 1);
    auto st = std::make_shared<PartsState>();
    auto executor = co_await asio::this_coro::executor;
    CancelParts cancel{st, asio::make_strand(executor)};
    std::uint64_t next = 0;
    // Each round takes over the results, stops on a failure, fills the free places and sleeps
    // until a task rings. The lock is released before progress is called and before the wait, so
    // tasks can report meanwhile.
    for (;;) {
      std::size_t finished = 0;
      std::optional<Error> failed;
      std::size_t running = 0;
      {
        std::lock_guard lock(st->mu);
        finished = st->finished.size();
        st->finished.clear();
        failed = st->failed;
        running = st->in_flight;
      }
      for (std::size_t i = 0; i < finished; ++i) progress(job->done.load(), size);
      if (failed) co_return std::unexpected(*failed);
      while (running < cap && next < count) {
        const std::uint64_t first = next * RANGE_SIZE;
        // The last range is cut to the object: with a size of 2 * RANGE_SIZE + 5, the third range
        // starts at 2 * RANGE_SIZE and ends 4 bytes later.
        const std::uint64_t last = std::min(first + RANGE_SIZE, size) - 1;
        {
          std::lock_guard lock(st->mu);
          // Counted before the task is spawned, so its own decrement cannot come first and wrap
          // the count.
          ++st->in_flight;
        }
        ++running;
        auto& signal = st->signals.emplace_back();
        asio::co_spawn(cancel.strand, range_task(job, st, next, first, last),
                       asio::bind_cancellation_slot(signal.slot(), asio::detached));
        ++next;
      }
      if (running == 0 && next == count) break;
      co_await st->changed.wait();
    }
  }

  if (auto moved = move_into_place(partial.path, local, t.keep_existing); !moved) co_return moved;
  // The temporary has become the target, so the guard must no longer remove it; a failed move
  // above leaves it armed.
  partial.armed = false;
  progress(size, size);
  co_return Result<void>{};
}

// Builds and signs the request without sending it. For us-east-1 S3 expects no location body.
// Other regions get one, unless the rules limit it to profiles without an endpoint of their own
// and this profile has one.
Result<BucketRequest> create_bucket_request(const Profile& profile, std::string_view secret_key,
                                            const CreateBucketRules& rules, const AmzDates& dates) {
  BucketRequest out;
  const std::string region = region_or_default(profile.region);
  const bool own_endpoint = !trim_white_space(profile.endpoint).empty();
  if (region != "us-east-1" && !(rules.body_only_without_endpoint && own_endpoint))
    out.body = fmt::format(
        "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
        region);
  RequestToSign r;
  r.method = "PUT";
  r.bucket = true;
  // The signature covers this hash, so the caller has to send out.body unchanged, and no body at
  // all when it is empty.
  r.payload_hash = out.body.empty() ? std::string(EMPTY_PAYLOAD_SHA256) : sha256_hex(out.body);
  auto signed_request = sign_request(profile, secret_key, r, dates);
  if (!signed_request) return std::unexpected(std::move(signed_request.error()));
  out.request = std::move(*signed_request);
  return out;
}

// Sends the signed request itself and sorts the answer by `rules` into created, already the
// caller's, or an error. An existing bucket counts as success only where the rules, the error code
// or the HEAD probe say that the caller may use it.
asio::awaitable<Result<BucketMade>> s3_create_bucket(const Profile& profile, std::string secret_key,
                                                     http::StreamClientOptions base, CreateBucketRules rules) {
  auto client = http::StreamClient::create(std::move(base));
  if (!client) co_return std::unexpected(client.error());
  auto made = create_bucket_request(profile, secret_key, rules, amz_dates());
  if (!made) co_return std::unexpected(std::move(made.error()));
  http::StreamRequest put;
  put.method = "PUT";
  put.url = std::move(made->request.url);
  for (auto& h : made->request.headers) put.headers.push_back({std::move(h.name), std::move(h.value)});
  if (!made->body.empty()) put.body = std::move(made->body);
  auto sending = client->send(std::move(put));
  auto reply = co_await std::move(sending);
  // The client's texts name hosts and steps only, never a header value.
  if (!reply) {
    const std::string prefix = rules.send_failure_prefix.empty() ? std::string("request : ") : std::string(rules.send_failure_prefix);
    co_return fail(reply.error().kind, prefix + reply.error().message);
  }
  auto reading = reply->read_all();
  auto body = co_await std::move(reading);
  // With whole_body_in_refusal an unreadable body is tolerated and shown as empty text. Without
  // that rule this return guarantees the body that is dereferenced further down.
  if (!body && !rules.whole_body_in_refusal) co_return std::unexpected(body.error().context("create bucket body"));
  if (reply->status >= 200 && reply->status <= 299) co_return BucketMade::Created;
  // Under this rule any 409 is taken as an existing bucket of the caller's, whatever error code
  // the body carries.
  if (rules.conflict == BucketConflict::AnyIsMade && reply->status == 409) co_return BucketMade::AlreadyOwned;
  if (rules.whole_body_in_refusal) {
    const std::string_view text = body ? trim_white_space(*body) : std::string_view();
    // Here a 409 counts as success only with the code that names the caller as owner; a bucket
    // held by someone else falls through to the error.
    if (rules.conflict == BucketConflict::OwnedCodeOnly && reply->status == 409) {
      const auto record = s3_error_body(text);
      if (record && record->code == "BucketAlreadyOwnedByYou") co_return BucketMade::AlreadyOwned;
    }
    const std::string status =
        rules.status_without_reason ? std::to_string(reply->status) : http::status_text(reply->status);
    co_return fail(s3_status_kind(reply->status), fmt::format("create bucket failed: {} {}", status, text));
  }
  const auto record = s3_error_body(*body);
  const std::string code = record ? record->code : std::string();
  if (code == "BucketAlreadyOwnedByYou") co_return BucketMade::AlreadyOwned;
  // Some services answer BucketAlreadyExists to the owner too: a bucket that answers this caller's
  // signed HEAD is theirs to use, one held by another account refuses it.
  if (code == "BucketAlreadyExists") {
    ObjectRequest head;
    head.method = "HEAD";
    head.bucket = true;
    auto probe = co_await send_signed_request(profile, *client, std::move(secret_key), std::move(head));
    if (probe && probe->status >= 200 && probe->status <= 299) co_return BucketMade::AlreadyOwned;
  }
  co_return fail(s3_status_kind(reply->status),
                 fmt::format("create bucket failed: {}", s3_refusal_text(reply->status, *body)));
}

// Success means that the service answered, whatever the status; the answer is read and dropped.
asio::awaitable<Result<void>> abort_multipart(const Profile& profile, std::string secret_key, std::string key,
                                              std::string upload_id, const http::StreamClient& client) {
  ObjectRequest r;
  r.method = "DELETE";
  r.key = std::move(key);
  r.query = {{"uploadId", std::move(upload_id)}};
  auto reply = co_await send_signed_request(profile, client, std::move(secret_key), std::move(r));
  if (!reply) co_return std::unexpected(reply.error());
  (void)co_await reply->read_all(1 << 20);
  co_return Result<void>{};
}

// Sends a file up to SINGLE_PUT_LIMIT as one PUT and anything larger in parts: choose an upload,
// send the parts it lacks, then complete it. A failure before the completion's answer keeps the
// journal and the stored parts, so the next call with the same file sends only the rest.
asio::awaitable<Result<void>> multipart_upload(LaneTransfer t, std::filesystem::path local, std::string key) {
  auto clients = build_lane_clients(t.lanes, t.base);
  if (!clients) co_return std::unexpected(clients.error());
  auto progress = [&](std::uint64_t done, std::uint64_t total) {
    if (t.progress) t.progress(done, total);
  };
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(local, ec);
  if (ec) co_return fail(ErrorKind::Io, fmt::format("open {}: {}", local.string(), ec.message()));
  const http::StreamClient& lane0 = clients->front();

  if (size <= SINGLE_PUT_LIMIT) {
    // The whole file is held in memory here, which SINGLE_PUT_LIMIT bounds.
    auto bytes = co_await read_file(local);
    if (!bytes) co_return std::unexpected(bytes.error());
    ObjectRequest r;
    r.method = "PUT";
    r.key = key;
    r.payload_hash = std::string(UNSIGNED_PAYLOAD);
    r.body = std::move(*bytes);
    std::string secret = t.secret_key;
    auto reply = co_await send_signed_request(t.profile, lane0, std::move(secret), std::move(r));
    if (!reply) co_return std::unexpected(reply.error());
    auto text = co_await checked_text("upload", *reply);
    if (!text) co_return std::unexpected(text.error());
    progress(size, size);
    co_return Result<void>{};
  }

  const std::uint64_t part_size = part_size_for(size);
  const std::uint64_t count = part_count(size, part_size);
  // The journal stores this form, so the same file named by another relative path or through a
  // link still matches its record. If it cannot be resolved, the absolute path stands in.
  auto canonical_path = std::filesystem::weakly_canonical(local, ec);
  const std::string canonical = ec ? std::filesystem::absolute(local).string() : canonical_path.string();
  const u128 mtime = file_mtime_ns(local);
  auto journal = journal_path(t.profile, key);
  auto chosen = co_await choose_upload(t, lane0, key, journal, canonical, size, part_size, mtime);
  if (!chosen) co_return std::unexpected(chosen.error());

  std::uint64_t in_flight_cap = std::max<std::uint32_t>(t.parallelism, 1);
  // An override limits the parts in flight by memory: a budget of 50 MiB with parts of 16 MiB
  // allows 3. A budget smaller than one part still allows one, or the upload could not move.
  if (auto budget = inflight_budget_override())
    in_flight_cap = std::min(in_flight_cap, std::max<std::uint64_t>(*budget / part_size, 1));

  auto job = std::make_shared<PartJob>();
  job->profile = t.profile;
  job->secret_key = t.secret_key;
  job->key = key;
  job->upload_id = chosen->upload_id;
  job->local = local;
  job->clients = *clients;
  job->counters = t.counters;
  job->stall_limit = t.stall_limit;

  std::vector<CompletedPart> completed;
  std::vector<std::uint32_t> pending;
  // Parts stored by an earlier run count as finished with the ETag the service listed, and are not
  // sent again.
  for (const auto& [n, etag] : chosen->listed) {
    // A number past the file's parts would make the completion fail; it cannot be ours.
    if (n == 0 || n > count) continue;
    completed.push_back({n, etag});
    // The last part may be shorter: with size 25 and parts of 10, part 3 adds min(10, 25 - 20) =
    // 5. Adding full parts would push the progress past the file's size.
    job->done.fetch_add(std::min(part_size, size - (std::uint64_t(n) - 1) * part_size));
  }
  if (job->done.load() > 0) progress(job->done.load(), size);
  for (std::uint64_t i = 0; i < count; ++i)
    if (!chosen->listed.contains(static_cast<std::uint32_t>(i + 1))) pending.push_back(static_cast<std::uint32_t>(i + 1));

  auto st = std::make_shared<PartsState>();
  auto executor = co_await asio::this_coro::executor;
  CancelParts cancel{st, asio::make_strand(executor)};
  std::size_t next = 0;
  for (;;) {
    std::vector<CompletedPart> finished;
    std::optional<Error> failed;
    std::size_t running = 0;
    {
      std::lock_guard lock(st->mu);
      finished.swap(st->finished);
      failed = st->failed;
      running = st->in_flight;
    }
    for (auto& part : finished) {
      completed.push_back(std::move(part));
      progress(job->done.load(), size);
    }
    // Returning destroys `cancel`, which stops the parts still running; finished ones stay at the
    // service for a later run.
    if (failed) co_return std::unexpected(*failed);
    while (running < in_flight_cap && next < pending.size()) {
      const std::uint32_t number = pending[next++];
      // Widened before the multiplication, since a 32-bit product would wrap for large files. Part
      // 3 with parts of 10 bytes starts at 20.
      const std::uint64_t offset = (std::uint64_t(number) - 1) * part_size;
      {
        std::lock_guard lock(st->mu);
        ++st->in_flight;
      }
      ++running;
      auto& signal = st->signals.emplace_back();
      asio::co_spawn(cancel.strand, part_task(job, st, number, offset, std::min(part_size, size - offset)),
                     asio::bind_cancellation_slot(signal.slot(), asio::detached));
    }
    // With nothing running and nothing pending, and the results already taken over above,
    // `completed` holds all parts.
    if (running == 0 && next == pending.size()) break;
    co_await st->changed.wait();
  }

  // Parts finish in any order and the resumed ones were added first, so they are sorted for the
  // completion.
  std::sort(completed.begin(), completed.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  std::string body = completion_body(completed);
  ObjectRequest r;
  r.method = "POST";
  r.key = key;
  r.query = {{"uploadId", chosen->upload_id}};
  r.payload_hash = sha256_hex(body);
  r.body = std::move(body);
  std::string secret = t.secret_key;
  auto reply = co_await send_signed_request(t.profile, lane0, std::move(secret), std::move(r));
  if (!reply) co_return std::unexpected(reply.error());
  auto text = co_await checked_text("complete multipart", *reply);
  if (!text) co_return std::unexpected(text.error());
  // The upload is given up and its record removed, so the next run begins afresh instead of
  // resuming one whose completion the service refused.
  if (holds_error_document(*text)) {
    (void)co_await abort_multipart(t.profile, t.secret_key, key, chosen->upload_id, lane0);
    co_await remove_journal_locked(journal);
    co_return fail(ErrorKind::Other, fmt::format("complete multipart error: {}", trim_white_space(*text)));
  }
  // A completed upload's id can no longer be resumed, so the record goes before success is
  // reported.
  co_await remove_journal_locked(journal);
  progress(size, size);
  co_return Result<void>{};
}

}  // namespace quarn::s3
