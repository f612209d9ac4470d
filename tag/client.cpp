/*
 * Builds clients for the tag service and sends their requests. tag_client pairs a base derived
 * from the signalling URL with an HTTP client and a token source; KeptTagClient reuses one such
 * client under a mutex until the base changes. tag_request checks the base, fetches a token,
 * sends, and maps a status outside 2xx to a TagError through tag_reply_error. tag_request_ok and
 * tag_request_json build on it and differ in what they do with a good reply's body.
 */
#include "tag/client.hpp"

#include "core/auth/sign_in.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "signal/bearer.hpp"

namespace quarn::tag {

namespace asio = boost::asio;

namespace {

// Error replies are small; a longer body is not worth reading for its message.
constexpr std::size_t ERROR_BODY_LIMIT = 1 << 20;

// Blanks go before slashes, so a slash followed by spaces is still removed; text of slashes alone
// becomes empty.
std::string_view trim_slashes(std::string_view s) {
  s = trim_white_space(s);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

asio::awaitable<Result<std::string>> sign_in_token() { co_return co_await auth::access_token(); }

// The caller's connect limit is overwritten here. The plain fallback drops the other options too,
// and if even that fails the null result stays in the client until tag_request reports it as a
// network error.
std::shared_ptr<const http::StreamClient> build_client(http::StreamClientOptions options) {
  options.connect_timeout = TAG_CONNECT_TIMEOUT;
  if (auto built = http::StreamClient::create(options)) return std::make_shared<const http::StreamClient>(std::move(*built));
  if (auto plain = http::StreamClient::create()) return std::make_shared<const http::StreamClient>(std::move(*plain));
  return nullptr;
}

TagError bad_response(std::string cause) { return TagError::other(ErrorKind::Invalid, "bad response: " + cause); }

}  // namespace

std::string tag_base_url(std::string_view signal_url) {
  if (auto over = env_utf8("QUARN_TAG_URL")) {
    const auto root = trim_slashes(*over);
    if (!root.empty()) return std::string(root);
  }
  std::string_view s = trim_slashes(signal_url);
  if (s.ends_with("/ws")) s.remove_suffix(3);
  std::string out;
  if (s.starts_with("wss://")) out = "https://" + std::string(s.substr(6));
  else if (s.starts_with("ws://")) out = "http://" + std::string(s.substr(5));
  else out = std::string(s);
  return out + "/tag";
}

TagClient tag_client(std::string_view signal_url, http::StreamClientOptions options) {
  TagClient c;
  c.base = tag_base_url(signal_url);
  c.http = build_client(std::move(options));
  c.token = sign_in_token;
  return c;
}

TagClient KeptTagClient::get(std::string_view signal_url) {
  std::string base = tag_base_url(signal_url);
  std::lock_guard lock(mutex_);
  // A client left without HTTP by a failed build is built again. The result is a copy sharing the
  // HTTP client, so requests run outside the lock and a caller's copy outlives a later
  // replacement.
  if (!client_ || client_->base != base || !client_->http) client_ = tag_client(signal_url);
  return *client_;
}

TagError tag_reply_error(unsigned status, std::string_view body) {
  auto parsed = json::parse(body);
  const json::Object* obj = parsed ? parsed->as_object() : nullptr;
  const json::Value* error = obj ? obj->find("error") : nullptr;
  std::string message = error && error->as_string() ? *error->as_string() : "request failed";
  switch (status) {
    case 400: return TagError::bad_request(std::move(message));
    case 401: return TagError::not_signed_in();
    case 404: return TagError::not_found();
    case 409: {
      const json::Value* list = obj ? obj->find("suggestions") : nullptr;
      // Without a suggestions array this is a plain conflict; with one, even empty, it is taken,
      // and elements that are not strings are passed over.
      if (!list || !list->as_array()) return TagError::conflict(std::move(message));
      std::vector<std::string> suggestions;
      for (const auto& item : *list->as_array())
        if (const auto* s = item.as_string()) suggestions.push_back(*s);
      return TagError::taken(std::move(suggestions));
    }
    case 429: return TagError::rate_limited();
    case 503: return TagError::unsupported();
    default: return TagError::other(ErrorKind::Other, fmt::format("{}: {}", status, message));
  }
}

// client is held by reference across suspensions, so it must live until the awaitable completes;
// request is owned by the coroutine.
asio::awaitable<TagResult<http::StreamResponse>> tag_request(const TagClient& client, TagRequest request) {
  if (!is_trusted_hub_base(client.base))
    co_return std::unexpected(TagError::other(
        ErrorKind::Auth, fmt::format("refusing to send the sign-in token to {}: use https:// and list the host in "
                                     "QUARN_SIGNAL_TRUSTED_HOSTS",
                                     client.base)));
  if (!client.token) co_return std::unexpected(TagError::not_signed_in());
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(TagError::token_failure(token.error()));
  if (!client.http) co_return std::unexpected(TagError::other(ErrorKind::Other, "network: no HTTP client"));
  http::StreamRequest r;
  r.method = std::move(request.method);
  r.url = client.base + request.path;
  r.headers.push_back({"Authorization", "Bearer " + *token});
  if (request.body) {
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(request.body);
  }
  auto response = co_await client.http->send(std::move(r));
  if (!response) co_return std::unexpected(TagError::other(response.error().kind, "network: " + response.error().message));
  if (response->status >= 200 && response->status <= 299) co_return std::move(*response);
  const unsigned status = response->status;
  auto body = co_await response->read_all(ERROR_BODY_LIMIT);
  // An unreadable body counts as empty, so the status alone decides: 500 then gives "500: request
  // failed".
  co_return std::unexpected(tag_reply_error(status, body ? *body : std::string()));
}

asio::awaitable<TagResult<void>> tag_request_ok(const TagClient& client, TagRequest request) {
  auto response = co_await tag_request(client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The body carries nothing; reading it lets the connection go back to the pool.
  (void)co_await response->read_all(ERROR_BODY_LIMIT);
  co_return TagResult<void>{};
}

asio::awaitable<TagResult<json::Value>> tag_request_json(const TagClient& client, TagRequest request) {
  auto response = co_await tag_request(client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(bad_response(body.error().message));
  auto value = json::parse(*body);
  if (!value) co_return std::unexpected(bad_response(value.error().text()));
  co_return std::move(*value);
}

}  // namespace quarn::tag
