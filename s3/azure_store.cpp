/*
 * Keeps objects in an Azure Blob container over its REST interface. Operations fill in a
 * BlobRequest; Container::send turns it into a URL, signs it with the account key and sends it,
 * and exchange also reads the body and turns a non-2xx status into an error. Large uploads go
 * through BlockWriter, which sends blocks in detached tasks and commits their ids in one last
 * request. The store, its page readers and its writers share one constant Container, so it lives
 * as long as the last of them. open_azure_store checks the settings and makes no request.
 */
#include "s3/azure_store.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/async/doorbell.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/http.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "s3/detail/response_body.hpp"
#include "s3/endpoint.hpp"
#include "s3/sigv4.hpp"
#include "s3/store_replies.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

namespace {

// Sent as x-ms-version and so part of the signed text.
constexpr std::string_view API_VERSION = "2021-12-02";
constexpr std::string_view EMULATOR_VARIABLE = "QUARN_AZURE_EMULATOR_URL";
constexpr std::string_view EMULATOR_ORIGIN = "http://127.0.0.1:10000";
constexpr std::string_view EMULATOR_ACCOUNT = "devstoreaccount1";
// The emulator's published development key: it opens nothing but a local emulator.
constexpr std::string_view EMULATOR_KEY =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
// A listing page may hold 5000 entries, so its bound is far above the one for errors and short
// answers.
constexpr std::size_t LISTING_BODY_LIMIT = 16 * 1024 * 1024;
constexpr int COPY_POLLS = 600;  // a pending copy is asked after every 500 ms, for five minutes

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative value, which a plain char above 127 can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string http_date(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  // The header needs English day and month names, which %a and %b give in the default C locale.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::chrono::system_clock::time_point parse_http_date(const std::string& text) {
  return parse_utc_time(text, "%a, %d %b %Y %H:%M:%S");
}

// Names are compared without regard to case; the first match wins, and an absent header gives
// none.
std::optional<std::string> header_of(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (lower(h.name) == lower(name)) return h.value;
  return std::nullopt;
}

// The service's error code and message: from the body when it has one, else the header HEAD
// answers carry.
Error refusal_from(const http::StreamResponse& r, const std::string& body, std::string_view what) {
  pugi::xml_document doc;
  // The header's code is the starting value and stays when the body is empty, is not XML or has no
  // Error element.
  std::string code = r.header("x-ms-error-code").value_or("");
  std::string message;
  if (doc.load_buffer(body.data(), body.size())) {
    const pugi::xml_node e = doc.child("Error");
    if (e) {
      code = e.child_value("Code");
      message = e.child_value("Message");
      // The service's message runs on with a request id and a time on later lines.
      message = message.substr(0, message.find('\n'));
    }
  }
  // The text grows with what is known: "404: a.txt", then "404: BlobNotFound: a.txt", then the
  // service's own message in place of the name.
  if (code.empty()) return Error(s3_status_kind(r.status), fmt::format("{}: {}", r.status, what));
  if (message.empty()) return Error(s3_status_kind(r.status), fmt::format("{}: {}: {}", r.status, code, what));
  return Error(s3_status_kind(r.status), fmt::format("{}: {}: {}", r.status, code, message));
}

asio::awaitable<Error> refusal(http::StreamResponse& r, std::string what) {
  // If the body cannot be read, the status and header still make the error; the read failure
  // itself is not reported.
  auto body = co_await r.read_all(ERROR_BODY_LIMIT);
  co_return refusal_from(r, body ? *body : std::string(), what);
}

// The text Shared Key signs for one request: the verb, the standard headers in their order, the
// x-ms-* headers sorted, then the account and the target's path with its query names lowered and
// sorted, the values decoded.
std::string azure_string_to_sign(std::string_view method, std::string_view account, std::string_view target,
                                 const std::vector<http::Header>& headers, std::optional<std::uint64_t> length) {
  // A header that is not sent signs as an empty line. The line must stay, because the service
  // knows these values by position.
  const auto h = [&](std::string_view name) { return header_of(headers, name).value_or(""); };
  // Twelve lines: the verb and eleven headers. A length of 0 is written as nothing, not "0". The
  // Date line stays empty for requests from send, which puts the time in x-ms-date.
  std::string out = fmt::format("{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n", method, h("Content-Encoding"),
                                h("Content-Language"), length && *length > 0 ? std::to_string(*length) : "",
                                h("Content-MD5"), h("Content-Type"), h("Date"), h("If-Modified-Since"),
                                h("If-Match"), h("If-None-Match"), h("If-Unmodified-Since"), h("Range"));
  // The map gives the sorted order, and lowered names make it independent of how a caller spelled
  // them. If a name comes twice, the later value stands.
  std::map<std::string, std::string> ms;
  for (const auto& x : headers) {
    const std::string name = lower(x.name);
    if (name.starts_with("x-ms-")) ms[name] = std::string(trim_white_space(x.value));
  }
  for (const auto& [name, value] : ms) out += name + ":" + value + "\n";
  const std::size_t q = target.find('?');
  // The path is signed as it is sent, still encoded. With the emulator the account appears twice,
  // because its path already starts with it: "/devstoreaccount1/devstoreaccount1/name".
  out += fmt::format("/{}{}", account, target.substr(0, q));
  if (q != std::string_view::npos) {
    // For "?restype=container&comp=list" this adds "comp:list" and then "restype:container", each
    // on a new line. Values of a repeated name are sorted and joined with commas.
    std::map<std::string, std::vector<std::string>> params;
    for (auto& [name, value] : http::form_decode(target.substr(q + 1))) params[lower(name)].push_back(value);
    for (auto& [name, values] : params) {
      std::sort(values.begin(), values.end());
      out += "\n" + name + ":";
      for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    }
  }
  return out;
}

struct Query {
  std::string name, value;
};

struct BlobRequest {
  std::string method = "GET";
  std::string key;  // empty: the container itself
  std::vector<Query> query;
  std::vector<http::Header> headers;  // x-ms-* and Range, signed
  std::optional<std::string> body;
  // Streamed content, used instead of body. Its length has to be in source_length, because it is
  // signed before the first byte is read.
  http::BodySource source;
  std::optional<std::uint64_t> source_length;
};

struct Container {
  AzureConfig config;
  // The decoded bytes of the account key; config.key still holds the base64 text.
  std::vector<std::uint8_t> key;
  http::UrlParts base;  // the endpoint, its target the service's path prefix without a trailing "/"
  http::StreamClient client;

  std::string path_of(const std::string& key_name) const {
    // base.target has no trailing "/", so this gives exactly one between prefix and container. An
    // empty name gives the path of the container itself.
    std::string path = base.target + "/" + config.container;
    if (!key_name.empty()) path += "/" + uri_encode(key_name, true);
    return path;
  }

  std::string authority() const {
    const bool v6 = base.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", base.scheme, v6 ? "[" : "", base.host, v6 ? "]" : "", base.port);
  }

  std::string url_of(const std::string& key_name) const { return authority() + path_of(key_name); }

  std::string sign(const std::string& text) const {
    // The buffer fits the largest digest OpenSSL has; len says how much was written, 32 bytes for
    // SHA-256.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
           text.size(), mac, &len);
    return base64_encode({mac, len});
  }

  // Signs and sends one request. An error means that no answer came; a refusal by the service is a
  // normal answer here, so callers must check the status.
  asio::awaitable<Result<http::StreamResponse>> send(BlobRequest r) const {
    std::string target = path_of(r.key);
    for (std::size_t i = 0; i < r.query.size(); ++i)
      target += fmt::format("{}{}={}", i ? "&" : "?", r.query[i].name, uri_encode(r.query[i].value, false));
    std::vector<http::Header> headers = std::move(r.headers);
    // The date and version must be added before signing, since x-ms-* headers are part of the
    // signed text. Authorization follows last; changing a signed header after that would make the
    // service refuse the request.
    headers.push_back({"x-ms-date", http_date(std::chrono::system_clock::now())});
    headers.push_back({"x-ms-version", std::string(API_VERSION)});
    // Stays empty for requests without content. The empty body given to a bare PUT further down
    // does not upset the signature, because no length and length 0 sign alike.
    std::optional<std::uint64_t> length;
    if (r.body) length = r.body->size();
    if (r.source) length = r.source_length;
    const std::string to_sign = azure_string_to_sign(r.method, config.account, target, headers, length);
    headers.push_back({"Authorization", fmt::format("SharedKey {}:{}", config.account, sign(to_sign))});
    http::StreamRequest req;
    req.method = r.method;
    req.url = authority() + target;
    req.headers = std::move(headers);
    // Some services refuse a PUT without a length; an empty body says 0.
    if (!r.body && !r.source && r.method == "PUT") r.body = std::string();
    req.body = std::move(r.body);
    req.source = std::move(r.source);
    req.source_length = r.source_length;
    auto answer = co_await client.send(std::move(req));
    if (!answer) co_return std::unexpected(answer.error().context("request " + (r.key.empty() ? config.container : r.key)));
    co_return answer;
  }

  // Sends, and gives the whole body of a 2xx answer; anything else as its refusal.
  asio::awaitable<Result<std::string>> exchange(BlobRequest r, std::size_t limit = ERROR_BODY_LIMIT) const {
    // Taken before the request is moved into send, as the error text needs the name afterwards.
    const std::string what = r.key.empty() ? config.container : r.key;
    auto answer = co_await send(std::move(r));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) co_return std::unexpected(co_await refusal(*answer, what));
    co_return co_await answer->read_all(limit);
  }
};

using Page = ListingPage;

asio::awaitable<Result<Page>> list_page(const Container& c, std::string prefix, bool delimited, std::size_t max,
                                        std::optional<std::string> marker) {
  BlobRequest r;
  r.query = {{"restype", "container"}, {"comp", "list"}, {"prefix", prefix}, {"maxresults", std::to_string(max)}};
  // With the delimiter the service groups names that go on past the next "/" into folders; without
  // it the listing runs through them.
  if (delimited) r.query.push_back({"delimiter", "/"});
  // The marker comes from the page before; the first request has none.
  if (marker) r.query.push_back({"marker", *marker});
  auto body = co_await c.exchange(std::move(r), LISTING_BODY_LIMIT);
  if (!body) co_return std::unexpected(body.error().context("list " + prefix));
  auto page = decode_azure_list_page(*body);
  if (!page) co_return std::unexpected(std::move(page.error()).context("list " + prefix));
  co_return std::move(*page);
}

class ContainerPages final : public ObjectPages {
 public:
  // The service gives at most 5000 entries a page. A size of 0 becomes 1, and 9000 becomes 5000.
  ContainerPages(std::shared_ptr<const Container> c, std::string prefix, std::size_t size)
      : c_(std::move(c)), prefix_(std::move(prefix)), size_(std::clamp<std::size_t>(size, 1, 5000)) {}

  // Gives the next page that has objects, or none at the end and on later calls. After an error
  // the marker is unchanged, so another call asks for the same page again.
  asio::awaitable<Result<std::optional<std::vector<ObjectInfo>>>> next() override {
    // A page may come back empty with a marker to go on from; only the end of the markers ends it.
    while (!done_) {
      auto page = co_await list_page(*c_, prefix_, false, size_, marker_);
      if (!page) co_return std::unexpected(page.error());
      marker_ = page->next;
      done_ = !marker_;
      if (!page->objects.empty()) co_return std::optional<std::vector<ObjectInfo>>(std::move(page->objects));
    }
    co_return std::optional<std::vector<ObjectInfo>>{};
  }

 private:
  std::shared_ptr<const Container> c_;
  std::string prefix_;
  std::size_t size_;
  std::optional<std::string> marker_;
  bool done_ = false;
};

// What the block tasks of one writer share with it.
struct BlockState {
  // Guards in_flight and failed. The state is held by shared_ptr because detached block tasks can
  // outlive their writer.
  std::mutex mu;
  std::size_t in_flight = 0;
  // The first failure is kept; later ones do not replace it.
  std::optional<Error> failed;
  Doorbell changed;
};

// Returns once at most n blocks are in flight, or at once with the error when a block has failed,
// even if others are still running. The state is checked again after each ring.
asio::awaitable<Result<void>> wait_blocks(std::shared_ptr<BlockState> st, std::size_t n) {
  for (;;) {
    {
      // The lock ends with this block, before the wait: a coroutine may resume on another thread,
      // and a mutex must be released by the thread that took it.
      std::lock_guard lock(st->mu);
      if (st->failed) co_return std::unexpected(*st->failed);
      if (st->in_flight <= n) co_return Result<void>{};
    }
    co_await st->changed.wait();
  }
}

// Uncommitted blocks never become a blob, and the service drops them after a week; there is no
// call that removes them sooner while no blob of that name exists.
class BlockWriter final : public MultipartWriter {
 public:
  // The bound is raised to at least 1, because send_block waits for one less than it and 0 would
  // wrap round to a huge number. The random tag is 6 bytes, so 12 hex digits.
  BlockWriter(std::shared_ptr<const Container> c, asio::any_io_executor ex, std::string key, std::size_t max_in_flight)
      : c_(std::move(c)), ex_(std::move(ex)), key_(std::move(key)),
        max_in_flight_(std::max<std::size_t>(max_in_flight, 1)), st_(std::make_shared<BlockState>()) {
    std::uint8_t tag[6];
    random_bytes(tag);
    tag_ = hex_encode(tag);
  }

  asio::awaitable<Result<void>> write(std::string bytes) override {
    if (ended_) co_return fail(ErrorKind::Invalid, "write after the upload ended");
    std::string_view rest = bytes;
    // Fills the buffer up to the part size and sends it whenever it is full. A write of two and a
    // half parts into an empty buffer sends two blocks and keeps half a part for the next write or
    // for finish.
    while (!rest.empty()) {
      const std::size_t take = std::min(rest.size(), MULTIPART_PART_BYTES - buffer_.size());
      buffer_.append(rest.substr(0, take));
      rest.remove_prefix(take);
      if (buffer_.size() == MULTIPART_PART_BYTES) {
        auto sent = co_await send_block();
        if (!sent) co_return fail_now(sent.error());
      }
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> wait_in_flight(std::size_t n) override {
    // Counts blocks already handed to a task; bytes still in the buffer are not sent by this call.
    auto waited = co_await wait_blocks(st_, n);
    if (!waited) co_return fail_now(waited.error());
    co_return waited;
  }

  // The order is fixed: send the short last block, wait until nothing is in flight, then commit. A
  // failure on the way ends the writer, and later writes are refused.
  asio::awaitable<Result<void>> finish() override {
    if (ended_) co_return fail(ErrorKind::Invalid, "finish after the upload ended");
    if (!buffer_.empty()) {
      auto sent = co_await send_block();
      if (!sent) co_return fail_now(sent.error());
    }
    // The list may name only blocks the service already has, so the commit cannot overlap with
    // uploads.
    auto waited = co_await wait_blocks(st_, 0);
    if (!waited) co_return fail_now(waited.error());
    std::string xml = R"(<?xml version="1.0" encoding="utf-8"?><BlockList>)";
    // The ids stand in the order the bytes were written, so blocks that arrive out of order still
    // form the right object. Base64 has no character that XML needs escaped.
    for (const auto& id : ids_) xml += "<Latest>" + id + "</Latest>";
    xml += "</BlockList>";
    BlobRequest r;
    r.method = "PUT";
    r.key = key_;
    r.query = {{"comp", "blocklist"}};
    r.body = std::move(xml);
    auto done = co_await c_->exchange(std::move(r));
    if (!done) co_return fail_now(done.error().context("commit blocks of " + key_));
    ended_ = true;
    co_return Result<void>{};
  }

  // Sends nothing to the service. After a failed block the wait returns early, and tasks still
  // running go on with their own share of the state.
  asio::awaitable<Result<void>> abort() override {
    ended_ = true;
    (void)co_await wait_blocks(st_, 0);
    co_return Result<void>{};
  }

 private:
  std::unexpected<Error> fail_now(const Error& e) {
    ended_ = true;
    return std::unexpected(e);
  }

  asio::awaitable<Result<void>> send_block() {
    // Leaves room for the new block: with a limit of 4 this waits until at most 3 are in flight.
    auto room = co_await wait_blocks(st_, max_in_flight_ - 1);
    if (!room) co_return room;
    // Every id of one blob has the same length; the writer's tag keeps two writers of one key apart.
    const std::string raw = fmt::format("{}-{:06}", tag_, ids_.size());
    // The raw id is 12 hex digits, a dash and a six-digit number from 000000, so 19 characters,
    // which encode to 28.
    std::string id = base64_encode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    ids_.push_back(id);
    {
      std::lock_guard lock(st_->mu);
      // Counted before the task is spawned; otherwise finish could see 0 while a block had not
      // started yet and commit without it.
      ++st_->in_flight;
    }
    // Moves the full block out and leaves a defined empty buffer for the bytes that follow.
    std::string block = std::exchange(buffer_, std::string());
    buffer_.reserve(MULTIPART_PART_BYTES);
    // The id is already in the list, so its size is the block's number counted from 1, used in
    // error texts.
    asio::co_spawn(ex_, put_block(c_, st_, key_, std::move(id), ids_.size(), std::move(block)), asio::detached);
    co_return Result<void>{};
  }

  // Static, with everything it needs passed by value, so it does not touch the writer, which may
  // be gone when it finishes.
  static asio::awaitable<void> put_block(std::shared_ptr<const Container> c, std::shared_ptr<BlockState> st,
                                         std::string key, std::string id, std::size_t number, std::string block) {
    BlobRequest r;
    r.method = "PUT";
    r.key = key;
    r.query = {{"comp", "block"}, {"blockid", std::move(id)}};
    r.body = std::move(block);
    auto done = co_await c->exchange(std::move(r));
    {
      // The count and the failure change under one lock. A waiter therefore cannot see 0 in flight
      // without also seeing that the last block failed.
      std::lock_guard lock(st->mu);
      --st->in_flight;
      if (!done && !st->failed) st->failed = done.error().context(fmt::format("upload block {} of {}", number, key));
    }
    // Rung after the lock is released and after success and failure alike, since either can be
    // what a waiter needs.
    st->changed.ring();
  }

  std::shared_ptr<const Container> c_;
  asio::any_io_executor ex_;
  std::string key_;
  std::size_t max_in_flight_;
  std::shared_ptr<BlockState> st_;
  std::string tag_;
  std::vector<std::string> ids_;
  std::string buffer_;
  bool ended_ = false;
};

class AzureStore final : public ObjectStore {
 public:
  explicit AzureStore(std::shared_ptr<const Container> c) : c_(std::move(c)) {}

  asio::awaitable<Result<ObjectInfo>> head(std::string key) override {
    BlobRequest req{"HEAD", key};
    auto r = co_await c_->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    // A HEAD answer has no body: the header names what is missing, the blob or its container.
    if (r->status == 404)
      co_return fail(ErrorKind::NotFound, fmt::format("404: {}: {}", r->header("x-ms-error-code").value_or("BlobNotFound"), key));
    if (r->status != 200) co_return std::unexpected(co_await refusal(*r, key));
    ObjectInfo o;
    o.key = key;
    // A missing length reads as 0.
    o.size = std::strtoull(r->header("Content-Length").value_or("0").c_str(), nullptr, 10);
    o.modified = parse_http_date(r->header("Last-Modified").value_or(""));
    o.etag = r->header("ETag").value_or("");
    co_return o;
  }

  asio::awaitable<Result<std::unique_ptr<ChunkStream>>> get(std::string key, std::optional<GetRange> range) override {
    BlobRequest req{"GET", key};
    if (range) {
      // Both ends are inclusive: first 100 and last 199 ask for "bytes=100-199", 100 bytes.
      // Without a last byte the range runs to the end of the object.
      req.headers.push_back({"x-ms-range", range->last ? fmt::format("bytes={}-{}", range->first, *range->last)
                                                       : fmt::format("bytes={}-", range->first)});
    }
    auto r = co_await c_->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    // Refused because the caller would take the first bytes of the object for those at
    // range->first.
    if (range && r->status == 200) {
      co_return fail(ErrorKind::Invalid, fmt::format("get {}: the service answered a ranged get with the whole object", key));
    }
    if (r->status != 200 && r->status != 206) co_return std::unexpected(co_await refusal(*r, key));
    std::optional<std::uint64_t> limit;
    if (range) {
      // The length comes from the Content-Range header of the answer; none means that it does not
      // fit the range asked for. Without a range no limit is set.
      limit = range_answer_length(r->header("Content-Range").value_or(""), *range);
      if (!limit)
        co_return fail(ErrorKind::Invalid, fmt::format("get {}: the answer holds other bytes than were asked for", key));
    }
    co_return std::make_unique<ResponseChunks>(std::move(*r), limit);
  }

  asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    BlobRequest r{"PUT", key};
    // The service requires the blob type when a whole blob is put in one request.
    r.headers.push_back({"x-ms-blob-type", "BlockBlob"});
    r.body = std::move(bytes);
    auto done = co_await c_->exchange(std::move(r));
    if (!done) co_return std::unexpected(done.error().context("put " + key));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> put_stream(std::string key, http::BodySource source, std::uint64_t length) override {
    BlobRequest r{"PUT", key};
    r.headers.push_back({"x-ms-blob-type", "BlockBlob"});
    r.source = exact_length(std::move(source), length);
    // The same length goes to exact_length and into the request, where it is signed.
    r.source_length = length;
    auto done = co_await c_->exchange(std::move(r));
    if (!done) co_return std::unexpected(done.error().context("put " + key));
    co_return Result<void>{};
  }

  asio::awaitable<Result<std::unique_ptr<MultipartWriter>>> start_multipart(std::string key,
                                                                            std::size_t max_in_flight) override {
    // Block tasks run on the caller's executor. No request is made here, so a wrong container
    // shows first when a block is sent or the list is committed.
    auto ex = co_await asio::this_coro::executor;
    co_return std::make_unique<BlockWriter>(c_, ex, std::move(key), max_in_flight);
  }

  asio::awaitable<Result<Listing>> list(std::string prefix) override {
    Listing out;
    std::optional<std::string> marker;
    // Follows the markers to the end and gathers everything in memory. An error on a later page
    // drops what the earlier ones gave.
    do {
      auto page = co_await list_page(*c_, prefix, true, 5000, marker);
      if (!page) co_return std::unexpected(page.error());
      out.folders.insert(out.folders.end(), page->folders.begin(), page->folders.end());
      out.objects.insert(out.objects.end(), page->objects.begin(), page->objects.end());
      marker = page->next;
    } while (marker);
    co_return out;
  }

  std::unique_ptr<ObjectPages> list_all(std::string prefix, std::size_t page_size) override {
    return std::make_unique<ContainerPages>(c_, std::move(prefix), page_size);
  }

  asio::awaitable<Result<void>> copy(std::string from, std::string to) override {
    // A missing source is reported here, before a request names the target. The size and date that
    // come back are not used.
    auto src = co_await head(from);
    if (!src) co_return std::unexpected(src.error());
    BlobRequest r{"PUT", to};
    // The service does the copying and needs the full URL of the source. As an x-ms-* header it is
    // signed with the rest.
    r.headers.push_back({"x-ms-copy-source", c_->url_of(from)});
    auto answer = co_await c_->send(std::move(r));
    if (!answer) co_return std::unexpected(answer.error().context("copy " + from));
    if (answer->status != 202 && answer->status != 201)
      co_return std::unexpected((co_await refusal(*answer, from)).context("copy " + from));
    // An answer without the header counts as a finished copy, here and in the polling below.
    std::string status = answer->header("x-ms-copy-status").value_or("success");
    (void)co_await answer->read_all(ERROR_BODY_LIMIT);
    // Within one account the copy is usually done at once; otherwise the target's properties say
    // how it goes.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int poll = 0; status == "pending"; ++poll) {
      // Checked before the wait, so 600 waits of 500 ms pass before giving up. The copy is not
      // cancelled and may still finish in the service.
      if (poll == COPY_POLLS) co_return fail(ErrorKind::Timeout, fmt::format("copy {}: still pending after 5 minutes", from));
      timer.expires_after(std::chrono::milliseconds(500));
      co_await timer.async_wait(asio::use_awaitable);
      BlobRequest probe{"HEAD", to};
      auto props = co_await c_->send(std::move(probe));
      if (!props) co_return std::unexpected(props.error().context("copy " + from));
      if (props->status != 200) co_return std::unexpected((co_await refusal(*props, to)).context("copy " + from));
      status = props->header("x-ms-copy-status").value_or("success");
    }
    // Reached with any status other than pending, so a copy that ended without success becomes an
    // error carrying the service's word for it.
    if (status != "success") co_return fail(ErrorKind::Other, fmt::format("copy {}: the service reports it {}", from, status));
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
    // The helper works on this store, which must outlive the returned awaitable.
    return rename_by_copy(*this, std::move(from), std::move(to));
  }

  asio::awaitable<Result<void>> remove(std::string key) override {
    BlobRequest req{"DELETE", key};
    auto r = co_await c_->send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    // An object that is already gone counts as removed, so repeating a removal succeeds.
    if (r->status == 404 || (r->status >= 200 && r->status <= 299)) {
      (void)co_await r->read_all(ERROR_BODY_LIMIT);
      co_return Result<void>{};
    }
    co_return std::unexpected(co_await refusal(*r, key));
  }

 private:
  std::shared_ptr<const Container> c_;
};

}  // namespace

Result<AzureConfig> azure_emulator_config(std::string container) {
  AzureConfig c;
  c.account = std::string(EMULATOR_ACCOUNT);
  c.key = std::string(EMULATOR_KEY);
  c.container = std::move(container);
  c.allow_http = true;
  std::string origin(EMULATOR_ORIGIN);
  // The variable can move the emulator to another scheme or port, but only on a loopback host, so
  // requests made with this account stay on the machine. A path in it is dropped.
  if (const auto moved = env_text(EMULATOR_VARIABLE)) {
    auto parts = http::split_url(*moved);
    if (!parts || !http::is_loopback_host(parts->host))
      return fail(ErrorKind::Invalid, fmt::format("{} must be an address of this machine: {}", EMULATOR_VARIABLE, *moved));
    const bool v6 = parts->host.find(':') != std::string::npos;
    origin = fmt::format("{}://{}{}{}:{}", parts->scheme, v6 ? "[" : "", parts->host, v6 ? "]" : "", parts->port);
  }
  // The emulator takes the account from the path, where the service has it in the host name.
  c.endpoint = origin + "/" + c.account;
  return c;
}

Result<std::unique_ptr<ObjectStore>> open_azure_store(AzureConfig config, http::StreamClient client) {
  if (config.container.empty()) return fail(ErrorKind::Invalid, "set the Azure container");
  if (config.endpoint.empty()) {
    // Needed this early because the default host name is built from the account. The later check
    // covers a given endpoint, where the account is still needed for signing.
    if (config.account.empty()) return fail(ErrorKind::Invalid, "set the Azure account name");
    config.endpoint = fmt::format("https://{}.blob.core.windows.net", config.account);
  }
  auto base = http::split_url(config.endpoint);
  if (!base) return fail(ErrorKind::Invalid, fmt::format("bad Azure endpoint: {}", config.endpoint));
  if (base->scheme == "http" && !config.allow_http)
    return fail(ErrorKind::Invalid, fmt::format("Azure endpoint {} is plain HTTP: allow HTTP to use it", config.endpoint));
  // The container and object names are appended to this target, so a query in it would end up in
  // the middle of the path. Trailing slashes are then cut for the same reason: "/name/" becomes
  // "/name", and "/" becomes empty.
  if (base->target.find('?') != std::string::npos)
    return fail(ErrorKind::Invalid, fmt::format("bad Azure endpoint: {}", config.endpoint));
  while (base->target.ends_with('/')) base->target.pop_back();
  if (config.account.empty()) return fail(ErrorKind::Invalid, "set the Azure account name");
  // An empty key decodes without error, so it is refused separately.
  auto key = base64_decode(config.key);
  if (!key || key->empty()) return fail(ErrorKind::Invalid, "the Azure account key is not base64");
  return std::unique_ptr<ObjectStore>(std::make_unique<AzureStore>(std::make_shared<const Container>(
      Container{std::move(config), std::move(*key), std::move(*base), std::move(client)})));
}

}  // namespace quarn::s3
