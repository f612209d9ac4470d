#include "agent/session/nat64.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "core/async/limit.hpp"
#include "core/env.hpp"
#include "core/error_class.hpp"
#include "core/listen_address.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "nat/peer_input.hpp"
#include "transport/https/channel.hpp"
#include "transport/https/listener.hpp"

namespace quarn {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<SocketAddress>>> system_resolve(std::string host, std::string port) {
  auto work = [host = std::move(host), port = std::move(port)]() -> Result<std::vector<SocketAddress>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) return fail(ErrorKind::NotFound, rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
    std::vector<SocketAddress> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      SocketAddress address(a->ai_addr, a->ai_addrlen);
      if (!address.empty()) out.push_back(address);
    }
    ::freeaddrinfo(found);
    return out;
  };
  co_return co_await spawn_blocking(std::move(work));
}

asio::awaitable<Result<SocketAddress>> resolve_https_host(std::string text, HostResolver resolve) {
  if (!resolve) resolve = system_resolve;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || !is_port_text(std::string_view(text).substr(colon + 1)))
    co_return fail(ErrorKind::Other, fmt::format("https: cannot resolve {}: invalid socket address syntax", text));
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string port = text.substr(colon + 1);
  auto lookup = resolve(std::move(host), std::move(port));
  auto answers = co_await std::move(lookup);
  if (!answers) co_return fail(answers.error().kind, fmt::format("https: cannot resolve {}: {}", text, answers.error().message));
  if (answers->empty()) co_return fail(ErrorKind::NotFound, fmt::format("https: no address for {}", text));
  co_return answers->front();
}

IpAddress ip_of(const SocketAddress& address) {
  if (address.family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address.data());
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    return IpAddress::v4(b);
  }
  if (address.family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address.data());
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return IpAddress::v6(b);
  }
  return IpAddress{};
}

bool is_private_ipv4(const IpAddress& ip) {
  if (!ip.is_v4()) return false;
  const auto b = ip.v4_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xC0) == 64) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::optional<Nat64Prefix> nat64_prefix_from(const std::vector<SocketAddress>& answers) {
  for (const auto& a : answers) {
    const IpAddress ip = ip_of(a);
    if (!ip.is_v6()) continue;
    const auto& b = ip.bytes();
    if (b[12] == 192 && b[13] == 0 && b[14] == 0 && (b[15] == 170 || b[15] == 171)) {
      Nat64Prefix prefix{};
      std::copy_n(b.begin(), prefix.size(), prefix.begin());
      return prefix;
    }
  }
  return std::nullopt;
}

void add_nat64_candidates(std::vector<SocketAddress>& candidates, const std::optional<Nat64Prefix>& prefix) {
  if (!prefix) return;
  const std::size_t advertised = candidates.size();
  for (std::size_t i = 0; i < advertised; ++i) {
    const IpAddress ip = ip_of(candidates[i]);
    if (!ip.is_v4() || is_private_ipv4(ip)) continue;
    std::array<std::uint8_t, 16> b{};
    std::copy(prefix->begin(), prefix->end(), b.begin());
    const auto v4 = ip.v4_bytes();
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
    auto twin = *SocketAddress::parse(IpAddress::v6(b).to_string(), candidates[i].port());
    if (std::find(candidates.begin(), candidates.end(), twin) == candidates.end()) candidates.push_back(twin);
  }
}

struct Nat64Cell::State {
  std::mutex mu;
  bool done = false;
  std::optional<Nat64Prefix> prefix;
  // Closed for its waiters when the lookup under way ends, however it ends.
  std::shared_ptr<ChannelReceiver<int>> running;
};

Nat64Cell::Nat64Cell() : s_(std::make_shared<State>()) {}

Nat64Cell& Nat64Cell::process() {
  static Nat64Cell cell;
  return cell;
}

asio::awaitable<std::optional<Nat64Prefix>> Nat64Cell::get(HostResolver resolve) {
  if (!resolve) resolve = system_resolve;
  auto s = s_;
  for (;;) {
    std::shared_ptr<ChannelReceiver<int>> wait_on;
    ChannelSender<int> lookup_done;
    {
      std::lock_guard lock(s->mu);
      if (s->done) co_return s->prefix;
      if (s->running) {
        wait_on = s->running;
      } else {
        auto [tx, rx] = make_channel<int>(1);
        lookup_done = std::move(tx);
        s->running = std::make_shared<ChannelReceiver<int>>(std::move(rx));
      }
    }
    if (wait_on) {
      auto ended = wait_on->receive();
      (void)co_await std::move(ended);
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
      continue;
    }
    // A caller dropped mid-lookup leaves the cell as it found it; its waiters then wake and one of
    // them looks up instead (the sender goes after this guard).
    struct Handoff {
      std::shared_ptr<State> s;
      bool finished = false;
      ~Handoff() {
        if (finished) return;
        std::lock_guard lock(s->mu);
        s->running.reset();
      }
    } handoff{s};
    auto lookup = resolve(std::string(NAT64_DISCOVERY_NAME), "0");
    auto answers = co_await std::move(lookup);
    std::optional<Nat64Prefix> prefix;
    if (answers) prefix = nat64_prefix_from(*answers);
    {
      std::lock_guard lock(s->mu);
      s->prefix = prefix;
      s->done = true;
      s->running.reset();
    }
    handoff.finished = true;
    co_return prefix;
  }
}

bool https_full_redial_from_env() {
  const auto v = env_value("QUARN_HTTPS_FULL_REDIAL");
  return v && trim_white_space(*v) == "1";
}

asio::awaitable<std::vector<SocketAddress>> https_candidates(std::string tcp, HostResolver resolve,
                                                            std::string& last_error) {
  std::vector<SocketAddress> out;
  std::string_view rest(tcp);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string piece(trim_white_space(rest.substr(0, comma)));
    if (!piece.empty()) {
      auto resolving = resolve_https_host(piece, resolve);
      auto address = co_await std::move(resolving);
      if (!address) {
        last_error = address.error().message;
      } else if (!is_usable_peer_ip(ip_of(*address))) {
        last_error = fmt::format("https: refusing to dial non-routable peer address {}", address->to_string());
      } else if (std::find(out.begin(), out.end(), *address) == out.end()) {
        out.push_back(*address);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  co_return out;
}

namespace {

using ProbeResult = Result<SocketAddress>;

asio::awaitable<void> run_probe(HttpsProbe probe, SocketAddress peer, std::size_t position, DialTiming timing,
                                ChannelSender<ProbeResult> report) {
  ProbeResult result = fail(ErrorKind::Other, "https probe: ended without a result");
  try {
    auto attempt = probe(peer, position, timing);
    result = co_await std::move(attempt);
  } catch (const std::exception& e) {
    result = fail(ErrorKind::Other, fmt::format("https probe {}: {}", peer.to_string(), e.what()));
  }
  auto sending = report.send(std::move(result));
  (void)co_await std::move(sending);
}

// The first probe to connect, or none; every failure overwrites `last_error` and its class. The
// probes are cancelled when this returns or is dropped.
asio::awaitable<std::optional<SocketAddress>> probe_all(const std::vector<SocketAddress>& candidates,
                                                       const HttpsProbe& probe, DialTiming timing,
                                                       std::string& last_error, WireErrorKind& last_class) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_channel<ProbeResult>(candidates.size());
  ListenerTaskGuard probes;
  for (std::size_t i = 0; i < candidates.size(); ++i) probes.spawn(ex, run_probe(probe, candidates[i], i, timing, tx));
  tx.reset();
  for (;;) {
    auto next = rx.receive();
    auto got = co_await std::move(next);
    if (!got) co_return std::nullopt;
    if (*got) co_return **got;
    last_error = got->error().message;
    last_class = step_wire_kind(got->error(), WireErrorKind::Unknown);
  }
}

}  // namespace

asio::awaitable<Result<HttpsDialed>> https_dial(std::string tcp, PairingToken token, std::string peer_fp,
                                                TlsIdentity identity, std::vector<LocalInterface> lanes,
                                                HttpsDialSeams seams) {
  const HostResolver resolve = seams.resolve ? seams.resolve : HostResolver(system_resolve);
  Nat64Cell& nat64 = seams.nat64 ? *seams.nat64 : Nat64Cell::process();
  const HttpsProbe probe = seams.probe ? seams.probe : HttpsProbe(https_dial_attempt);
  HttpsConnector connect = seams.connect;
  if (!connect) {
    connect = [&](SocketAddress peer) {
      return https_connect(lanes, peer, identity, peer_fp, token, false, seams.connect_options);
    };
  }

  std::string last_error(NO_CANDIDATES_TEXT);
  WireErrorKind last_class = WireErrorKind::Unknown;  // whether the last failure was a path that broke or timed out
  auto listing = https_candidates(tcp, resolve, last_error);
  auto candidates = co_await std::move(listing);
  if (!candidates.empty()) {
    bool has_public_v4 = false;
    for (const auto& c : candidates) {
      const IpAddress ip = ip_of(c);
      has_public_v4 = has_public_v4 || (ip.is_v4() && !is_private_ipv4(ip));
    }
    // Only a public IPv4 candidate can use a prefix: no lookup otherwise.
    if (has_public_v4) {
      auto discovering = nat64.get(resolve);
      const auto prefix = co_await std::move(discovering);
      add_nat64_candidates(candidates, prefix);
    }
  }

  std::optional<SocketAddress> winner;
  if (!candidates.empty()) {
    auto probing = probe_all(candidates, probe, seams.probe_timing, last_error, last_class);
    winner = co_await std::move(probing);
  }

  if (winner || https_full_redial_from_env()) {
    std::vector<SocketAddress> order;
    if (winner) order.push_back(*winner);
    for (const auto& c : candidates)
      if (!winner || !(c == *winner)) order.push_back(c);
    for (const auto& peer : order) {
      auto attempt = connect(peer);
      auto limited = detail::with_limit(seams.connect_limit, std::move(attempt));
      auto outcome = co_await std::move(limited);
      if (!outcome) {
        last_error = fmt::format("https connect {}: no response (timed out)", peer.to_string());
        last_class = WireErrorKind::Timeout;
        continue;
      }
      if (!*outcome) {
        last_error = outcome->error().message;
        last_class = step_wire_kind(outcome->error(), WireErrorKind::Unknown);
        continue;
      }
      co_return HttpsDialed{std::move(**outcome), peer};
    }
  }
  co_return std::unexpected(Error(
      ErrorKind::Other, last_class,
      fmt::format("https: could not reach the receiver at any advertised address [{}] — make sure both machines are on "
                  "the same LAN and the firewall allows quarn (last: {})",
                  tcp, last_error)));
}

}  // namespace quarn
