/*
 * Lists local interfaces and measures, over plain HTTP, what each one reaches. Both network checks
 * first turn the options into a list of source links and one IPv4 target, then run one coroutine
 * per link that connects, sends a request and reads the answer under time limits. The egress check
 * goes link by link and compares the addresses seen, while the speed check downloads on all links
 * at once and adds up the rates. A failed probe becomes an output line and does not stop the
 * others; only a failed setup ends the command with an error. The formatting and parsing functions
 * do no network work, and results go to stdout while progress and verdicts go to stderr.
 */
#include "cli/commands/interface_checks.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/display_text.hpp"
#include "core/on_strand.hpp"
#include "nat/local_ips.hpp"
#include "transport/https/tcp.hpp"

namespace quarn::cli {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Both the echo parser and BodyCounter use this; the counter's restart rule on a mismatch fits
// this exact sequence, so a change here needs a change there.
constexpr std::string_view HEAD_END = "\r\n\r\n";

// A fixed set of characters, independent of the locale and well defined for negative char values,
// which std::isspace is not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// `op`, or none when `limit` passed first (the operation is cancelled then).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  // The timer starts before the operation does, so the limit covers the operation's whole run.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // On one strand: the egress check runs on the command's runtime, a pool when it has more threads.
  auto race = on_strand(std::move(op) || std::move(expired));
  // The || operator cancels the loser and waits for it to finish, so nothing of the operation
  // still runs after this line. Index 0 means the operation won, index 1 the timer.
  auto raced = co_await std::move(race);
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// The resolved target: the first IPv4 address of (host, 80).
asio::awaitable<Result<SocketAddress>> resolve_probe_target(const std::string& host) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, answers] = co_await resolver.async_resolve(host, std::to_string(PROBE_PORT), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ErrorKind::Unreachable, fmt::format("resolve {}: {}", host, ec.message()));
  // IPv6 answers are skipped, so a host that has only those ends in the NotFound error below.
  for (const auto& entry : answers) {
    const auto ep = entry.endpoint();
    if (ep.address().is_v4()) co_return SocketAddress(ep.data(), static_cast<socklen_t>(ep.size()));
  }
  co_return fail(ErrorKind::NotFound, fmt::format("no IPv4 address for {}", host));
}

struct ProbeSetup {
  std::vector<LocalInterface> targets;
  SocketAddress address;
};

// Prepares what both checks share. The links are settled before the name lookup, so a command with
// nothing to probe fails without a DNS query.
asio::awaitable<Result<ProbeSetup>> probe_setup(const std::vector<IpAddress>& requested, const std::string& host) {
  ProbeSetup setup;
  std::vector<quarn::IpAddress> wanted;
  for (const auto& ip : requested) {
    // The command line's address type is converted to the platform's through its text form; an
    // address that does not parse back is left out.
    if (auto parsed = quarn::IpAddress::parse(ip.to_string())) wanted.push_back(*parsed);
  }
  setup.targets = local_ips(wanted);
  if (setup.targets.empty()) co_return fail(ErrorKind::NotFound, "no usable interfaces resolved — run `quarn interfaces`");
  auto address = co_await resolve_probe_target(host);
  if (!address) co_return std::unexpected(address.error());
  setup.address = *address;
  co_return setup;
}

// A socket from the target's source address to `address`, within the connect limit.
asio::awaitable<Result<tcp::socket>> connect_probe(const LocalInterface& target, const SocketAddress& address,
                                                    std::chrono::milliseconds limit) {
  // The source and the dial are locals of this coroutine, so they last until the awaited connect
  // has ended.
  const std::optional<LocalInterface> source = target;
  auto dial = connect_tcp(address, source);
  auto connected = co_await within(limit, std::move(dial));
  // There are two layers to unpack: an empty optional means the limit passed, while an error
  // inside it means the dial itself failed.
  if (!connected) co_return fail(ErrorKind::Timeout, "connect timed out");
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  // Tuning needs the descriptor while the wrapper still holds it, so it comes before release()
  // hands it to the Asio socket.
  tune_tcp_socket(connected->value().fd(), false);
  tcp::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(address.family() == AF_INET6 ? tcp::v6() : tcp::v4(), connected->value().release(), ec);
  if (ec) co_return fail(ErrorKind::Io, ec.message());
  co_return std::move(sock);
}

// The request is taken by value so that its bytes live in this coroutine's frame until the write
// ends; async_write sends the whole buffer or reports an error.
asio::awaitable<Result<void>> send_all(tcp::socket& sock, std::string request) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return fail(ErrorKind::Io, ec.message());
  co_return Result<void>{};
}

// Everything until the peer closes, keeping at most ECHO_RESPONSE_LIMIT bytes.
asio::awaitable<Result<std::string>> read_to_close(tcp::socket& sock) {
  std::string got;
  std::vector<char> buf(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Past the limit the loop goes on reading but drops the data, so the peer's close still ends
    // it. With 1,040,000 bytes held and 16,384 read, 8,576 are kept. The size never exceeds the
    // limit, so the subtraction cannot wrap.
    if (got.size() < ECHO_RESPONSE_LIMIT) got.append(buf.data(), std::min(n, ECHO_RESPONSE_LIMIT - got.size()));
    // The peer's close is the normal end of the answer, so it must be tested before the general
    // error case.
    if (ec == asio::error::eof) co_return got;
    if (ec) co_return fail(ErrorKind::Io, ec.message());
  }
}

// Gives the address the host reports for this link. The arguments are values because the coroutine
// starts only when awaited and must not depend on the caller's variables.
asio::awaitable<Result<std::string>> egress_probe(LocalInterface target, SocketAddress address, std::string host,
                                                  ProbeLimits limits) {
  auto connected = co_await connect_probe(target, address, limits.connect);
  if (!connected) co_return std::unexpected(connected.error());
  tcp::socket& sock = *connected;
  auto sent = co_await send_all(sock, fmt::format("GET / HTTP/1.0\r\nHost: {}\r\nUser-Agent: quarn-egress-check\r\n\r\n", host));
  if (!sent) co_return std::unexpected(sent.error());
  auto reading = read_to_close(sock);
  // One limit covers the whole answer, so a host that trickles bytes cannot extend it.
  auto answer = co_await within(limits.echo_read, std::move(reading));
  if (!answer) co_return fail(ErrorKind::Timeout, "read timed out");
  if (!*answer) co_return std::unexpected(answer->error());
  co_return echo_body_address(**answer);
}

// Downloads up to `cap` body bytes over one link. Failures are returned inside the SpeedProbe, not
// thrown or returned as a Result, so a link keeps its place in the result list. The arguments are
// values because the coroutine is stored first and started later.
asio::awaitable<SpeedProbe> speed_probe(LocalInterface target, SocketAddress address, std::string host,
                                        std::string path, std::uint64_t cap, ProbeLimits limits) {
  SpeedProbe out;
  auto connected = co_await connect_probe(target, address, limits.connect);
  if (!connected) {
    out.error = std::move(connected.error());
    co_return out;
  }
  tcp::socket& sock = *connected;
  auto sent = co_await send_all(sock, fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\n\r\n", path, host));
  if (!sent) {
    out.error = std::move(sent.error());
    co_return out;
  }
  // The clock starts after the request is sent, so connecting does not lower the rate, but the
  // wait for the first response byte counts.
  const auto started = std::chrono::steady_clock::now();
  std::vector<char> buf(SPEED_PROBE_BUFFER);
  BodyCounter counter;
  // The cap is tested between reads, so the total can pass it by up to one byte less than the
  // buffer size. The limit inside applies to each read, so a slow but steady download is not cut
  // off.
  while (out.bytes < cap) {
    auto read = sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto got = co_await within(limits.speed_read, std::move(read));
    if (!got) break;  // a stalled host ends the measurement with what arrived
    auto [ec, n] = *got;
    // Only body bytes count towards the cap and the rate; the counter leaves out the response
    // head.
    out.bytes += counter.feed(std::string_view(buf.data(), n));
    if (ec == asio::error::eof) break;
    if (ec) {
      // `secs` stays 0 here, which does no harm because speed_probe_line looks at the error first.
      out.error = Error(ErrorKind::Io, ec.message());
      co_return out;
    }
  }
  out.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  co_return out;
}

}  // namespace

std::string interfaces_listing(const std::vector<NetInterface>& entries) {
  std::string out = fmt::format("{:<26} {:<39} {:>6}\n", "INTERFACE", "ADDRESS", "INDEX");
  for (const auto& e : entries) {
    const std::string index = e.index ? std::to_string(*e.index) : "-";
    // The virtual note wins when an interface is both virtual and unreachable.
    const char* note = e.is_virtual ? "  (virtual — not for bonding)" : !e.reachable ? "  (loopback/link-local)" : "";
    out += fmt::format("{:<26} {:<39} {:>6}{}\n", escape_unsafe_chars(e.name), e.ip.to_string(), index, note);
  }
  return out;
}

std::string probe_label(const LocalInterface& target) {
  return fmt::format("{} [{}]", target.address.ip_string(), target.label ? escape_unsafe_chars(*target.label) : "?");
}

// Takes the text between the first blank line and a second one, if there is one, and returns its
// first non-blank line. "HTTP/1.0 200 OK\r\n\r\nabc\ndef" gives "abc". Without a blank line there
// is no body, and the result is the error.
Result<std::string> echo_body_address(std::string_view response) {
  std::string_view body;
  if (const auto start = response.find(HEAD_END); start != std::string_view::npos) {
    body = response.substr(start + HEAD_END.size());
    body = body.substr(0, body.find(HEAD_END));
  }
  body = trim(body);
  while (!body.empty()) {
    const auto nl = body.find('\n');
    // With no newline left, `nl` is npos and substr takes the whole rest.
    std::string_view line = body.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) return escape_unsafe_chars(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return fail(ErrorKind::Invalid, "empty response body");
}

std::optional<std::string> egress_verdict(std::size_t targets, std::size_t distinct, std::string_view host) {
  // A single link has nothing to be compared with.
  if (targets < 2) return std::nullopt;
  // Each successful probe adds its address to the set, so zero distinct addresses means that none
  // succeeded.
  if (distinct == 0) return fmt::format("all probes failed — could not reach {} on any interface\n", host);
  if (distinct == 1) {
    return std::string(
        "WARNING: every interface shows the SAME public IP — they share one uplink (bonding won't add bandwidth) or "
        "egress steering didn't take.\n");
  }
  return fmt::format(
      "OK: {} distinct public IPs — the links egress different networks, so multiconnect will aggregate their "
      "bandwidth.\n",
      distinct);
}

// Sets `*rate` only when a speed was worked out, so the caller's optional stays empty for an error
// or no data. 25,000,000 bytes in 4 seconds give 50.0 Mbit/s and "25.0 MB in 4.0s".
std::string speed_probe_line(const std::string& label, const SpeedProbe& probe, std::optional<double>* rate) {
  if (probe.error) return fmt::format("  {:30} ERROR: {}\n", label, escape_unsafe_chars(probe.error->message));
  // Also keeps the division below from dividing by zero.
  if (probe.secs <= 0) return fmt::format("  {:30} (no data)\n", label);
  const double mbit = static_cast<double>(probe.bytes) * 8.0 / probe.secs / 1'000'000.0;
  if (rate) *rate = mbit;
  return fmt::format("  {:30} {:>8.1f} Mbit/s   ({:.1f} MB in {:.1f}s)\n", label, mbit,
                     static_cast<double>(probe.bytes) / 1e6, probe.secs);
}

std::size_t BodyCounter::feed(std::string_view chunk) {
  if (in_body_) return chunk.size();
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    // On a mismatch a '\r' may itself begin the terminator, so matching restarts at 1, not 0. In
    // "\r\n\r\r\n\r\n" the fourth character drops the count from 3 to 1, and the end is still
    // found.
    if (chunk[i] == HEAD_END[static_cast<std::size_t>(matched_)]) ++matched_;
    else matched_ = chunk[i] == '\r' ? 1 : 0;
    if (matched_ == static_cast<int>(HEAD_END.size())) {
      in_body_ = true;
      // The rest after position i is body. If the last chunk ended in the first "\r", then
      // "\n\r\nAB" completes the match at i = 2 and gives 5 - 2 - 1 = 2.
      return chunk.size() - i - 1;
    }
  }
  return 0;
}

Result<void> run_interfaces_command() {
  write_stdout(interfaces_listing(usable_interfaces()));
  return {};
}

// Probes the links one after another, so the lines come out in the order of the targets. A failed
// probe prints its error and the command still succeeds.
asio::awaitable<Result<void>> run_egress_check(EgressCheck options, ProbeLimits limits) {
  auto setup = co_await probe_setup(options.interface, options.host);
  if (!setup) co_return std::unexpected(setup.error());
  write_stderr(fmt::format("egress check via http://{} ({}):\n", options.host, setup->address.to_string()));
  std::set<std::string> distinct;
  for (const auto& target : setup->targets) {
    auto probe = egress_probe(target, setup->address, options.host, limits);
    auto seen = co_await std::move(probe);
    const std::string label = probe_label(target);
    if (seen) {
      write_stdout(fmt::format("  {:30} -> {}\n", label, *seen));
      distinct.insert(*seen);
    } else {
      write_stdout(fmt::format("  {:30} -> ERROR: {}\n", label, escape_unsafe_chars(seen.error().message)));
    }
  }
  if (auto verdict = egress_verdict(setup->targets.size(), distinct.size(), options.host)) write_stderr(*verdict);
  co_return Result<void>{};
}

using ProbeResults = std::tuple<std::vector<std::exception_ptr>, std::vector<SpeedProbe>>;

// Runs every probe at once, each on a strand of `pool` of its own, and waits for all of them. The
// group starts its tasks in a loop over its list, so none may report back before the loop is done:
// this runs on a strand (the caller's `on_strand`) and each probe reports back to it.
asio::awaitable<ProbeResults> all_probes(asio::any_io_executor pool, std::vector<asio::awaitable<SpeedProbe>> probes) {
  const auto here = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(here, std::declval<asio::awaitable<SpeedProbe>>(), asio::deferred));
  // Deferred tasks do not run yet; they start when the group is awaited.
  std::vector<Spawned> tasks;
  for (auto& probe : probes) {
    // The download runs on its own strand of the pool, so links can progress in parallel, while
    // the spawn on `here` brings the completion back to this strand.
    auto elsewhere = on_strand(asio::make_strand(pool), std::move(probe));
    tasks.push_back(asio::co_spawn(here, std::move(elsewhere), asio::deferred));
  }
  auto group = asio::experimental::make_parallel_group(std::move(tasks));
  // wait_for_all cancels nothing, so one failed probe leaves the others running to their end.
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // Errors and results are in the order of the probes, whatever order they finished in; the caller
  // relies on that to match them to targets by index.
  auto [order, errors, results] = co_await std::move(waiting);
  (void)order;
  co_return ProbeResults{std::move(errors), std::move(results)};
}

asio::awaitable<Result<void>> run_speed_check(SpeedCheck options, ProbeLimits limits) {
  auto setup = co_await probe_setup(options.interface, options.host);
  if (!setup) co_return std::unexpected(setup.error());
  // The product is held at the maximum instead of wrapping: 10 gives 10,485,760 bytes, while
  // 17,592,186,044,416 (2^44) would wrap to 0 and gives the maximum.
  const std::uint64_t cap =
      options.mb > std::numeric_limits<std::uint64_t>::max() / 1048576 ? std::numeric_limits<std::uint64_t>::max()
                                                                        : options.mb * 1048576;
  write_stderr(fmt::format("speed check: pulling up to {} MB/link from http://{}{} ({}) over {} interface(s) concurrently…\n",
                           options.mb, options.host, options.path, setup->address.to_string(), setup->targets.size()));
  // These coroutines are only created here; none connects until all_probes starts them together.
  std::vector<asio::awaitable<SpeedProbe>> probes;
  for (const auto& target : setup->targets)
    probes.push_back(speed_probe(target, setup->address, options.host, options.path, cap, limits));
  // The plain executor is passed in as the pool before on_strand moves all_probes to a strand, so
  // the probes' own strands are made from the command's executor.
  auto pulling = on_strand(all_probes(co_await asio::this_coro::executor, std::move(probes)));
  auto [errors, results] = co_await std::move(pulling);
  double sum = 0;
  int rated = 0;
  for (std::size_t i = 0; i < setup->targets.size(); ++i) {
    if (errors[i]) continue;  // a task that ended abnormally gives no line
    std::optional<double> rate;
    write_stdout(speed_probe_line(probe_label(setup->targets[i]), results[i], &rate));
    if (rate) {
      sum += *rate;
      ++rated;
    }
  }
  // A sum needs at least two links that gave a rate; failed links and those without data are not
  // counted.
  if (rated >= 2) {
    write_stderr(fmt::format(
        "AGGREGATE (sum of concurrent per-link rates): {:.1f} Mbit/s — this is the bandwidth multiconnect bonds together.\n",
        sum));
  }
  co_return Result<void>{};
}

}  // namespace quarn::cli
