// The HTTP speed test (ping, a timed download, a timed upload) and the speed-test information route.

#include "signal-server/planes/detail/speedtest_web.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/speedtest_filler.hpp"
#include "core/text.hpp"
#include "signal-server/planes/data_plane.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/planes/speedtest.hpp"
#include "signal-server/limits/speedtest_limits.hpp"
#include "signal-server/planes/speedtest_listener.hpp"

namespace quarn::hub {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::uint64_t UP_CHARGE_STEP = 1024 * 1024;

StringResponse no_store_json(std::string body) {
  StringResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(body);
  return res;
}

// The admission every transfer passes once its guard signed the caller in: the slot, or the reply
// already sent.
asio::awaitable<std::optional<SpeedtestSlot>> admit(HubRequest& req, IpAddr& client) {
  if (auto user = signed_in_caller(req); !user) {
    auto res = error_reply(user.error());
    co_await req.ex.respond(std::move(res));
    co_return std::nullopt;
  }
  client = client_ip(req.ex, req.state->hub_config).unmapped();
  auto& limits = req.state->speedtest_limits;
  auto slot = acquire_speedtest_slot(limits, client);
  if (!slot) {
    auto busy = speedtest_busy_reply(SPEEDTEST_TOO_MANY);
    co_await req.ex.respond(std::move(busy));
    co_return std::nullopt;
  }
  if (!charge_speedtest_budget(*limits, client, 0)) {
    slot.reset();
    auto spent = speedtest_busy_reply(SPEEDTEST_BUDGET_SPENT);
    co_await req.ex.respond(std::move(spent));
    co_return std::nullopt;
  }
  co_return slot;
}

}  // namespace

StringResponse speedtest_busy_reply(std::string_view message) {
  auto res = json_error_reply(429, message);
  res.set(http::field::cache_control, "no-store");
  return res;
}

asio::awaitable<void> speedtest_ping(HubRequest& req) {
  auto res = no_store_json(R"({"ok":true})");
  co_await req.ex.respond(std::move(res));
}

Result<std::optional<std::uint64_t>> read_down_query(std::string_view raw) {
  std::optional<std::uint64_t> secs;
  QueryDecoder query(raw);
  query.number("secs", secs);
  if (auto checked = query.check(); !checked) return std::unexpected(std::move(checked.error()));
  return secs;
}

asio::awaitable<void> speedtest_down(HubRequest& req, std::optional<std::uint64_t> secs) {
  IpAddr client;
  auto slot = co_await admit(req, client);
  if (!slot) co_return;
  auto& limits = *req.state->speedtest_limits;
  const auto deadline = std::chrono::steady_clock::now() + speedtest_op_seconds(secs) * limits.timings.second;
  // A client that stops reading is cut this long after the deadline; its slot comes back then.
  const auto write_bound = deadline + limits.timings.write_grace;

  http::response<http::empty_body> res{http::status::ok, req.ex.request().version()};
  res.set(http::field::content_type, "application/octet-stream");
  res.set("x-accel-buffering", "no");
  res.set(http::field::cache_control, "no-store");
  res.chunked(true);
  res.keep_alive(false);
  req.ex.take_over();
  auto& stream = req.ex.stream();
  stream.expires_at(write_bound);
  http::response_serializer<http::empty_body> head(res);
  auto [hec, hn] = co_await http::async_write_header(stream, head, as_result);
  (void)hn;
  if (hec || req.is_head()) co_return;

  const auto filler = speedtest_filler();
  std::size_t offset = 0;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!charge_speedtest_budget(limits, client, CHUNK)) break;
    const std::size_t len = std::min(CHUNK, filler.size() - offset);
    auto chunk = http::make_chunk(asio::buffer(filler.data() + offset, len));
    auto [ec, n] = co_await asio::async_write(stream, chunk, as_result);
    (void)n;
    if (ec) co_return;
    offset = offset + len == filler.size() ? 0 : offset + len;
  }
  auto [lec, ln] = co_await asio::async_write(stream, http::make_chunk_last(), as_result);
  (void)ln;
  if (lec) co_return;
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> speedtest_up(HubRequest& req) {
  IpAddr client;
  auto slot = co_await admit(req, client);
  if (!slot) co_return;
  auto& limits = *req.state->speedtest_limits;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limits.timings.http_up_limit;

  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  if (!req.ex.parser().is_done()) {
    http::request_parser<http::buffer_body> body(std::move(req.ex.parser()));
    body.body_limit(boost::none);
    std::array<char, 64 * 1024> sink;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto& stream = req.ex.stream();
    while (!body.is_done()) {
      body.get().body().data = sink.data();
      body.get().body().size = sink.size();
      // Pieces already buffered are taken without waiting, so the deadline only ends a wait.
      auto read = http::async_read_some(stream, req.ex.buffer(), body, as_result);
      auto expiry = timer.async_wait(as_result);
      auto got = co_await (std::move(read) || std::move(expiry));
      const std::size_t n = sink.size() - body.get().body().size;
      total += n;
      pending += n;
      if (pending >= UP_CHARGE_STEP) {
        const bool within = charge_speedtest_budget(limits, client, pending);
        pending = 0;
        if (!within) break;
      }
      if (got.index() == 1) break;  // the deadline passed while waiting
      const auto [ec, count] = std::get<0>(got);
      (void)count;
      if (ec && ec != http::error::need_buffer) break;
    }
  }
  if (pending > 0) charge_speedtest_budget(limits, client, pending);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  json::Object reply;
  reply.set("bytes", total);
  reply.set("ms", static_cast<std::uint64_t>(ms.count()));
  auto res = no_store_json(json::to_string(json::Value(std::move(reply))));
  co_await req.ex.respond(std::move(res));
  slot.reset();
}

json::Value speedtest_info_record(const HubState& state, const IpAddr& client, const EnvLookup& env) {
  const DataPlaneInfo* quic = state.cloud_quic_info.get();
  const DataPlaneInfo* tcp = state.speedtest_tcp_info.get();
  json::Object rec;
  if (!quic && !tcp) {
    rec.set("enabled", false);
    return rec;
  }
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); };
  const auto geo = geo_lookup(state.geoip.get(), client);
  rec.set("alpnTcp", std::string(SPEEDTEST_ALPN));
  rec.set("certSha256", tcp ? tcp->cert_sha256 : quic->cert_sha256);
  rec.set("clientCity", text_or_null(geo.city));
  rec.set("clientCountry", text_or_null(geo.country));
  rec.set("clientIp", client.unmapped().to_string());
  rec.set("enabled", true);
  rec.set("maxSecs", 20);
  rec.set("maxStreams", 16);
  rec.set("name", trimmed_env(env, "QUARN_SPEEDTEST_NAME").value_or("quarn server"));
  rec.set("quic", quic ? json::Value(quic->advertise) : json::Value());
  rec.set("quicAlt", quic ? text_or_null(trimmed_env(env, "QUARN_SPEEDTEST_QUIC_ALT")) : json::Value());
  rec.set("serverLocation", text_or_null(trimmed_env(env, "QUARN_SPEEDTEST_LOCATION")));
  rec.set("tcp", tcp ? json::Value(tcp->advertise) : json::Value());
  rec.set("tcpAlt", tcp ? text_or_null(trimmed_env(env, "QUARN_SPEEDTEST_TCP_ALT")) : json::Value());
  rec.set("tcpAltSni", text_or_null(trimmed_env(env, "QUARN_SPEEDTEST_TCP_ALT_SNI")));
  return rec;
}

asio::awaitable<void> speedtest_info(HubRequest& req) {
  const IpAddr client = client_ip(req.ex, req.state->hub_config).unmapped();
  StringResponse res{http::status::ok, 11};
  res.set(http::field::content_type, "application/json");
  res.body() = json::to_string(speedtest_info_record(*req.state, client, process_env()));
  co_await req.ex.respond(std::move(res));
}

std::span<const Route> speedtest_routes() {
  static constexpr Route ROWS[] = {
      {Method::Get, "/storage/speedtest-info", Guard::Public, BodyRule::None, speedtest_info},
      {Method::Get, "/storage/speedtest/ping", Guard::Public, BodyRule::None, speedtest_ping},
      {Method::Get, "/storage/speedtest/down", Guard::SignedIn, BodyRule::None,
       answer_after<read_down_query, speedtest_down>},
      {Method::Post, "/storage/speedtest/up", Guard::SignedIn, BodyRule::None, speedtest_up},
  };
  return ROWS;
}

}  // namespace quarn::hub
