// The signalling client's dial: the bearer decision, the resolver and the staggered connection race;
// the TLS and WebSocket handshakes are client_ws_tls.cpp and client_ws_plain.cpp.

#include <mutex>
#include <set>
#include <tuple>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>

#include "core/error_class.hpp"
#include "core/notices.hpp"
#include "core/on_strand.hpp"
#include "core/uri.hpp"
#include "signal/detail/client_names.hpp"
#include "signal/detail/ws_connection.hpp"
#include "signal/url_check.hpp"

namespace quarn {

namespace {

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string strip_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return std::string(host);
}

}  // namespace

SignalStream::SignalStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;
SignalStream::~SignalStream() = default;

// ---------------------------------------------------------------------------------------------------
// Dial

std::vector<std::string> interleave_families(const std::vector<std::string>& addresses) {
  std::vector<std::string> v4, v6;
  for (const auto& a : addresses) (a.find(':') != std::string::npos ? v6 : v4).push_back(a);
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v6.size()) out.push_back(v6[i]);
    if (i < v4.size()) out.push_back(v4[i]);
  }
  return out;
}

namespace {

struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool cancelled = false;
  bool timed_out = false;
};

struct AttemptResult {
  std::optional<tcp::socket> socket;
  std::string error;
  bool refused = false;  // the address answered with a refusal: nothing listens there
};
using ResultQueue = detail::AsyncQueue<AttemptResult>;

// The dial's task group: every attempt still running is cancelled, and its socket closed, when the
// group goes (a winner was found, the dial failed, or the dial itself was dropped).
struct AttemptGroup {
  asio::any_io_executor strand;
  std::vector<std::shared_ptr<Attempt>> attempts;
  ~AttemptGroup() {
    asio::dispatch(strand, [attempts = std::move(attempts)] {
      for (const auto& a : attempts) {
        a->cancelled = true;
        a->timer.cancel();
        error_code ignored;
        a->socket.close(ignored);
      }
    });
  }
};

asio::awaitable<void> connect_attempt(std::shared_ptr<Attempt> a, tcp::endpoint ep, std::size_t index,
                                      SignalOptions options, std::shared_ptr<ResultQueue> results) {
  const auto address = endpoint_text(ep);
  a->timer.expires_after(options.stagger * static_cast<long>(index));
  co_await a->timer.async_wait(tuple_awaitable);
  if (a->cancelled) co_return;
  if (options.on_attempt_start) options.on_attempt_start(index, address);

  a->timer.expires_after(options.attempt_timeout);
  a->timer.async_wait([a](error_code ec) {
    if (ec || a->cancelled) return;
    a->timed_out = true;
    error_code ignored;
    a->socket.close(ignored);
  });
  error_code ec;
  a->socket.open(ep.protocol(), ec);
  if (!ec) std::tie(ec) = co_await a->socket.async_connect(ep, tuple_awaitable);
  a->timer.cancel();
  if (a->cancelled) co_return;
  if (a->timed_out)
    results->push(AttemptResult{std::nullopt, fmt::format("signal dial {}: connect timed out", address)});
  else if (ec)
    results->push(AttemptResult{std::nullopt, fmt::format("signal dial {}: {}", address, ec.message()),
                                ec == asio::error::connection_refused});
  else
    results->push(AttemptResult{std::move(a->socket), {}});
}

// Staggered attempts over the ordered addresses; the first to connect wins.
asio::awaitable<Result<tcp::socket>> race(asio::any_io_executor strand, std::vector<tcp::endpoint> endpoints,
                                          std::string host, SignalOptions options) {
  auto results = ResultQueue::create();
  AttemptGroup group{strand, {}};
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    auto a = std::make_shared<Attempt>(strand);
    group.attempts.push_back(a);
    auto task = connect_attempt(a, endpoints[i], i, options, results);
    asio::co_spawn(strand, std::move(task), [results](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        results->push(AttemptResult{std::nullopt, fmt::format("signal dial: {}", ex.what())});
      } catch (...) {
        results->push(AttemptResult{std::nullopt, "signal dial: connection attempt ended abnormally"});
      }
    });
  }
  std::string last = "signal dial: no address for " + host;
  // Refused at every address: no hub listens there, which a retry soon after will not change.
  bool all_refused = !endpoints.empty();
  for (std::size_t left = endpoints.size(); left > 0;) {
    if (auto r = results->try_pop()) {
      --left;
      if (r->socket) co_return std::move(*r->socket);
      last = std::move(r->error);
      all_refused = all_refused && r->refused;
      continue;
    }
    auto wait = results->wait();
    co_await std::move(wait);
  }
  // Otherwise the hub was not reached this time (a connect that timed out or broke): another try may.
  co_return fail(all_refused ? ErrorKind::Unreachable : ErrorKind::ConnectionLost, last);
}

asio::awaitable<Result<std::vector<std::string>>> system_resolve(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  const auto service = std::to_string(port);
  auto [ec, found] = co_await resolver.async_resolve(host, service, tuple_awaitable);
  // Only the resolver's "no such name" is final; a name server that did not answer may yet.
  if (ec) co_return fail(ec == asio::error::host_not_found ? ErrorKind::NotFound : ErrorKind::Other, ec.message());
  std::vector<std::string> out;
  for (const auto& entry : found) out.push_back(entry.endpoint().address().to_string());
  co_return out;
}

// Whether the refusal for this hub address is still unsaid in this process: a run dials its hub for
// every attempt and rung, and the line says nothing new the second time.
bool first_refusal_for(const std::string& url) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> said;
  std::lock_guard lock(mutex);
  return said.insert(url).second;
}

// The bearer decision, made before any network activity.
asio::awaitable<std::optional<std::string>> decide_bearer(std::string url) {
  if (!is_trusted_signal_host(url)) {
    // Said only when there is a sign-in to refuse: every front end holds the bearer while signed
    // in, and installs the provider whether or not anyone is, so without a sign-in the line spoke
    // of a token that did not exist.
    if (signal_bearer() && first_refusal_for(url))
      write_notice(fmt::format(
          "[signal] refusing to attach bearer token to untrusted or cleartext signal URL ({}): dialing "
          "without Authorization. Set QUARN_SIGNAL_TRUSTED_HOSTS to allow a self-hosted wss:// server.\n",
          url));
    co_return std::nullopt;
  }
  if (auto provider = signal_token_provider()) {
    auto fetch = provider();
    auto fresh = co_await std::move(fetch);
    if (fresh) set_signal_bearer(std::move(fresh));
  }
  co_return signal_bearer_header();
}

std::string dial_url_error_text(const SignalUrlFault& fault) {
  switch (fault.why) {
    case SignalUrlFault::Why::NotAUrl: return "signal dial: bad url: " + fault.detail;
    case SignalUrlFault::Why::Scheme: return "signal dial: URL error: unsupported URL scheme: " + fault.detail;
    case SignalUrlFault::Why::NoHost: break;
  }
  return "signal dial: bad url: no host";
}

asio::awaitable<Result<SignalStream>> dial_on_strand(std::string url, SignalOptions options,
                                                     asio::any_io_executor strand) {
  // A URL that cannot work fails before the token fetch, the resolver and the connect.
  if (auto fault = signal_url_fault(url)) co_return fail(ErrorKind::Invalid, dial_url_error_text(*fault));
  const boost::urls::url_view u = *parse_absolute_uri(url);
  const std::string scheme(u.scheme());

  auto bearer_op = decide_bearer(url);
  auto authorization = co_await std::move(bearer_op);

  const std::string host(u.encoded_host());
  const std::string bare_host = strip_brackets(host);
  const std::uint16_t port = u.has_port() ? u.port_number() : (scheme == "wss" ? 443 : 80);

  auto resolver = options.resolve ? options.resolve : SignalOptions::Resolver(system_resolve);
  auto resolve_op = resolver(bare_host, port);
  auto resolved = co_await std::move(resolve_op);
  // A name that does not exist is as final as a hub that refuses the connection (the resolver says
  // NotFound); a name server that did not answer may answer the next attempt.
  if (!resolved)
    co_return fail(resolved.error().kind == ErrorKind::NotFound ? ErrorKind::Unreachable : ErrorKind::ConnectionLost,
                   fmt::format("signal dial: resolve {}: {}", host, resolved.error().message));

  std::vector<tcp::endpoint> endpoints;
  for (const auto& text : interleave_families(*resolved)) {
    error_code ec;
    const auto addr = asio::ip::make_address(text, ec);
    if (!ec) endpoints.emplace_back(addr, port);
  }
  auto race_op = race(strand, std::move(endpoints), host, options);
  auto socket = co_await std::move(race_op);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);

  std::string host_header(u.encoded_host_and_port());
  std::string target(u.encoded_target());
  if (target.empty()) target = "/";

  detail::UpgradeRequest request{std::move(host_header), std::move(target), std::move(authorization)};
  auto impl = std::make_unique<SignalStream::Impl>();
  impl->strand = strand;
  if (scheme == "wss") {
    auto open = detail::open_tls_ws(std::move(*socket), bare_host, options.extra_roots_pem, std::move(request));
    auto conn = co_await std::move(open);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    impl->conn = std::move(*conn);
  } else {
    auto open = detail::open_plain_ws(std::move(*socket), std::move(request));
    auto conn = co_await std::move(open);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    impl->conn = std::move(*conn);
  }
  co_return SignalStream(std::move(impl));
}

}  // namespace

namespace {

// co_spawn hands results through a default-constructed value; Result<SignalStream> has none.
asio::awaitable<std::optional<Result<SignalStream>>> dial_wrapped(std::string url, SignalOptions options,
                                                                  asio::any_io_executor strand) {
  auto op = dial_on_strand(std::move(url), std::move(options), strand);
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<Result<SignalStream>> dial_signal(std::string url, SignalOptions options) {
  auto ex = co_await asio::this_coro::executor;
  asio::any_io_executor strand = asio::make_strand(ex);
  auto op = dial_wrapped(std::move(url), std::move(options), strand);
  // Through on_strand's bridge: a plain co_spawn hands the caller's cancellation to the strand by a
  // raw pointer into the caller's slot, freed when a dial that ends just then resumes the caller.
  auto run = on_strand(strand, std::move(op));
  auto result = co_await std::move(run);
  // A dial that failed on our side of the hub is a signalling failure; the hub's own answer keeps
  // the kind it named.
  if (!*result && !result->error().wire) result->error().wire = WireErrorKind::Signal;
  co_return std::move(*result);
}

}  // namespace quarn
