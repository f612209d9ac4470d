#include "cloud/request.hpp"

#include "core/env.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "signal/bearer.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

// Error replies are small; a longer body is not worth reading for its message.
constexpr std::size_t ERROR_BODY_LIMIT = 1 << 20;

const json::Value* field(const json::Value& v, std::string_view name) {
  const auto* obj = v.as_object();
  return obj ? obj->find(name) : nullptr;
}

const std::string* text_field(const json::Value& v, std::string_view name) {
  const auto* f = field(v, name);
  return f ? f->as_string() : nullptr;
}

// Integers the reader keeps as unsigned; negative and fractional numbers count as absent.
std::optional<std::uint64_t> count_field(const json::Value& v, std::string_view name) {
  const auto* f = field(v, name);
  if (!f || !f->as_uint()) return std::nullopt;
  return *f->as_uint();
}

bool visible_ascii(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

}  // namespace

http::StreamRequest json_hub_request(const CloudClient& client, std::string method, std::string_view path,
                                     std::string body) {
  http::StreamRequest r;
  r.method = std::move(method);
  r.url = client.base_url + std::string(path);
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

CloudResult<std::string> hub_segment(std::string_view value, std::string_view what) {
  auto segment = percent_encode_segment(value);
  if (!segment) return std::unexpected(CloudError::from(segment.error(), what));
  return std::move(*segment);
}

asio::awaitable<CloudResult<http::StreamResponse>> send_authorized(const CloudClient& client,
                                                                   http::StreamRequest request, std::string_view step) {
  if (!is_trusted_hub_base(client.base_url))
    co_return std::unexpected(CloudError::message(
        ErrorKind::Auth, fmt::format("refusing to send the sign-in token to {}: use https:// and list the host in "
                                     "QUARN_SIGNAL_TRUSTED_HOSTS",
                                     client.base_url)));
  if (!client.token) co_return std::unexpected(CloudError::not_signed_in("no sign-in token source"));
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(CloudError::not_signed_in(token.error().message));
  if (!client.http) co_return std::unexpected(CloudError::message(ErrorKind::Other, fmt::format("{}: no HTTP client", step)));
  request.headers.push_back({"Authorization", "Bearer " + *token});
  auto response = co_await client.http->send(std::move(request));
  if (!response) co_return std::unexpected(CloudError::from(response.error(), step));
  http_version_label(client, response->version);
  co_return std::move(*response);
}

asio::awaitable<CloudResult<std::string>> cloud_request_text(const CloudClient& client, http::StreamRequest request) {
  auto sending = send_authorized(client, std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    CloudError refused = co_await read_cloud_reply(*response);
    co_return std::unexpected(std::move(refused));
  }
  auto body = co_await response->read_all();
  if (!body) co_return std::unexpected(CloudError::from(body.error(), "bad response"));
  co_return std::move(*body);
}

asio::awaitable<CloudResult<json::Value>> cloud_request(const CloudClient& client, http::StreamRequest request) {
  auto reading = cloud_request_text(client, std::move(request));
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto value = json::parse(*body);
  if (!value) co_return std::unexpected(CloudError::message(ErrorKind::Invalid, "bad response: " + value.error().text()));
  co_return std::move(*value);
}

CloudError cloud_reply_error(unsigned status, std::string_view body) {
  auto parsed = json::parse(body);
  const json::Value v = parsed ? std::move(*parsed) : json::Value();
  const auto* error = text_field(v, "error");
  std::string message = error ? *error : "request failed";
  if (const auto* failed = text_field(v, "failed")) {
    if (auto moved = count_field(v, "moved")) message = fmt::format("{} ({} moved; stopped at {})", message, *moved, *failed);
    else message = fmt::format("{} (stopped at {})", message, *failed);
  }
  const auto used = count_field(v, "used").value_or(0);
  const auto limit = count_field(v, "limit").value_or(0);
  if (status == 401) return CloudError::not_signed_in(std::move(message));
  if (status == 429)
    if (const auto* kind = text_field(v, "kind")) return CloudError::traffic_limit(*kind, used, limit);
  if (status == 507) return CloudError::storage_quota(used, limit);
  return CloudError::refusal(status, message);
}

asio::awaitable<CloudError> read_cloud_reply(http::StreamResponse& response) {
  const unsigned status = response.status;
  auto body = co_await response.read_all(ERROR_BODY_LIMIT);
  co_return cloud_reply_error(status, body ? *body : std::string());
}

asio::awaitable<void> finish_reply(http::StreamResponse& response) {
  (void)co_await response.read_all(ERROR_BODY_LIMIT);
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  if (!visible_ascii(value)) return std::nullopt;
  auto secs = parse_env_unsigned<std::uint64_t>(value);
  if (!secs || *secs > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*secs));
}

asio::awaitable<std::optional<std::chrono::milliseconds>> retry_after_delay(http::StreamResponse& response) {
  std::optional<std::chrono::milliseconds> from_header;
  if (auto h = response.header("Retry-After"))
    if (auto secs = parse_retry_after(*h)) from_header = *secs;
  auto body = co_await response.read_all(ERROR_BODY_LIMIT);
  if (body) {
    if (auto v = json::parse(*body))
      if (auto ms = count_field(*v, "retryAfterMs"))
        co_return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
            std::min<std::uint64_t>(*ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()))));
  }
  co_return from_header;
}

std::chrono::seconds busy_retry_secs() {
  auto secs = parse_env_unsigned<std::uint32_t>(env_value("QUARN_CLOUD_BUSY_RETRY_SECS"));
  return secs ? std::chrono::seconds(*secs) : DEFAULT_BUSY_RETRY;
}

}  // namespace quarn::cloud
