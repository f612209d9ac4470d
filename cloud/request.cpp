/*
 * Carries a request to the hub and turns the answer into a value or a CloudError. cloud_request
 * parses what cloud_request_text returns, which in turn goes through send_authorized: check the
 * base, fetch the token, send, and send again while hub_unavailable holds and the busy window has
 * room. send_authorized hands back refusals as plain responses; cloud_request_text passes those to
 * read_cloud_reply. The flags under client.reach outlast one call, so an earlier answer affects
 * how a later connection failure is judged. The coroutines hold the client by reference, so it
 * must live until they finish.
 */
#include "cloud/request.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "core/random.hpp"
#include "core/env.hpp"
#include "core/percent_encode.hpp"
#include "core/text.hpp"
#include "signal/bearer.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

// send_authorized measures its window on app_clock, so when that is not the system clock the wait
// goes through its sleep_for instead of a timer.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  if (!app_clock_is_system()) {
    app_clock().sleep_for(d);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  // as_tuple makes the wait's error code a return value, dropped here, instead of an exception.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Error replies are small; a longer body is not worth reading for its message.
constexpr std::size_t ERROR_BODY_LIMIT = 1 << 20;

// Null both for a value that is not an object and for a missing name, so callers need one test.
// The pointer reaches into `v` and must not outlive it.
const json::Value* field(const json::Value& v, std::string_view name) {
  const auto* obj = v.as_object();
  return obj ? obj->find(name) : nullptr;
}

// A member of another type counts as absent: {"error": 5} gives null here, and cloud_reply_error
// then uses its default text.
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

// `path` is appended as it stands, so a variable part must have gone through hub_segment first.
// The bearer header is left to send_authorized.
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
  if (!token) co_return std::unexpected(CloudError::token_failure(token.error()));
  if (!client.http) co_return std::unexpected(CloudError::message(ErrorKind::Other, fmt::format("{}: no HTTP client", step)));
  // Added once, before the loop, so each attempt carries the same token; it is not fetched again
  // between attempts.
  request.headers.push_back({"Authorization", "Bearer " + *token});
  // A hub restarting behind its front is waited for within the busy window, then the last
  // attempt's outcome stands.
  const auto started = app_clock().mono_now();
  // The shortest delay is 250 ms, so a window of 0 leaves just the first attempt.
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(busy_retry_secs());
  for (std::uint32_t attempt = 1;; ++attempt) {
    // The send consumes a copy; `request` keeps its method, headers and body for hub_unavailable
    // and for the next attempt.
    http::StreamRequest sent = request;
    auto sending = client.http->send(std::move(sent));
    auto response = co_await std::move(sending);
    const bool answered = client.reach && client.reach->answered.load();
    if (hub_unavailable(request, response, answered)) {
      const auto delay = unavailable_delay(attempt, random_below(UINT64_MAX));
      // The coming delay counts against the window too. With 120 s allowed, 118 s spent and a
      // delay of 5 s, the sum is 123 s, so this attempt's outcome is returned at once instead of
      // after a pointless wait.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(app_clock().mono_now() - started);
      if (spent + delay <= window) {
        // exchange lets one caller through, so the notice goes out once per reach state, however
        // many attempts or requests meet the outage.
        if (client.reach && !client.reach->told.exchange(true) && client.notice) client.notice(HUB_UNAVAILABLE_TEXT);
        if (response) co_await finish_reply(*response);
        co_await pause_for(delay);
        // The attempt may have used up the streamed body, so the next one needs a new source from
        // the start. A source without source_again never gets here, because hub_unavailable
        // refuses it.
        if (request.source_again) request.source = request.source_again();
        continue;
      }
    }
    if (!response) co_return std::unexpected(CloudError::from(response.error(), step));
    // Any status that ends the loop counts as an answer, a refusal included; from then on a failed
    // connection is worth waiting out.
    if (client.reach) client.reach->answered = true;
    http_version_label(client, response->version);
    co_return std::move(*response);
  }
}

std::string new_begin_key() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  return hex_encode(bytes);
}

bool hub_unavailable(const http::StreamRequest& request, const Result<http::StreamResponse>& attempt,
                     bool answered_before) {
  if (request.source && !request.source_again) return false;
  // Without an earlier answer the address itself may be wrong, so the failure is reported at once.
  // Other transport errors are final too, since part of the request may have been sent.
  if (!attempt) return answered_before && attempt.error().kind == ErrorKind::Unreachable;
  if (attempt->header("x-quarn-busy")) return false;
  const std::string& m = request.method;
  // A POST without the key could take effect twice if the front lost the hub's answer, so it is
  // repeated only when keyed. Header names are compared without regard to case.
  const bool keyed = m == "POST" && std::any_of(request.headers.begin(), request.headers.end(), [](const http::Header& h) {
    return ascii_lower(h.name) == ascii_lower(BEGIN_KEY_HEADER);
  });
  if (m != "GET" && m != "HEAD" && m != "PUT" && m != "DELETE" && !keyed) return false;
  const unsigned status = attempt->status;
  if (status == 502 || status == 504) return true;
  if (status != 503) return false;
  // A front's 503 is a page of its own; the hub's (storage not configured, sign-in not required)
  // are JSON and final, and so is one that says nothing of what it is.
  const auto type = attempt->header("Content-Type");
  // The prefix test also covers parameters: "application/json; charset=utf-8" is final,
  // "text/html" is waited out, and a missing type is final.
  return type && !ascii_lower(*type).starts_with("application/json");
}

// `attempt` counts from 1. The bases run 250, 500, 1000, 2000, 4000 and then 5000 ms; testing for
// 5 first keeps the shift small however high the count goes. Attempt 3 with random 149 gives 1000
// + 1000 * 49 / 100 = 1490 ms.
std::chrono::milliseconds unavailable_delay(std::uint32_t attempt, std::uint64_t random) {
  constexpr std::chrono::milliseconds FIRST{250}, MOST{5000};
  std::chrono::milliseconds base = MOST;
  if (attempt <= 5) base = std::min(MOST, FIRST * (1 << (attempt - 1)));
  return base + base * static_cast<std::int64_t>(random % 50) / 100;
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

// A body that is not JSON becomes a null value, so each lookup below finds nothing and the status
// alone picks the error, with "request failed" as its text.
CloudError cloud_reply_error(unsigned status, std::string_view body) {
  auto parsed = json::parse(body);
  const json::Value v = parsed ? std::move(*parsed) : json::Value();
  const auto* error = text_field(v, "error");
  std::string message = error ? *error : "request failed";
  // A batch that stopped part way names the item. {"error":"conflict","failed":"b.txt","moved":3}
  // reads "conflict (3 moved; stopped at b.txt)"; a true rolledBack takes precedence over the
  // count.
  if (const auto* failed = text_field(v, "failed")) {
    const auto* back = field(v, "rolledBack");
    if (back && back->as_bool() && *back->as_bool())
      message = fmt::format("{} (rolled back; stopped at {})", message, *failed);
    else if (auto moved = count_field(v, "moved")) message = fmt::format("{} ({} moved; stopped at {})", message, *moved, *failed);
    else message = fmt::format("{} (stopped at {})", message, *failed);
  }
  const auto used = count_field(v, "used").value_or(0);
  const auto limit = count_field(v, "limit").value_or(0);
  if (status == 401) return CloudError::not_signed_in(std::move(message));
  // A 429 without a text `kind` is not taken for the traffic limit and falls through to the
  // general refusal.
  if (status == 429)
    if (const auto* kind = text_field(v, "kind")) return CloudError::traffic_limit(*kind, used, limit);
  if (status == 507) return CloudError::storage_quota(used, limit);
  return CloudError::refusal(status, message);
}

// A body that cannot be read is treated as empty, so the caller still gets the error for the
// status rather than a read failure.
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
  // The bound is the largest signed count, so the cast below cannot turn a huge number negative.
  if (!secs || *secs > static_cast<std::uint64_t>(std::chrono::seconds::max().count())) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*secs));
}

// The header is only the fallback: retryAfterMs 1500 beside Retry-After 2 gives 1500 ms. An
// unreadable body, or a negative or fractional retryAfterMs, leaves the header's value standing.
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

// A value that does not parse as a 32-bit unsigned number counts as unset and gives the default.
std::chrono::seconds busy_retry_secs() {
  auto secs = parse_env_unsigned<std::uint32_t>(env_value("QUARN_CLOUD_BUSY_RETRY_SECS"));
  return secs ? std::chrono::seconds(*secs) : DEFAULT_BUSY_RETRY;
}

}  // namespace quarn::cloud
