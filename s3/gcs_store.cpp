/*
 * Keeps objects in one Google Cloud Storage bucket over its JSON API. open_gcs_store parses the
 * credentials and builds one immutable Bucket, which the store, its page readers and its upload
 * writers share by shared_ptr, so a reader or writer can outlive the store. Requests go through
 * Bucket::send, which adds the token; exchange builds on it for calls whose short answer is read
 * whole, while downloads, resumable uploads and deletes look at the status themselves. Answers are
 * decoded by the gcs_replies functions, and errors gain the operation and key as context on the
 * way up.
 */
#include "s3/gcs_store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/http.hpp"
#include "s3/detail/response_body.hpp"
#include "s3/endpoint.hpp"
#include "s3/gcs_auth.hpp"
#include "s3/gcs_replies.hpp"
#include "s3/sigv4.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

// Also the default limit for ordinary answers in exchange, which are short JSON texts; listing
// pages, with up to 1000 objects each, get the larger limit below.
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
constexpr std::size_t LISTING_BODY_LIMIT = 16 * 1024 * 1024;
// Bounds the loop in copy(), so a service that keeps handing out tokens cannot hold it forever.
constexpr int REWRITE_CALLS = 10000;

// Takes the response by reference, so it must stay alive until this is awaited to the end. If the
// body cannot be read, the error falls back to the status and what.
asio::awaitable<Error> refusal(http::StreamResponse& r, std::string what) {
  auto body = co_await r.read_all(ERROR_BODY_LIMIT);
  co_return decode_gcs_refusal(r.status, body ? *body : std::string(), what);
}

// Scheme, host and port: the text up to the first slash after "://". Text without "://" comes back
// whole, as does an address with no path.
std::string origin_of(std::string_view url) {
  const std::size_t host = url.find("://");
  const std::size_t path = host == std::string_view::npos ? std::string_view::npos : url.find('/', host + 3);
  return std::string(url.substr(0, path));
}

struct Bucket {
  GcsConfig config;
  std::shared_ptr<GcsCredentials> credentials;  // none: requests go without a token
  http::StreamClient client;

  // Carries no query, because get() appends "?alt=media" to it and copy() a further path.
  std::string object_url(const std::string& key) const {
    return fmt::format("{}/b/{}/o/{}", config.endpoints.storage, uri_encode(config.bucket, false), uri_encode(key, false));
  }
  std::string objects_url() const { return fmt::format("{}/b/{}/o", config.endpoints.storage, uri_encode(config.bucket, false)); }
  std::string upload_url() const {
    return fmt::format("{}/b/{}/o", config.endpoints.storage_upload, uri_encode(config.bucket, false));
  }

  // Gives back the answer whatever its status; an error here means that no token or no answer was
  // had. The token is asked for on each request, so an upload that outlasts one token goes on with
  // the next.
  asio::awaitable<Result<http::StreamResponse>> send(http::StreamRequest r, std::string what) const {
    if (credentials) {
      auto token = co_await credentials->access_token(client);
      if (!token) co_return std::unexpected(token.error());
      r.headers.push_back({"Authorization", "Bearer " + *token});
    }
    // An empty body still says its length: uploads and rewrites are POSTs.
    if (!r.body && !r.source && (r.method == "POST" || r.method == "PUT")) r.body = std::string();
    auto answer = co_await client.send(std::move(r));
    if (!answer) co_return std::unexpected(answer.error().context("request " + what));
    co_return answer;
  }

  // For calls where any 2xx is success and the body is wanted whole. Other statuses become an
  // error through refusal, so callers that must tell statuses apart use send instead.
  asio::awaitable<Result<std::string>> exchange(http::StreamRequest r, std::string what,
                                                std::size_t limit = ERROR_BODY_LIMIT) const {
    auto answer = co_await send(std::move(r), what);
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) co_return std::unexpected(co_await refusal(*answer, what));
    co_return co_await answer->read_all(limit);
  }
};

// Pairs with an empty value are left out, which lets callers pass an unset delimiter, page token
// or rewrite token as "". The separator depends on what was written so far: prefix "", maxResults
// "5", pageToken "x" gives "?maxResults=5&pageToken=x".
std::string query(std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (value.empty()) continue;
    out += fmt::format("{}{}={}", out.empty() ? "?" : "&", name, uri_encode(value, false));
  }
  return out;
}

// With delimited set, keys that have a further "/" after the prefix are folded into page.folders;
// without it every key below the prefix comes as an object. Holds the bucket by reference, so the
// caller keeps it alive while awaiting.
asio::awaitable<Result<ListingPage>> list_page(const Bucket& b, std::string prefix, bool delimited, std::size_t max,
                                               std::optional<std::string> token) {
  http::StreamRequest r;
  r.url = b.objects_url() + query({{"prefix", prefix},
                                   {"delimiter", delimited ? "/" : ""},
                                   {"maxResults", std::to_string(max)},
                                   {"pageToken", token.value_or("")}});
  auto body = co_await b.exchange(std::move(r), prefix, LISTING_BODY_LIMIT);
  if (!body) co_return std::unexpected(body.error().context("list " + prefix));
  auto page = decode_gcs_list_page(*body);
  if (!page) co_return std::unexpected(page.error().context("list " + prefix));
  co_return page;
}

// Walks a flat listing page by page, holding only the token between calls. The page size is
// clamped to 1..1000, so 0 asks for 1 and 5000 for 1000.
class BucketPages final : public ObjectPages {
 public:
  BucketPages(std::shared_ptr<const Bucket> b, std::string prefix, std::size_t size)
      : b_(std::move(b)), prefix_(std::move(prefix)), size_(std::clamp<std::size_t>(size, 1, 1000)) {}

  asio::awaitable<Result<std::optional<std::vector<ObjectInfo>>>> next() override {
    // GCS may answer with no objects and still give a token, so empty pages are passed over rather
    // than returned. After an error token_ is unchanged and a repeated call asks for the same
    // page; after the last page the result stays an empty optional.
    while (!done_) {
      auto page = co_await list_page(*b_, prefix_, false, size_, token_);
      if (!page) co_return std::unexpected(page.error());
      token_ = page->next;
      done_ = !token_;
      if (!page->objects.empty()) co_return std::optional<std::vector<ObjectInfo>>(std::move(page->objects));
    }
    co_return std::optional<std::vector<ObjectInfo>>{};
  }

 private:
  std::shared_ptr<const Bucket> b_;
  std::string prefix_;
  std::size_t size_;
  std::optional<std::string> token_;
  bool done_ = false;
};

// Takes its arguments by value because it is also spawned detached, where it can run on after the
// writer is gone. Best effort: the outcome is not reported.
asio::awaitable<void> cancel_session(std::shared_ptr<const Bucket> b, std::string session) {
  http::StreamRequest r;
  r.method = "DELETE";
  r.url = std::move(session);
  auto answer = co_await b->send(std::move(r), "cancel upload");
  if (answer) (void)co_await answer->read_all(ERROR_BODY_LIMIT);
}

// One resumable session: chunks go one after another, each a multiple of 256 KiB but the last,
// which carries the total. The last full part is held back until more bytes or finish() show
// whether it ends the object.
class SessionWriter final : public MultipartWriter {
 public:
  SessionWriter(std::shared_ptr<const Bucket> b, asio::any_io_executor ex, std::string key, std::string session)
      : b_(std::move(b)), ex_(std::move(ex)), key_(std::move(key)), session_(std::move(session)) {}

  ~SessionWriter() override {
    // A destructor cannot await, so the session is cancelled in the background on the executor
    // kept from start_multipart. Only a writer that was neither finished, aborted nor failed gets
    // here with ended_ false.
    if (!ended_) asio::co_spawn(ex_, cancel_session(b_, session_), asio::detached);
  }

  asio::awaitable<Result<void>> write(std::string bytes) override {
    if (ended_) co_return fail(ErrorKind::Invalid, "write after the upload ended");
    buffer_ += bytes;
    // Strictly greater, so a full part stays behind until it is known whether it is the last. With
    // a part size of P, writing P bytes sends nothing, P + 1 sends P and keeps 1, and 2P sends P
    // and keeps P.
    while (buffer_.size() > MULTIPART_PART_BYTES) {
      auto sent = co_await send_chunk(MULTIPART_PART_BYTES, false);
      if (!sent) co_return fail_now(sent.error());
    }
    co_return Result<void>{};
  }

  // write() awaits each chunk's answer before it returns, so nothing is left in flight to wait
  // for.
  asio::awaitable<Result<void>> wait_in_flight(std::size_t) override { co_return Result<void>{}; }

  asio::awaitable<Result<void>> finish() override {
    if (ended_) co_return fail(ErrorKind::Invalid, "finish after the upload ended");
    // The buffer is empty here only if no bytes were ever written, since write() keeps at least
    // one back. ended_ is set after the service accepts the chunk; on failure fail_now sets it and
    // cancels the session.
    auto sent = co_await send_chunk(buffer_.size(), true);
    if (!sent) co_return fail_now(sent.error());
    ended_ = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> abort() override {
    if (ended_) co_return Result<void>{};
    // Set before awaiting, so a destructor that runs while the cancel is under way does not start
    // a second one.
    ended_ = true;
    co_await cancel_session(b_, session_);
    co_return Result<void>{};
  }

 private:
  // Ends the writer and returns the error at once, with the cancel running in the background.
  // Later write() and finish() calls are refused, and abort() has nothing left to do.
  std::unexpected<Error> fail_now(const Error& e) {
    if (!ended_) {
      ended_ = true;
      asio::co_spawn(ex_, cancel_session(b_, session_), asio::detached);
    }
    return std::unexpected(e);
  }

  // Sends the first n buffered bytes at offset_. The buffer and offset move on only after the
  // expected answer, so calls must not overlap: a second one would send the same range again.
  asio::awaitable<Result<void>> send_chunk(std::size_t n, bool last) {
    http::StreamRequest r;
    r.method = "PUT";
    r.url = session_;
    const std::uint64_t total = offset_ + n;
    if (n == 0) {
      r.headers.push_back({"Content-Range", fmt::format("bytes */{}", total)});
    } else {
      r.headers.push_back({"Content-Range", last ? fmt::format("bytes {}-{}/{}", offset_, total - 1, total)
                                                 : fmt::format("bytes {}-{}/*", offset_, total - 1)});
    }
    r.body = buffer_.substr(0, n);
    auto answer = co_await b_->send(std::move(r), key_);
    if (!answer) co_return std::unexpected(answer.error().context("upload " + key_));
    // The service answers 308 while it expects more and 200 or 201 once the object is complete. A
    // success status in the middle is therefore an error, as is a 308 to the last chunk.
    const bool expected = last ? (answer->status == 200 || answer->status == 201) : answer->status == 308;
    if (!expected) co_return std::unexpected((co_await refusal(*answer, key_)).context("upload " + key_));
    (void)co_await answer->read_all(ERROR_BODY_LIMIT);
    buffer_.erase(0, n);
    offset_ = total;
    co_return Result<void>{};
  }

  std::shared_ptr<const Bucket> b_;
  asio::any_io_executor ex_;
  std::string key_;
  std::string session_;
  std::string buffer_;
  std::uint64_t offset_ = 0;
  bool ended_ = false;
};

class GcsStore final : public ObjectStore {
 public:
  explicit GcsStore(std::shared_ptr<const Bucket> b) : b_(std::move(b)) {}

  asio::awaitable<Result<ObjectInfo>> head(std::string key) override {
    http::StreamRequest r;
    r.url = b_->object_url(key);
    auto body = co_await b_->exchange(std::move(r), key);
    if (!body) co_return std::unexpected(body.error());
    auto info = decode_gcs_object(*body);
    if (!info) co_return std::unexpected(info.error().context("head " + key));
    co_return std::move(*info);
  }

  asio::awaitable<Result<std::unique_ptr<ChunkStream>>> get(std::string key, std::optional<GetRange> range) override {
    http::StreamRequest req;
    req.url = b_->object_url(key) + "?alt=media";
    if (range) {
      req.headers.push_back({"Range", range->last ? fmt::format("bytes={}-{}", range->first, *range->last)
                                                  : fmt::format("bytes={}-", range->first)});
    }
    auto r = co_await b_->send(std::move(req), key);
    if (!r) co_return std::unexpected(r.error());
    // A 200 means the Range header was not honoured: the body would start at byte 0 instead of
    // range->first, and the caller would take the wrong bytes for the right ones.
    if (range && r->status == 200) {
      co_return fail(ErrorKind::Invalid, fmt::format("get {}: the service answered a ranged get with the whole object", key));
    }
    if (r->status != 200 && r->status != 206) co_return std::unexpected(co_await refusal(*r, key));
    // Stays unset for a whole-object get. For a ranged one the Content-Range header must be
    // accepted against the request first; a missing header is checked as empty text.
    std::optional<std::uint64_t> limit;
    if (range) {
      limit = range_answer_length(r->header("Content-Range").value_or(""), *range);
      if (!limit)
        co_return fail(ErrorKind::Invalid, fmt::format("get {}: the answer holds other bytes than were asked for", key));
    }
    co_return std::make_unique<ResponseChunks>(std::move(*r), limit);
  }

  asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    http::StreamRequest r;
    r.method = "POST";
    r.url = b_->upload_url() + query({{"uploadType", "media"}, {"name", key}});
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.body = std::move(bytes);
    auto done = co_await b_->exchange(std::move(r), key);
    if (!done) co_return std::unexpected(done.error().context("put " + key));
    co_return Result<void>{};
  }

  // The length must be known before the first byte goes out, unlike start_multipart, where the
  // total is told only with the last chunk. The source is wrapped with the same length that the
  // request declares.
  asio::awaitable<Result<void>> put_stream(std::string key, http::BodySource source, std::uint64_t length) override {
    http::StreamRequest r;
    r.method = "POST";
    r.url = b_->upload_url() + query({{"uploadType", "media"}, {"name", key}});
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.source = exact_length(std::move(source), length);
    r.source_length = length;
    auto done = co_await b_->exchange(std::move(r), key);
    if (!done) co_return std::unexpected(done.error().context("put " + key));
    co_return Result<void>{};
  }

  // The size argument is not used: SessionWriter cuts parts of MULTIPART_PART_BYTES whatever the
  // caller asks for.
  asio::awaitable<Result<std::unique_ptr<MultipartWriter>>> start_multipart(std::string key, std::size_t) override {
    http::StreamRequest r;
    r.method = "POST";
    r.url = b_->upload_url() + query({{"uploadType", "resumable"}, {"name", key}});
    auto answer = co_await b_->send(std::move(r), key);
    if (!answer) co_return std::unexpected(answer.error().context("start upload of " + key));
    if (answer->status != 200) co_return std::unexpected((co_await refusal(*answer, key)).context("start upload of " + key));
    std::string session = answer->header("Location").value_or("");
    (void)co_await answer->read_all(ERROR_BODY_LIMIT);
    // The session address gets the token with every chunk: it must be the upload service's own.
    if (session.empty() || origin_of(session) != origin_of(b_->config.endpoints.storage_upload))
      co_return fail(ErrorKind::Invalid, "start upload of " + key + ": the reply gives no session address of the service");
    // Kept by the writer so that it can spawn a cancel from places that cannot await.
    auto ex = co_await asio::this_coro::executor;
    co_return std::make_unique<SessionWriter>(b_, ex, std::move(key), std::move(session));
  }

  asio::awaitable<Result<Listing>> list(std::string prefix) override {
    Listing out;
    std::optional<std::string> token;
    // Runs at least once, with no token for the first page. An error on a later page drops what
    // was gathered, so a partial listing is not returned as a whole one.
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

  // The service may copy a large object in steps, each answer giving the token for the next call.
  // If the answers are token A and then done, there are two calls: the first without rewriteToken,
  // the second with A.
  asio::awaitable<Result<void>> copy(std::string from, std::string to) override {
    std::string token;
    for (int call = 0; call < REWRITE_CALLS; ++call) {
      http::StreamRequest r;
      r.method = "POST";
      r.url = fmt::format("{}/rewriteTo/b/{}/o/{}", b_->object_url(from), uri_encode(b_->config.bucket, false),
                          uri_encode(to, false)) +
              query({{"rewriteToken", token}});
      auto body = co_await b_->exchange(std::move(r), from);
      if (!body) co_return std::unexpected(body.error().context("copy " + from));
      auto step = decode_gcs_rewrite(*body);
      if (!step) co_return std::unexpected(step.error().context("copy " + from));
      if (!*step) co_return Result<void>{};
      token = std::move(**step);
    }
    co_return fail(ErrorKind::Timeout, "copy " + from + ": the rewrite did not end");
  }

  asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
    // Passes on the awaitable of rename_by_copy, which works through this store by reference, so
    // the store must live until it ends.
    return rename_by_copy(*this, std::move(from), std::move(to));
  }

  asio::awaitable<Result<void>> remove(std::string key) override {
    http::StreamRequest req;
    req.method = "DELETE";
    req.url = b_->object_url(key);
    auto r = co_await b_->send(std::move(req), key);
    if (!r) co_return std::unexpected(r.error());
    // A 404 counts as success, so removing a key that is already gone is no error. This is why
    // send is used here and not exchange, which would turn it into one.
    if (r->status == 404 || (r->status >= 200 && r->status <= 299)) {
      (void)co_await r->read_all(ERROR_BODY_LIMIT);
      co_return Result<void>{};
    }
    co_return std::unexpected(co_await refusal(*r, key));
  }

 private:
  std::shared_ptr<const Bucket> b_;
};

}  // namespace

Result<std::string> gcs_bucket_from_url(std::string_view url) {
  std::string_view rest = url;
  if (!rest.starts_with("gs://")) return fail(ErrorKind::Invalid, fmt::format("bad GCS URL: {}", url));
  rest.remove_prefix(5);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@: ") != std::string_view::npos)
    return fail(ErrorKind::Invalid, fmt::format("bad GCS URL: {}", url));
  return std::string(rest);
}

// Sends no request: a missing bucket name or an unreadable key is reported here, but a wrong
// bucket or refused account shows only on first use. Without key text, requests go out with no
// Authorization header.
Result<std::unique_ptr<ObjectStore>> open_gcs_store(GcsConfig config, http::StreamClient client) {
  if (config.bucket.empty()) return fail(ErrorKind::Invalid, "set the GCS bucket");
  std::shared_ptr<GcsCredentials> credentials;
  if (!config.key_json.empty()) {
    auto read = GcsCredentials::from_key_file(config.key_json);
    if (!read) return std::unexpected(read.error());
    credentials = std::move(*read);
    config.key_json.clear();  // the parsed key is all that is kept
  }
  return std::unique_ptr<ObjectStore>(std::make_unique<GcsStore>(
      std::make_shared<const Bucket>(Bucket{std::move(config), std::move(credentials), std::move(client)})));
}

}  // namespace quarn::s3
