/*
 * Prepares and sends signed requests over HTTP clients tied to local addresses, and keeps the byte
 * counts of the lanes that carry them. Nothing here links a client to a counter except position:
 * both lists follow the order of the addresses passed in, so a caller must pass the same order to
 * both. Sending touches no shared state; the progress functions meet in the slot, whose mutex
 * guards the record, while the counts themselves are atomics.
 */
#include "s3/client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/text.hpp"

namespace quarn::s3 {

namespace asio = boost::asio;

Result<std::vector<http::StreamClient>> build_lane_clients(const std::vector<asio::ip::address>& addresses,
                                                           const http::StreamClientOptions& base) {
  std::vector<http::StreamClient> out;
  if (addresses.empty()) {
    auto c = http::StreamClient::create(base);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
    return out;
  }
  // One failing address ends the whole build, and the clients already made are dropped with `out`.
  for (const auto& address : addresses) {
    // A throw-away bind shows now whether the host has the address.
    asio::io_context ioc;
    asio::ip::tcp::socket probe(ioc);
    boost::system::error_code ec;
    probe.open(address.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), ec);
    // Port 0 lets the system pick a free port, so the probe tests the address and not a particular
    // port. The socket closes at the end of each pass.
    if (!ec) probe.bind(asio::ip::tcp::endpoint(address, 0), ec);
    if (ec)
      return fail(ErrorKind::Unreachable, fmt::format("build client bound to {}: {}", address.to_string(), ec.message()));
    http::StreamClientOptions options = base;
    options.local_address = address;
    auto c = http::StreamClient::create(std::move(options));
    if (!c)
      return fail(c.error().kind, fmt::format("build client bound to {}: {}", address.to_string(), c.error().message));
    out.push_back(std::move(*c));
  }
  return out;
}

asio::awaitable<Result<http::StreamResponse>> send_signed_request(const Profile& profile,
                                                                  const http::StreamClient& client,
                                                                  std::string secret_key, ObjectRequest request,
                                                                  SigningClock clock) {
  const AmzDates dates = amz_dates(clock());
  auto signed_request = sign_request(
      profile, secret_key, {request.method, request.key, request.query, request.payload_hash, request.extra_headers, request.bucket},
      dates);
  if (!signed_request) co_return std::unexpected(signed_request.error());
  http::StreamRequest out;
  out.method = request.method;
  out.url = std::move(signed_request->url);
  // An access key of nothing but white space counts as absent. Signing has still run, so the other
  // headers it produced go out and only the authorization is left out.
  const bool anonymous = request.unsigned_without_key && trim_white_space(profile.access_key).empty();
  for (auto& h : signed_request->headers) {
    if (anonymous && h.name == "authorization") continue;
    out.headers.push_back({std::move(h.name), std::move(h.value)});
  }
  // Added after signing, so the signature does not cover it. Both ends are inclusive: first 0 and
  // last 1023 ask for 1024 bytes.
  if (request.range)
    out.headers.push_back({"range", fmt::format("bytes={}-{}", request.range->first, request.range->last)});
  out.body = std::move(request.body);
  out.source = std::move(request.source);
  out.source_length = request.source_length;
  auto answer = co_await client.send(std::move(out));
  // The client's texts name hosts and steps only, never the URL with its query or a header value.
  if (!answer) co_return fail(answer.error().kind, fmt::format("request {}: {}", request.key, answer.error().message));
  co_return std::move(*answer);
}

std::vector<ByteCounter> begin_lane_progress(LaneSlot& slot, const std::vector<asio::ip::address>& addrs,
                                             std::chrono::steady_clock::time_point now) {
  LaneProgress record;
  record.started = now;
  record.addrs = addrs;
  for (std::size_t i = 0; i < addrs.size(); ++i) record.counters.push_back(std::make_shared<std::atomic<std::uint64_t>>(0));
  // Copies the pointers before the record is moved away; both lists share the same atomics, so
  // counts added by the caller show up in snapshots.
  std::vector<ByteCounter> counters = record.counters;
  std::lock_guard lock(slot.mutex);
  slot.record = std::move(record);
  return counters;
}

std::vector<LaneSnapshot> lane_snapshot(LaneSlot& slot, std::chrono::steady_clock::time_point now) {
  std::vector<LaneSnapshot> out;
  std::lock_guard lock(slot.mutex);
  if (!slot.record) return out;
  const auto& r = *slot.record;
  // The floor of one microsecond keeps the division below finite when no time has passed: 5000
  // bytes after 2 s give 2500 per second.
  const double elapsed = std::max(std::chrono::duration<double>(now - r.started).count(), 0.000001);
  for (std::size_t i = 0; i < std::min(r.addrs.size(), r.counters.size()); ++i) {
    const std::uint64_t bytes = r.counters[i]->load();
    out.push_back({r.addrs[i], bytes, static_cast<double>(bytes) / elapsed});
  }
  return out;
}

}  // namespace quarn::s3
