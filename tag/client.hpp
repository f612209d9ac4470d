#pragma once
// The identity-tag client value and its one request path. Every operation builds one request under
// the tag service's base, which must be a base the sign-in token may go to; the token is fetched
// anew for each request and nothing is retried or cached here.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "core/json.hpp"
#include "tag/error.hpp"

namespace quarn::tag {

inline constexpr std::chrono::seconds TAG_CONNECT_TIMEOUT{10};

// Gives the sign-in's bearer token, or the reason there is none.
using TokenSource = std::function<boost::asio::awaitable<Result<std::string>>()>;

struct TagClient {
  std::string base;  // no trailing "/"
  std::shared_ptr<const http::StreamClient> http;
  // The sign-in's access token by default; a test puts its own source here.
  TokenSource token;
};

// QUARN_TAG_URL whole (trimmed, trailing "/" removed) when it holds more than slashes and blanks;
// else the signalling URL trimmed of blanks and trailing "/", one final "/ws" removed, "wss://"
// and "ws://" turned into "https://" and "http://", and "/tag" appended.
std::string tag_base_url(std::string_view signal_url);

// Never fails: an HTTP client that cannot be built with the 10 s connect limit gives way to the
// library's plain one. `options` carries what tests need (extra roots, a pinned host).
TagClient tag_client(std::string_view signal_url, http::StreamClientOptions options = {});

// One client kept by a long-running program, so that its requests share the HTTP client's kept-alive
// connections to the hub instead of building a client (its TLS context) and connecting for each.
// Built on first use and again whenever the base the signalling URL (or QUARN_TAG_URL) gives
// changes. The token is still fetched for each request. Safe for concurrent use; the connections it
// keeps belong to the runtime that opened them, so it must not outlive that runtime.
class KeptTagClient {
 public:
  TagClient get(std::string_view signal_url);

 private:
  std::mutex mutex_;
  std::optional<TagClient> client_;
};

// The request as the operations prepare it: a path under the base (query included) and an
// optional JSON body.
struct TagRequest {
  std::string method = "GET";
  std::string path;
  std::optional<std::string> body;
};

// Sends with "Authorization: Bearer <token>" and gives the answer of a 2xx reply. A base that may
// not receive the token is refused before the token is fetched; a missing or refused token is
// NotSignedIn, a sign-in provider outage Other with the token source's kind and text;
// a transport failure is "network: <cause>"; any other status becomes the TagError it stands for.
boost::asio::awaitable<TagResult<http::StreamResponse>> tag_request(const TagClient& client, TagRequest request);

// tag_request with the answer's body read and dropped.
boost::asio::awaitable<TagResult<void>> tag_request_ok(const TagClient& client, TagRequest request);

// tag_request with the whole body parsed as JSON ("bad response: <cause>" when it is not).
boost::asio::awaitable<TagResult<json::Value>> tag_request_json(const TagClient& client, TagRequest request);

// The error a refused answer stands for, from its status and body.
TagError tag_reply_error(unsigned status, std::string_view body);

}  // namespace quarn::tag
