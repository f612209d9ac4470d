/*
 * Turns object operations into signed HTTP requests against one bucket and reads the headers and
 * XML that come back. open_s3_store builds one Bucket with the clients and the secret; the store,
 * page readers, writers and detached tasks share it as const, so it lives until the last of them
 * is gone. Short replies go through Bucket::exchange, which gives a whole body or an error, while
 * downloads, part uploads and deletes take the raw response. A multipart writer and its part tasks
 * meet in an UploadState: tasks record ETags or the first failure, and the writer waits on it
 * before it sends more or completes.
 */
#include "s3/s3_store.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/async/doorbell.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "s3/client.hpp"
#include "s3/detail/response_body.hpp"
#include "s3/endpoint.hpp"
#include "s3/sigv4.hpp"
#include "s3/store_replies.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

// A listing page can hold up to 1000 keys, so it gets far more room than an error or a short XML
// reply. Both kinds are collected whole in memory, which these caps bound.
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
constexpr std::size_t LISTING_BODY_LIMIT = 16 * 1024 * 1024;

// The Code and Message of an <Error> body, if it is one.
std::optional<std::pair<std::string, std::string>> error_body(const std::string& body) {
  pugi::xml_document doc;
  // An empty or non-XML body does not parse and counts as no error. This lets exchange test each
  // 2xx body: the empty reply to a PUT passes as success.
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  const pugi::xml_node e = doc.child("Error");
  if (!e) return std::nullopt;
  // child_value gives an empty string for a missing element, so an <Error> without a Code or a
  // Message is still reported as one.
  return std::pair{std::string(e.child_value("Code")), std::string(e.child_value("Message"))};
}

// The kind comes from the status alone. With an error body the text reads like "403: AccessDenied:
// Access Denied"; without one, `what` takes its place, as in "403: a/b.txt".
Error refusal_from(unsigned status, const std::string& body, std::string_view what) {
  if (auto e = error_body(body)) return Error(s3_status_kind(status), fmt::format("{}: {}: {}", status, e->first, e->second));
  return Error(s3_status_kind(status), fmt::format("{}: {}", status, what));
}

// Consumes the body of `r`, which must outlive the await. If the body cannot be read, that second
// error is dropped and the refusal is built from the status and `what`.
asio::awaitable<Error> refusal(http::StreamResponse& r, std::string what) {
  auto body = co_await r.read_all(ERROR_BODY_LIMIT);
  co_return refusal_from(r.status, body ? *body : std::string(), what);
}


// Encodes the 32 raw digest bytes, which gives 44 characters; the payload hash used for signing is
// hex instead.
std::string sha256_base64(std::string_view bytes) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return base64_encode({digest, sizeof digest});
}

// All that is needed to reach one bucket. The methods are const and change no member, so part
// tasks that overlap share it without a lock.
struct Bucket {
  Profile profile;
  http::StreamClient client;
  std::string secret;
  // Where the parts of a multipart upload go, part n through lane (n - 1) mod count; empty: `client`.
  std::vector<http::StreamClient> part_lanes;

  asio::awaitable<Result<http::StreamResponse>> send(ObjectRequest request) const {
    co_return co_await send_on(client, std::move(request));
  }
  asio::awaitable<Result<http::StreamResponse>> send_part(int number, ObjectRequest request) const {
    if (part_lanes.empty()) co_return co_await send_on(client, std::move(request));
    // Part numbers start at 1: with three lanes, parts 1, 2 and 3 take lanes 0, 1 and 2, and part
    // 4 takes lane 0 again. The max puts a number below 1 on lane 0.
    const auto lane = static_cast<std::size_t>(std::max(number, 1) - 1) % part_lanes.size();
    co_return co_await send_on(part_lanes[lane], std::move(request));
  }
  asio::awaitable<Result<http::StreamResponse>> send_on(const http::StreamClient& on, ObjectRequest request) const {
    request.unsigned_without_key = true;  // a profile without a key reads a public bucket
    // Each request gets a copy to consume, since the shared Bucket must keep the secret for later
    // requests.
    std::string secret_copy = secret;
    co_return co_await send_signed_request(profile, on, std::move(secret_copy), std::move(request));
  }

  // Sends, and gives the whole body of a 2xx answer; anything else as its refusal.
  asio::awaitable<Result<std::string>> exchange(ObjectRequest request, std::size_t limit = ERROR_BODY_LIMIT) const {
    // Saved before the request is moved away, as a refusal without an error body is described by
    // the key.
    const std::string what = request.key;
    auto r = co_await send(std::move(request));
    if (!r) co_return std::unexpected(r.error());
    if (r->status < 200 || r->status > 299) co_return std::unexpected(co_await refusal(*r, what));
    auto body = co_await r->read_all(limit);
    if (!body) co_return std::unexpected(body.error());
    // Copies and completions can fail after their 200 has been sent; the body says so.
    if (auto e = error_body(*body)) co_return fail(ErrorKind::Other, fmt::format("{}: {}: {}", r->status, e->first, e->second));
    co_return std::move(*body);
  }
};

// The first and last byte and the size of "bytes a-b/n".
std::optional<std::array<std::uint64_t, 3>> content_range(const std::string& value) {
  std::array<std::uint64_t, 3> v{};
  char slash = 0;
  if (std::sscanf(value.c_str(), "bytes %" SCNu64 "-%" SCNu64 "%c%" SCNu64, &v[0], &v[1], &slash, &v[2]) != 4 ||
      slash != '/' || v[1] < v[0]) {
    return std::nullopt;
  }
  return v;
}

// Checks the streamed body against its declared length as it goes, so a body that is short or
// long fails the request before its last byte is sent and the service never stores it.
http::BodySource exact_length(http::BodySource source, std::uint64_t length) {
  struct State {
    http::BodySource source;
    std::uint64_t length;
    std::uint64_t sent = 0;
  };
  auto st = std::make_shared<State>(State{std::move(source), length});
  // Copies of this function share one count through `st`. The coroutine reaches `st` through the
  // function object, which must therefore outlive each awaitable it returns.
  return [st]() -> asio::awaitable<Result<std::string>> {
    if (st->sent == st->length) co_return std::string();
    auto piece = co_await st->source();
    if (!piece) co_return piece;
    // An empty piece is the source's end, so coming before the declared length it means a short
    // body.
    if (piece->empty()) co_return fail(ErrorKind::Invalid, fmt::format("the body is not {} bytes long", st->length));
    // `sent` stays at or below `length`, so this subtraction cannot wrap, whereas adding the
    // piece's size to `sent` could.
    if (piece->size() > st->length - st->sent) {
      co_return fail(ErrorKind::Invalid, fmt::format("the body is not {} bytes long", st->length));
    }
    st->sent += piece->size();
    // The last piece is held back until the source confirms its end. With a length of 10 and
    // pieces of 6 and 4, the 4 bytes go out only after one more call gives nothing; a further byte
    // fails the request with 6 sent.
    if (st->sent == st->length) {
      auto after = co_await st->source();
      if (!after) co_return std::unexpected(after.error());
      if (!after->empty()) co_return fail(ErrorKind::Invalid, fmt::format("the body is not {} bytes long", st->length));
    }
    co_return piece;
  };
}

using Page = ListingPage;

// A listing of everything goes by ListObjects with the last key of a page as the marker: some
// S3-compatible services fail to continue a truncated ListObjectsV2. A listing of one level needs
// V2's token, as its pages may end in a folder.
asio::awaitable<Result<Page>> list_page(const Bucket& b, std::string prefix, bool delimited, std::size_t max_keys,
                                        std::optional<std::string> token) {
  ObjectRequest r;
  // exchange names a refusal by the key, so the prefix is put there although the request addresses
  // the bucket.
  r.key = prefix;
  r.bucket = true;
  r.query = {{"prefix", prefix}, {"max-keys", std::to_string(max_keys)}};
  if (delimited) r.query.insert(r.query.end(), {{"list-type", "2"}, {"delimiter", "/"}});
  if (token) r.query.push_back({delimited ? "continuation-token" : "marker", *token});
  auto body = co_await b.exchange(std::move(r), LISTING_BODY_LIMIT);
  if (!body) co_return std::unexpected(body.error().context("list " + prefix));
  auto page = decode_s3_list_page(*body, delimited);
  if (!page) co_return std::unexpected(std::move(page.error()).context("list " + prefix));
  co_return std::move(*page);
}

// Fetches a full listing one page per call to next, starting with the first call. The token moves
// on only after a page has arrived, so a call after a failure asks for the same page again.
class BucketPages final : public ObjectPages {
 public:
  // S3 gives at most 1000 keys a page, and a size of 0 would ask for pages without keys, hence the
  // range 1 to 1000.
  BucketPages(std::shared_ptr<const Bucket> b, std::string prefix, std::size_t size)
      : b_(std::move(b)), prefix_(std::move(prefix)), size_(std::clamp<std::size_t>(size, 1, 1000)) {}

  asio::awaitable<Result<std::optional<std::vector<ObjectInfo>>>> next() override {
    if (done_) co_return std::optional<std::vector<ObjectInfo>>{};
    auto page = co_await list_page(*b_, prefix_, false, size_, token_);
    if (!page) co_return std::unexpected(page.error());
    token_ = page->next;
    // The last page has no token. It is still handed out below, and the following call reports the
    // end without sending a request.
    done_ = !token_;
    if (page->objects.empty()) co_return std::optional<std::vector<ObjectInfo>>{};
    co_return std::optional<std::vector<ObjectInfo>>(std::move(page->objects));
  }

 private:
  std::shared_ptr<const Bucket> b_;
  std::string prefix_;
  std::size_t size_;
  std::optional<std::string> token_;
  bool done_ = false;
};

// What the part tasks of one upload share with their writer.
struct UploadState {
  // Guards in_flight, etags and failed. It is held only for short blocks and never across a
  // co_await, where the coroutine could resume on another thread.
  std::mutex mu;
  // Raised by send_part before it spawns a task and lowered by upload_part once that part has
  // succeeded or failed.
  std::size_t in_flight = 0;
  // Keyed by part number because parts finish in any order, while the completion request must list
  // them in ascending order.
  std::map<int, std::string> etags;
  // The first failure. It is not cleared, so each later wait_parts on this upload returns it.
  std::optional<Error> failed;
  Doorbell changed;
};

// Waits until at most `n` parts are on their way. A recorded failure is returned first, even while
// other parts are still running.
asio::awaitable<Result<void>> wait_parts(std::shared_ptr<UploadState> st, std::size_t n) {
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->failed) co_return std::unexpected(*st->failed);
      if (st->in_flight <= n) co_return Result<void>{};
    }
    co_await st->changed.wait();
  }
}

// Takes its arguments by value, as it may run detached after the writer is gone. Unlike wait_parts
// it ignores `failed`, since a failed part is often what led here.
asio::awaitable<void> abort_upload(std::shared_ptr<const Bucket> b, std::shared_ptr<UploadState> st, std::string key,
                                   std::string upload_id) {
  // Parts still going out would otherwise be stored after the abort.
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->in_flight == 0) break;
    }
    co_await st->changed.wait();
  }
  ObjectRequest r;
  r.method = "DELETE";
  r.key = key;
  r.query = {{"uploadId", upload_id}};
  // The outcome goes nowhere: a failed send or a refusal is dropped, and callers see the abort as
  // done.
  auto answer = co_await b->send(std::move(r));
  if (answer) (void)co_await answer->read_all(ERROR_BODY_LIMIT);
}

// Cuts the written bytes into parts of MULTIPART_PART_BYTES and uploads them in detached tasks, at
// most max_in_flight_ at once. The upload ends once, through finish, abort, the first error or the
// destructor, and ended_ keeps a second abort from being sent. Calls must follow one another, as
// buffer_, next_part_ and ended_ have no lock.
class BucketWriter final : public MultipartWriter {
 public:
  BucketWriter(std::shared_ptr<const Bucket> b, asio::any_io_executor ex, std::string key, std::string upload_id,
               std::size_t max_in_flight)
      : b_(std::move(b)), ex_(std::move(ex)), key_(std::move(key)), upload_id_(std::move(upload_id)),
        max_in_flight_(std::max<std::size_t>(max_in_flight, 1)), st_(std::make_shared<UploadState>()) {}

  ~BucketWriter() override {
    // A destructor cannot await, so the abort is spawned with copies of what it needs. It only
    // happens if the executor keeps running.
    if (!ended_) asio::co_spawn(ex_, abort_upload(b_, st_, key_, upload_id_), asio::detached);
  }

  // Success means that the bytes are buffered or handed to a part task, not that they are stored.
  // A part's failure comes out of a later call that waits on the parts.
  asio::awaitable<Result<void>> write(std::string bytes) override {
    if (ended_) co_return fail(ErrorKind::Invalid, "write after the upload ended");
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // The buffer is never full here, so each round takes at least one byte. If it lacks 3 bytes
      // and 10 arrive, 3 complete the part, which is sent, and 7 start the next.
      const std::size_t take = std::min(rest.size(), MULTIPART_PART_BYTES - buffer_.size());
      buffer_.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (buffer_.size() == MULTIPART_PART_BYTES) {
        auto sent = co_await send_part();
        if (!sent) co_return fail_now(sent.error());
      }
    }
    co_return Result<void>{};
  }

  // Covers only parts already handed out; bytes still in buffer_ are not sent by this, even with
  // `n` 0. A failure ends the upload, as it does in write.
  asio::awaitable<Result<void>> wait_in_flight(std::size_t n) override {
    auto waited = co_await wait_parts(st_, n);
    if (!waited) co_return fail_now(waited.error());
    co_return waited;
  }

  asio::awaitable<Result<void>> finish() override {
    if (ended_) co_return fail(ErrorKind::Invalid, "finish after the upload ended");
    // A completion needs at least one part, so an upload with nothing written sends one empty
    // part. If the data ended exactly on a part boundary, the buffer is empty, next_part_ is above
    // 1 and no extra part is sent.
    if (!buffer_.empty() || next_part_ == 1) {
      auto sent = co_await send_part();
      if (!sent) co_return fail_now(sent.error());
    }
    // All parts must be in before the list is built, or their ETags would be absent from it.
    auto waited = co_await wait_parts(st_, 0);
    if (!waited) co_return fail_now(waited.error());
    std::string xml = "<CompleteMultipartUpload>";
    {
      std::lock_guard lock(st_->mu);
      for (const auto& [n, etag] : st_->etags) {
        xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", n, etag);
      }
    }
    xml += "</CompleteMultipartUpload>";
    ObjectRequest r;
    r.method = "POST";
    r.key = key_;
    r.query = {{"uploadId", upload_id_}};
    r.payload_hash = sha256_hex(xml);
    r.body = std::move(xml);
    auto done = co_await b_->exchange(std::move(r));
    if (!done) co_return fail_now(done.error().context("complete upload of " + key_));
    // Set only after the service has accepted the completion, so that a failed one still gets its
    // abort from fail_now.
    ended_ = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> abort() override {
    if (ended_) co_return Result<void>{};
    // Set before the wait, so that nothing else starts a second abort while this one waits for
    // parts in flight.
    ended_ = true;
    co_await abort_upload(b_, st_, key_, upload_id_);
    co_return Result<void>{};
  }

  std::string upload_id() const override { return upload_id_; }

 private:
  // Returns the error at once and leaves the abort to a detached task, which may have to wait for
  // other parts. Once ended_ is set it only wraps the error.
  std::unexpected<Error> fail_now(const Error& e) {
    if (!ended_) {
      ended_ = true;
      asio::co_spawn(ex_, abort_upload(b_, st_, key_, upload_id_), asio::detached);
    }
    return std::unexpected(e);
  }

  asio::awaitable<Result<void>> send_part() {
    // max_in_flight_ is at least 1, so this cannot wrap. With 4, it waits until 3 or fewer parts
    // are out, and the new one makes 4.
    auto room = co_await wait_parts(st_, max_in_flight_ - 1);
    if (!room) co_return room;
    const int number = next_part_++;
    {
      std::lock_guard lock(st_->mu);
      // Counted before the task is spawned; otherwise a finish right after this could see nothing
      // in flight and complete without the part.
      ++st_->in_flight;
    }
    // Leaves buffer_ definitely empty, where a plain move would leave its content unspecified.
    // write relies on this when it fills the next part.
    std::string part = std::exchange(buffer_, std::string());
    buffer_.reserve(MULTIPART_PART_BYTES);
    asio::co_spawn(ex_, upload_part(b_, st_, key_, upload_id_, number, std::move(part)), asio::detached);
    co_return Result<void>{};
  }

  // Static, so that the task needs no writer and can go on after it is destroyed. Its result goes
  // into the shared state.
  static asio::awaitable<void> upload_part(std::shared_ptr<const Bucket> b, std::shared_ptr<UploadState> st,
                                           std::string key, std::string upload_id, int number, std::string part) {
    ObjectRequest r;
    r.method = "PUT";
    r.key = key;
    r.query = {{"partNumber", std::to_string(number)}, {"uploadId", upload_id}};
    // Signs this marker in place of a content hash, so no digest is computed over the part.
    r.payload_hash = std::string(UNSIGNED_PAYLOAD);
    r.body = std::move(part);
    auto answer = co_await b->send_part(number, std::move(r));
    std::optional<Error> error;
    std::string etag;
    if (!answer) {
      error = answer.error();
    } else if (answer->status != 200) {
      error = co_await refusal(*answer, key);
    } else {
      etag = answer->header("ETag").value_or("");
      (void)co_await answer->read_all(ERROR_BODY_LIMIT);
    }
    {
      std::lock_guard lock(st->mu);
      // The count and the result change under one lock, so a waiter that sees the count fall also
      // sees the ETag or the failure.
      --st->in_flight;
      if (error && !st->failed) st->failed = error->context(fmt::format("upload part {} of {}", number, key));
      if (!error) st->etags[number] = etag;
    }
    // Success and failure both come here. A part that ended without ringing could leave finish or
    // abort_upload waiting.
    st->changed.ring();
  }

  std::shared_ptr<const Bucket> b_;
  asio::any_io_executor ex_;
  std::string key_;
  std::string upload_id_;
  std::size_t max_in_flight_;
  std::shared_ptr<UploadState> st_;
  std::string buffer_;
  // S3 numbers parts from 1, and finish reads the value 1 as "no part sent yet".
  int next_part_ = 1;
  bool ended_ = false;
};

// Keeps nothing between calls but the Bucket. The writers and page readers it hands out hold that
// themselves, so they may outlive the store.
class S3Store final : public ObjectStore {
 public:
  explicit S3Store(std::shared_ptr<const Bucket> b) : b_(std::move(b)) {}

  asio::awaitable<Result<ObjectInfo>> head(std::string key) override {
    ObjectRequest req{"HEAD", key};  // named: g++ 12 destroys temporaries in co_await twice
    auto r = co_await b_->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    // The answer to a HEAD has no body to quote, so the text is written here in the form other
    // refusals have.
    if (r->status == 404) co_return fail(ErrorKind::NotFound, fmt::format("404: NoSuchKey: {}", key));
    if (r->status != 200) co_return std::unexpected(co_await refusal(*r, key));
    ObjectInfo o;
    o.key = key;
    o.size = std::strtoull(r->header("Content-Length").value_or("0").c_str(), nullptr, 10);
    o.modified = parse_utc_time(r->header("Last-Modified").value_or(""), "%a, %d %b %Y %H:%M:%S");
    o.etag = r->header("ETag").value_or("");
    co_return o;
  }

  asio::awaitable<Result<std::unique_ptr<ChunkStream>>> get(std::string key, std::optional<GetRange> range) override {
    ObjectRequest req{"GET", key};
    // An open end is sent as a last byte far beyond any object, which the service cuts to the real
    // end. One below the maximum, the length of such an inclusive range still fits 64 bits.
    if (range) req.range = ByteRange{range->first, range->last.value_or(UINT64_MAX - 1)};
    auto r = co_await b_->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    // A 200 starts at byte 0, so passing it on would give the caller the wrong bytes for any other
    // start.
    if (range && r->status == 200) {
      co_return fail(ErrorKind::Invalid, fmt::format("get {}: the service answered a ranged get with the whole object", key));
    }
    if (r->status != 200 && r->status != 206) co_return std::unexpected(co_await refusal(*r, key));
    std::optional<std::uint64_t> limit;
    if (range) {
      const auto got = content_range(r->header("Content-Range").value_or(""));
      if (!got || (*got)[0] != range->first) {
        co_return fail(ErrorKind::Invalid, fmt::format("get {}: the answer holds other bytes than were asked for", key));
      }
      // Asked for bytes 10 to 99 of a 50-byte object, this gives min(99, 49) - 10 + 1 = 40. It
      // uses the object's size, not the last byte the answer claims.
      limit = std::min(range->last.value_or(UINT64_MAX - 1), (*got)[2] - 1) - range->first + 1;
    }
    co_return std::make_unique<ResponseChunks>(std::move(*r), limit);
  }

  asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    ObjectRequest r{"PUT", key};
    // The body is in memory, so its real hash can be signed. Hash and checksum must both be taken
    // before `bytes` is moved into the request.
    r.payload_hash = sha256_hex(bytes);
    if (b_->profile.checksum) r.extra_headers.push_back({"x-amz-checksum-sha256", sha256_base64(bytes)});
    r.body = std::move(bytes);
    auto done = co_await b_->exchange(std::move(r));
    if (!done) co_return std::unexpected(done.error().context("put " + key));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> put_stream(std::string key, http::BodySource source, std::uint64_t length) override {
    ObjectRequest r{"PUT", key};
    // A content hash would have to go out ahead of a body that has not been read yet, so the
    // payload is left unsigned and exact_length checks its size.
    r.payload_hash = std::string(UNSIGNED_PAYLOAD);
    r.source = exact_length(std::move(source), length);
    r.source_length = length;
    auto done = co_await b_->exchange(std::move(r));
    if (!done) co_return std::unexpected(done.error().context("put " + key));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::unique_ptr<MultipartWriter>>> start_multipart(std::string key,
                                                                            std::size_t max_in_flight) override {
    ObjectRequest r{"POST", key};
    r.query = {{"uploads", ""}};
    auto body = co_await b_->exchange(std::move(r));
    if (!body) co_return std::unexpected(body.error().context("start upload of " + key));
    std::string id = decode_upload_id(*body);
    if (id.empty()) co_return fail(ErrorKind::Invalid, "start upload of " + key + ": no upload id in the reply");
    // The writer's part tasks and aborts run on the executor of the coroutine that started the
    // upload.
    auto ex = co_await asio::this_coro::executor;
    co_return std::make_unique<BucketWriter>(b_, ex, std::move(key), std::move(id), max_in_flight);
  }

  asio::awaitable<Result<Listing>> list(std::string prefix) override {
    Listing out;
    std::optional<std::string> token;
    // Gathers all pages before answering; an error on a later page discards the earlier ones.
    do {
      auto page = co_await list_page(*b_, prefix, true, 1000, token);
      if (!page) co_return std::unexpected(page.error());
      out.folders.insert(out.folders.end(), page->folders.begin(), page->folders.end());
      out.objects.insert(out.objects.end(), page->objects.begin(), page->objects.end());
      token = page->next;
    } while (token);
    co_return out;
  }

  std::unique_ptr<ObjectPages> list_all(std::string prefix, std::size_t page_size) override {
    return std::make_unique<BucketPages>(b_, std::move(prefix), page_size);
  }

  asio::awaitable<Result<void>> copy(std::string from, std::string to) override {
    // The size decides how to copy, and a missing source fails here as NotFound before anything is
    // sent for the target.
    auto src = co_await head(from);
    if (!src) co_return std::unexpected(src.error());
    // Slashes stay and other special bytes are escaped: key "a b/c" in bucket "x" becomes
    // "/x/a%20b/c".
    const std::string source = "/" + b_->profile.bucket + "/" + uri_encode(from, true);
    if (src->size > COPY_OBJECT_LIMIT) co_return co_await copy_by_parts(source, to, src->size);
    ObjectRequest r{"PUT", to};
    r.extra_headers.push_back({"x-amz-copy-source", source});
    auto done = co_await b_->exchange(std::move(r));
    if (!done) co_return std::unexpected(done.error().context("copy " + from));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
    return rename_by_copy(*this, std::move(from), std::move(to));
  }

  asio::awaitable<Result<void>> remove(std::string key) override {
    ObjectRequest req{"DELETE", key};
    auto r = co_await b_->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    // A key that is already gone counts as removed, so a repeated remove succeeds.
    if (r->status == 404 || (r->status >= 200 && r->status <= 299)) {
      (void)co_await r->read_all(ERROR_BODY_LIMIT);
      co_return Result<void>{};
    }
    co_return std::unexpected(co_await refusal(*r, key));
  }

  // Needs no writer, just the key and id. Unlike BucketWriter::abort it reports a refusal, and it
  // does not wait for parts still being sent.
  asio::awaitable<Result<void>> abort_multipart(std::string key, std::string upload_id) override {
    ObjectRequest req{"DELETE", key};
    req.query = {{"uploadId", std::move(upload_id)}};
    auto r = co_await b_->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    // 404 is NoSuchUpload: it ended already.
    if (r->status == 404 || (r->status >= 200 && r->status <= 299)) {
      (void)co_await r->read_all(ERROR_BODY_LIMIT);
      co_return Result<void>{};
    }
    co_return std::unexpected(co_await refusal(*r, "abort upload of " + key));
  }

 private:
  // UploadPartCopy in ranges of at most the single-copy limit, one at a time.
  asio::awaitable<Result<void>> copy_by_parts(std::string source, std::string to, std::uint64_t size) {
    ObjectRequest start{"POST", to};
    start.query = {{"uploads", ""}};
    auto body = co_await b_->exchange(std::move(start));
    if (!body) co_return std::unexpected(body.error().context("copy to " + to));
    const std::string id = decode_upload_id(*body);
    if (id.empty()) co_return fail(ErrorKind::Invalid, "copy to " + to + ": no upload id in the reply");
    std::string xml = "<CompleteMultipartUpload>";
    int number = 1;
    for (std::uint64_t at = 0; at < size; at += COPY_OBJECT_LIMIT, ++number) {
      // The range is inclusive. A 12 GiB source gives three parts, which end at 5 GiB - 1, 10 GiB
      // - 1 and 12 GiB - 1.
      const std::uint64_t last = std::min(size, at + COPY_OBJECT_LIMIT) - 1;
      ObjectRequest part{"PUT", to};
      part.query = {{"partNumber", std::to_string(number)}, {"uploadId", id}};
      part.extra_headers = {{"x-amz-copy-source", source},
                            {"x-amz-copy-source-range", fmt::format("bytes={}-{}", at, last)}};
      auto reply = co_await b_->exchange(std::move(part));
      if (!reply) {
        // Parts are copied one after another, so none is running now. A fresh state has a count of
        // 0, and abort_upload sends its DELETE without waiting.
        auto st = std::make_shared<UploadState>();
        co_await abort_upload(b_, st, to, id);
        co_return std::unexpected(reply.error().context("copy to " + to));
      }
      // A copied part has its ETag in the reply's XML, whereas an uploaded part has it in a
      // header.
      xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number,
                         decode_copy_part_etag(*reply));
    }
    xml += "</CompleteMultipartUpload>";
    ObjectRequest done{"POST", to};
    done.query = {{"uploadId", id}};
    done.payload_hash = sha256_hex(xml);
    done.body = std::move(xml);
    auto completed = co_await b_->exchange(std::move(done));
    if (!completed) co_return std::unexpected(completed.error().context("copy to " + to));
    co_return Result<void>{};
  }

  std::shared_ptr<const Bucket> b_;
};

}  // namespace

std::unique_ptr<ObjectStore> open_s3_store(Profile profile, http::StreamClient client, std::string secret_key) {
  return std::make_unique<S3Store>(
      std::make_shared<const Bucket>(Bucket{std::move(profile), std::move(client), std::move(secret_key)}));
}

std::unique_ptr<ObjectStore> open_s3_store(Profile profile, std::vector<http::StreamClient> lanes,
                                           std::string secret_key) {
  if (lanes.empty()) return nullptr;
  // Copied before `lanes` is moved into the Bucket, so the first lane serves both as `client` and
  // as lane 0 for parts.
  http::StreamClient first = lanes.front();
  return std::make_unique<S3Store>(std::make_shared<const Bucket>(
      Bucket{std::move(profile), std::move(first), std::move(secret_key), std::move(lanes)}));
}

}  // namespace quarn::s3
