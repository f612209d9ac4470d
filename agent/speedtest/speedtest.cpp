// The speed-test driver: the information record, the links, the endpoint probe, the round trip,
// then download and upload, and the report.

#include "agent/speedtest/speedtest.hpp"

#include <netdb.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "agent/speedtest/ip_echo.hpp"
#include "agent/speedtest/speedtest_info.hpp"
#include "agent/speedtest/speedtest_stream.hpp"
#include "agent/speedtest/speedtest_wait.hpp"
#include "core/env.hpp"
#include "core/http.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "nat/local_ips.hpp"
#include "platform/ip_address.hpp"
#include "transport/https/dial.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto HTTP_LIMIT = 10s;
constexpr auto PROBE_LIMIT = 10s;
// Applies to each try, so three unanswered pings can wait about 30 seconds in all.
constexpr auto PING_LIMIT = 10s;
constexpr int PING_TRIES = 3;
constexpr std::string_view BLOCKED_SUFFIX = " — this network may be blocking the speedtest ports";

// QUARN_SPEEDTEST_URL when usable, else the request's server; trailing "/" removed.
std::string base_url(const std::string& server) {
  std::string base = server;
  if (auto env = env_value("QUARN_SPEEDTEST_URL"); env && is_valid_utf8(*env)) {
    const auto trimmed = trim_white_space(*env);
    if (!trimmed.empty()) base = std::string(trimmed);
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<SpeedtestLink> make_links(const SpeedtestRequest& req) {
  std::vector<SpeedtestLink> links;
  if (req.multiconnect) {
    std::vector<IpAddress> wanted;
    for (const auto& text : req.interfaces) {
      if (auto ip = IpAddress::parse(trim_white_space(text))) wanted.push_back(*ip);
    }
    // Texts that name no address are left out; an empty request takes every usable address.
    if (req.interfaces.empty() || !wanted.empty()) {
      for (auto& local : local_ips(wanted)) links.push_back(SpeedtestLink{std::move(local)});
    }
  }
  // The result is never empty. Without multiconnect, or when no local address fits, there is one
  // link with no local address, which later code treats as not bound to an interface.
  if (links.empty()) links.push_back(SpeedtestLink{});
  return links;
}

// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:443" gives
  // host "::1" and port 443.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // At most five digits keeps the value at 99999 or less, so the sum below cannot overflow before
  // the range check.
  if (host.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return std::make_pair(std::string(host), static_cast<std::uint16_t>(value));
}

// Turns one "host:port" entry into a single address. Errors name the entry, because the caller
// tries several and reports only the last failure.
asio::awaitable<Result<SocketAddress>> resolve_endpoint(const std::string& entry, const std::vector<SpeedtestLink>& links,
                                                        const SpeedtestResolver& resolve) {
  auto hp = split_host_port(entry);
  if (!hp) co_return fail(ErrorKind::Invalid, "resolve " + entry + ": invalid host and port");
  // The lookup may block, so it runs on the blocking pool; the lambda owns copies of the resolver,
  // host and port.
  auto lookup = [resolve, hp = *hp]() { return resolve(hp.first, hp.second); };
  auto task = spawn_blocking(std::move(lookup));
  auto found = co_await std::move(task);
  if (!found) co_return std::unexpected(std::move(found.error()).context("resolve " + entry));
  if (found->empty()) co_return fail(ErrorKind::NotFound, "resolve " + entry + ": no addresses");
  // The remote address has to suit the links: the first link with a local address decides the
  // family, and IPv4 is the choice when none has one. If no result matches, the first one is used
  // anyway.
  int family = AF_INET;
  for (const auto& l : links) {
    if (l.local) {
      family = l.local->address.family();
      break;
    }
  }
  for (const auto& a : *found) {
    if (a.family() == family) co_return a;
  }
  co_return found->front();
}

// Checks that an endpoint accepts a TCP connection and completes the TLS handshake with the
// expected pin. The connection is then dropped; only success or the error is kept.
asio::awaitable<Result<void>> probe_tls(SocketAddress address, std::string server_name, std::string pin,
                                        CipherPolicy cipher) {
  // The probe is not tied to any link's local address.
  const std::optional<LocalInterface> unbound;
  auto sock = co_await connect_tcp(address, unbound);
  if (!sock) co_return std::unexpected(std::move(sock.error()).context("connect"));
  tune_tcp_socket(sock->fd(), false);
  auto handshake = tcp_tls_connect(std::move(*sock), std::move(server_name), std::move(pin), cipher,
                                   std::string(SPEEDTEST_TLS_ALPN));
  auto tls = co_await std::move(handshake);
  if (!tls) co_return std::unexpected(std::move(tls.error()));
  co_return Result<void>{};
}

// The byte lives in this coroutine's own frame and the stream is held by shared ownership, so the
// read does not lean on the frame of ping_answer, which waits with a time limit.
asio::awaitable<IoResult<std::size_t>> read_one(std::shared_ptr<DataRecvStream> in) {
  std::uint8_t byte = 0;
  co_return co_await in->read(std::span<std::uint8_t>(&byte, 1));
}

// One ping: the stream is open and its header sent; the time until one byte of answer.
asio::awaitable<std::optional<double>> ping_answer(SpeedtestStream s) {
  auto read = read_one(s.recv);
  auto got = co_await speedtest_detail::within(PING_LIMIT, std::move(read));
  // Three outcomes give no sample: the limit passed, the read failed, or the stream ended with 0
  // bytes.
  if (!got || !*got || **got != 1) co_return std::nullopt;
  // Counted from the moment the header was sent, so the time to open the stream stays out of the
  // sample.
  co_return std::chrono::duration<double, std::milli>(Clock::now() - s.header_sent).count();
}

// A missing sample changes nothing: 12.4, none, 11.9 leaves 11.9. The smallest is kept because
// delays along the way can only add to a round trip.
void keep_smaller(std::optional<double>& best, std::optional<double> sample) {
  if (sample && (!best || *sample < *best)) best = sample;
}

asio::awaitable<std::optional<double>> ping_quic(const SpeedtestQuicPlane& plane,
                                                 std::shared_ptr<SpeedtestProgress> progress) {
  // Makes connections of its own from the plane, and closes them again before returning; the pings
  // use only the first.
  auto connecting = connect_quic_links(plane.address, plane.links, plane.config, progress);
  auto made = co_await std::move(connecting);
  if (!made) co_return std::nullopt;
  std::optional<double> best;
  auto conn = made->conns.front().first;
  for (int i = 0; i < PING_TRIES && !progress->cancel.load(); ++i) {
    // Each try opens a new stream on the same connection, so a failed try costs one of the three
    // and the loop goes on.
    auto opening = open_quic_test_stream(conn, "ping", 0);
    auto opened = co_await std::move(opening);
    if (!opened) continue;
    auto answer = ping_answer(std::move(*opened));
    keep_smaller(best, co_await std::move(answer));
  }
  // When no ping was answered, QUIC's own smoothed estimate stands in, converted from nanoseconds:
  // 12,500,000 becomes 12.5 ms.
  if (!best) best = static_cast<double>(conn->path_stats().smoothed_rtt_ns) / 1e6;
  close_connections_done(*made);
  co_return best;
}

// Unlike ping_quic this has no estimate to fall back on, so the result is none when every try
// fails.
asio::awaitable<std::optional<double>> ping_tls(const SpeedtestTlsPlane& plane,
                                                std::shared_ptr<SpeedtestProgress> progress) {
  std::optional<SpeedtestLink> first;
  // Pings go over the first link only, and `first` stays empty when that link has no local
  // address.
  if (!plane.links.empty() && plane.links.front().local) first = plane.links.front();
  std::optional<double> best;
  for (int i = 0; i < PING_TRIES && !progress->cancel.load(); ++i) {
    auto opening = open_tls_test_stream(plane.address, plane.pin, plane.server_name, plane.cipher, "ping", 0, first);
    auto opened = co_await std::move(opening);
    if (!opened) continue;
    auto answer = ping_answer(std::move(*opened));
    keep_smaller(best, co_await std::move(answer));
  }
  co_return best;
}

}  // namespace

Result<std::vector<SocketAddress>> speedtest_system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return fail(ErrorKind::NotFound, ::gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    SocketAddress a(p->ai_addr, p->ai_addrlen);
    // Drops repeats but keeps the system's order, which matters because resolve_endpoint takes the
    // first address of the wanted family.
    if (!a.empty() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

// Runs the phases strictly one after another, since each would disturb the figures of the next. A
// failed endpoint only moves on to the next one and a failed ping leaves its field empty, but a
// failed information request or transfer direction ends the run without a report. Cancellation is
// checked between phases.
asio::awaitable<Result<SpeedtestReport>> run_speedtest(SpeedtestRequest request,
                                                       std::shared_ptr<SpeedtestProgress> progress,
                                                       SpeedtestSeams seams) {
  const auto ex = co_await asio::this_coro::executor;
  // Out-of-range requests are adjusted, not refused: 0 seconds or 0 streams become 1. The report
  // later shows the adjusted seconds.
  const std::uint64_t secs = std::clamp<std::uint64_t>(request.secs, 1, SPEEDTEST_MAX_SECS);
  const std::uint32_t streams = std::clamp<std::uint32_t>(request.streams, 1, SPEEDTEST_MAX_STREAMS);
  const std::string base = base_url(request.server);
  const SpeedtestResolver resolve = seams.resolve ? seams.resolve : speedtest_system_resolve;

  http::ClientOptions options;
  options.timeout = HTTP_LIMIT;
  options.connect_timeout = HTTP_LIMIT;
  auto made_client = http::Client::create(options);
  if (!made_client) co_return std::unexpected(std::move(made_client.error()));
  const http::Client client = std::move(*made_client);
  // Runs on another thread, so it owns its client and URL.
  auto fetch = [client, url = base + "/storage/speedtest-info"]() {
    http::Request req;
    req.url = url;
    return client.send(req);
  };
  auto fetching = spawn_blocking(std::move(fetch));
  auto answer = co_await std::move(fetching);
  if (!answer) co_return std::unexpected(std::move(answer.error()).context("speedtest-info"));
  if (!answer->success()) co_return fail(ErrorKind::Unreachable, "speedtest-info: HTTP " + std::to_string(answer->status));
  auto info = decode_speedtest_info(answer->body);
  if (!info) co_return std::unexpected(std::move(info.error()));
  // Has to come before the uses below, where `*info->cert_sha256` is read without a test of its
  // own.
  if (auto usable = check_speedtest_info(*info); !usable) co_return std::unexpected(std::move(usable.error()));

  const std::string server_name = speedtest_server_name(*info, base);
  {
    // The lock covers the assignment alone; the block ends it before the stage is reported and
    // before the next co_await.
    std::lock_guard lock(progress->mutex);
    progress->server_name = server_name;
  }
  report_speedtest_stage(*progress, jobs::Measuring{jobs::MeasureStage::Connecting, server_name, {}});
  if (progress->cancel.load()) co_return speedtest_cancelled();

  // Asked on every run; the answer counts only when the hub did not say.
  auto echo = [client, url = seams.ip_echo_url.value_or(ip_echo_url())]() -> Result<std::optional<std::string>> {
    return ask_ip_echo(client, url);
  };
  // Starts now and runs alongside the test; it is waited for only while the report is filled in,
  // and only if the hub gave no address.
  auto public_ip = speedtest_detail::start(ex, spawn_blocking(std::move(echo)));

  const auto links = make_links(request);
  // Over TLS each link should get at least one stream, up to 16 for this reason: 4 streams with 6
  // links become 6, with 20 links 16, and 8 streams with 2 links stay 8.
  const std::uint32_t tls_streams =
      std::max<std::uint32_t>(streams, static_cast<std::uint32_t>(std::min<std::size_t>(links.size(), 16)));
  auto endpoints = speedtest_endpoints(*info, request.https, env_value("QUARN_SPEEDTEST_FORCE_ALT"));
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  std::shared_ptr<const QuicClientConfig> quic_config;
  if (!request.https) {
    auto cfg = speedtest_quic_client_config(*info->cert_sha256, request.cipher);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    quic_config = std::move(*cfg);
  }

  std::optional<SpeedtestPlane> plane;
  // Endpoints are tried in order and the first that connects is used. Each failure overwrites
  // this, so the final message gives the latest reason.
  Error last_error;
  for (const auto& entry : *endpoints) {
    if (progress->cancel.load()) co_return speedtest_cancelled();
    auto address = co_await resolve_endpoint(entry.host_port, links, resolve);
    if (!address) {
      last_error = std::move(address.error());
      continue;
    }
    if (!request.https) {
      auto connecting = connect_quic_links(*address, links, quic_config, progress);
      auto made = co_await std::move(connecting);
      if (!made) {
        // Cancellation is not a fault of the endpoint: trying the next one would carry on a test
        // the user has stopped.
        if (made.error().kind == ErrorKind::Cancelled) co_return std::unexpected(std::move(made.error()));
        last_error = std::move(made.error());
        continue;
      }
      // These connections only proved that the endpoint answers. The plane keeps the address,
      // links and configuration, from which ping_quic connects again.
      close_connections_done(*made);
      plane = SpeedtestQuicPlane{links, *address, quic_config};
      break;
    }
    auto probe = probe_tls(*address, entry.server_name, *info->cert_sha256, request.cipher);
    auto probed = co_await speedtest_detail::within(PROBE_LIMIT, std::move(probe));
    // An empty outer result means that the time limit passed; the inner one carries the probe's
    // own error.
    if (!probed) {
      last_error = Error(ErrorKind::Timeout, "connect: timeout");
      continue;
    }
    if (!*probed) {
      last_error = std::move(probed->error());
      continue;
    }
    plane = SpeedtestTlsPlane{*info->cert_sha256, entry.server_name, links, *address, tls_streams, request.cipher};
    break;
  }
  // Every endpoint failed: the message keeps the last reason, the kind says none could be reached.
  if (!plane) co_return fail(ErrorKind::Unreachable, last_error.message + std::string(BLOCKED_SUFFIX));

  if (progress->cancel.load()) co_return speedtest_cancelled();
  set_speedtest_phase(*progress, SPEEDTEST_PING);
  report_speedtest_stage(*progress, jobs::Measuring{jobs::MeasureStage::RoundTrip, server_name, {}});
  std::optional<double> ping;
  if (const auto* q = std::get_if<SpeedtestQuicPlane>(&*plane)) {
    auto pinging = ping_quic(*q, progress);
    ping = co_await std::move(pinging);
  } else {
    auto pinging = ping_tls(std::get<SpeedtestTlsPlane>(*plane), progress);
    ping = co_await std::move(pinging);
  }

  if (progress->cancel.load()) co_return speedtest_cancelled();
  set_speedtest_phase(*progress, SPEEDTEST_DOWN);
  report_speedtest_stage(*progress, jobs::Measuring{jobs::MeasureStage::Download, server_name, ping});
  auto downloading = run_speedtest_direction(secs, *plane, progress, false);
  auto down = co_await std::move(downloading);
  // Without a download figure there is no report, so the upload is not started.
  if (!down) co_return std::unexpected(std::move(down.error()));

  if (progress->cancel.load()) co_return speedtest_cancelled();
  set_speedtest_phase(*progress, SPEEDTEST_UP);
  report_speedtest_stage(*progress, jobs::Measuring{jobs::MeasureStage::Upload, server_name, ping});
  auto uploading = run_speedtest_direction(secs, *plane, progress, true);
  auto up = co_await std::move(uploading);
  if (!up) co_return std::unexpected(std::move(up.error()));
  // A cancel during the upload also discards the finished download figure instead of reporting
  // half a test.
  if (progress->cancel.load()) co_return speedtest_cancelled();

  SpeedtestReport report;
  report.ping_ms = ping;
  report.secs = secs;
  report.down_bps = down->bps;
  report.up_bps = up->bps;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which would turn into a huge number
  // when made unsigned.
  report.when_ms = since_epoch.count() < 0
                       ? 0
                       : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  report.server_name = server_name;
  // With one link the rows would only repeat the totals. Rates are matched to links by index, and
  // a link without an entry counts as 0.
  if (links.size() >= 2) {
    for (std::size_t i = 0; i < links.size(); ++i) {
      const double d = i < down->link_bps.size() ? down->link_bps[i] : 0.0;
      const double u = i < up->link_bps.size() ? up->link_bps[i] : 0.0;
      report.links.push_back({links[i].label(), d, u});
    }
  }
  if (info->client_ip) {
    report.my_ip = info->client_ip;
  } else if (auto got = co_await public_ip->wait(); got && *got) {
    report.my_ip = **got;
  }
  report.my_geo = speedtest_client_geo(*info);
  report.server_geo = info->server_location;
  report.https = request.https;
  // Over QUIC the number of links is reported, not the requested streams: a request for 8 streams
  // on one link shows 1.
  report.streams = request.https ? tls_streams : static_cast<std::uint32_t>(std::max<std::size_t>(1, links.size()));
  report.multiconnect = links.size() >= 2;
  co_return report;
}

}  // namespace quarn
