// The relay's accept loop, handshake, pairing and parking. Every refusal just closes the socket:
// the relay never writes a byte its clients did not send.
#include "signal-server/signalling/relay_tcp.hpp"

#include <atomic>
#include <cstring>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"
#include "signal-server/signalling/detail/relay_tcp.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

// Counts connections whose header passed; ids only tell waiters apart.
std::atomic<std::uint64_t> next_connection_id{1};

IpAddr client_addr(const tcp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return IpAddr::v4(a.to_v4().to_bytes());
  return IpAddr::v6(a.to_v6().to_bytes()).unmapped();
}

void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.close(ignored);
}

struct Refused {};
struct Paired {
  tcp::socket partner;
  IpAddr partner_addr;
};
// The timer has two meanings for the parked task: cancelled means a partner took the stream,
// expired means the time ran out. The partner posts the cancel to the timer's executor, which is
// the parked task's strand. It therefore runs only once that task has suspended in its wait,
// whereas a cancel made before the wait began would have no effect.
struct Parked {
  std::shared_ptr<asio::steady_timer> hand_over;
};
using PairOutcome = std::variant<Refused, Paired, Parked>;

// Takes the oldest waiter of the other role, or parks `stream` in this role's queue.
PairOutcome pair_or_park(RelayShared& shared, const RelayHeader& header, std::uint64_t id, tcp::socket& stream,
                         const IpAddr& addr, const asio::any_io_executor& ex) {
  // Looking for a partner and parking happen under one lock. Otherwise two clients with opposite
  // roles could each find the other queue empty and both park.
  std::lock_guard lock(shared.waiting_mutex);
  auto it = shared.waiting.find(header.key);
  if (it == shared.waiting.end()) {
    // The key limit applies to new keys only: with 4096 keys waiting, a client with another key is
    // refused, while one whose partner is already parked still gets paired.
    if (shared.waiting.size() >= shared.options.max_keys) return Refused{};
    it = shared.waiting.try_emplace(header.key).first;
  }
  auto& slot = it->second;
  // parse_relay_header lets only roles 0 and 1 through, so both indexes stay within the two
  // queues.
  auto& others = slot.queues[1 - header.role];
  auto& mine = slot.queues[header.role];
  if (!others.empty()) {
    RelayWaiter w = std::move(others.front());
    others.pop_front();
    // The parked task may have timed out already and be waiting for this lock; the pairing holds
    // either way, it just finds itself gone from the queue.
    asio::post(w.hand_over->get_executor(), [t = w.hand_over] { t->cancel(); });
    // A key without waiters must not stay in the table, where it would go on counting against
    // max_keys.
    if (others.empty() && mine.empty()) shared.waiting.erase(it);
    return Paired{std::move(w.stream), w.addr};
  }
  if (mine.size() >= shared.options.max_waiters) {
    // The slot can only be empty here when max_waiters is 0; the entry just created for the key is
    // then taken out again.
    if (others.empty() && mine.empty()) shared.waiting.erase(it);
    return Refused{};
  }
  auto timer = std::make_shared<asio::steady_timer>(ex, shared.options.park_timeout);
  // The stream moves into the queue, so from here the caller's socket is an empty shell and the
  // connection lives or dies with this entry.
  mine.push_back(RelayWaiter{id, std::move(stream), timer, addr});
  return Parked{std::move(timer)};
}

// A parked client whose time ran out leaves its queue; nothing happens when a partner took it.
void unpark(RelayShared& shared, const RelayKey& key, std::uint8_t role, std::uint64_t id) {
  std::lock_guard lock(shared.waiting_mutex);
  auto it = shared.waiting.find(key);
  if (it == shared.waiting.end()) return;
  auto& queue = it->second.queues[role];
  // The search goes by id because other clients with the same key and role may be queued too, and
  // a partner may have taken this one between the timer's expiry and the lock.
  for (auto w = queue.begin(); w != queue.end(); ++w) {
    if (w->id == id) {
      queue.erase(w);  // closes the parked connection
      break;
    }
  }
  if (it->second.queues[0].empty() && it->second.queues[1].empty()) shared.waiting.erase(it);
}

// A copy direction's result as a cancellation condition: the first failure stops the other one.
struct StopOnFailure {
  asio::cancellation_type_t operator()() const { return asio::cancellation_type::none; }
  // A clean end of input gives none, so a client that has finished sending can still receive the
  // rest of the answer. An exception or a failed result cancels the other direction, even in the
  // middle of a read or a throttle sleep.
  asio::cancellation_type_t operator()(const std::exception_ptr& ep, const Result<void>& r) const {
    return ep || !r ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// Both sockets live in this coroutine's frame and the two pipes only refer to them, so the frame
// has to outlast both directions.
awaitable<void> run_pipes(tcp::socket later, IpAddr later_addr, tcp::socket waiter, IpAddr waiter_addr,
                          std::shared_ptr<RelayShared> shared) {
  const auto ex = co_await asio::this_coro::executor;
  // The pipe takes the writer first: this one reads from the later client and writes to the one
  // that was parked.
  auto forward = relay_tcp_pipe(waiter, later, *shared, later_addr, waiter_addr);
  auto backward = relay_tcp_pipe(later, waiter, *shared, waiter_addr, later_addr);
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(forward), asio::deferred),
                                                       asio::co_spawn(ex, std::move(backward), asio::deferred));
  // The group completes only when both directions have ended, also after a cancellation, so no
  // operation is pending on the sockets when they are closed.
  co_await group.async_wait(StopOnFailure{}, asio::use_awaitable);
  close_quietly(later);
  close_quietly(waiter);
}

}  // namespace

// The layout is 4 bytes of tag, one byte that must be 1, one byte of role (0 or 1) and the 32-byte
// key from offset 6, which makes 38. Anything else gives nothing and the connection is dropped.
std::optional<RelayHeader> parse_relay_header(std::span<const std::uint8_t, RELAY_HEADER_SIZE> bytes) {
  if (std::memcmp(bytes.data(), "QRNR", 4) != 0 || bytes[4] != 1 || bytes[5] > 1) return std::nullopt;
  RelayHeader h;
  h.role = bytes[5];
  std::memcpy(h.key.data(), bytes.data() + 6, h.key.size());
  return h;
}

// The later members read options, not opts, which has been moved from by then.
RelayShared::RelayShared(RelayOptions opts, RelaySleeper sleep)
    : options(std::move(opts)),
      addrs(std::make_shared<RelayAddrTable>(options.rate.value_or(relay_tcp_rate()), options.clock)),
      pool(std::make_shared<RelayPermitPool>(options.permits)),
      sleeper(std::move(sleep)) {}

std::size_t RelayShared::waiting_keys() {
  std::lock_guard lock(waiting_mutex);
  return waiting.size();
}

std::size_t RelayShared::waiting_count(const RelayKey& key, int role) {
  std::lock_guard lock(waiting_mutex);
  auto it = waiting.find(key);
  return it == waiting.end() ? 0 : it->second.queues[role].size();
}

// The task that arrives second runs both copy directions; the parked one merely waits on its timer
// and ends once it is handed over. On a refusal the stream is still owned by this frame and closes
// when the coroutine returns.
awaitable<void> relay_tcp_handle(tcp::socket stream, IpAddr addr, std::shared_ptr<RelayShared> shared,
                                 [[maybe_unused]] RelayConnGuard guard) {
  const auto ex = co_await asio::this_coro::executor;

  std::array<std::uint8_t, RELAY_HEADER_SIZE> raw{};
  asio::steady_timer deadline(ex, shared->options.header_timeout);
  auto read_header = asio::async_read(stream, asio::buffer(raw), as_result);
  auto header_time = deadline.async_wait(as_result);
  // Whichever finishes first cancels the other. Index 0 means the read came first, and the inner
  // value is its error code, so a timeout, an early close and a short header all end here.
  const auto first = co_await (std::move(read_header) || std::move(header_time));
  if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return;
  const auto header = parse_relay_header(raw);
  if (!header) co_return;
  const std::uint64_t id = next_connection_id.fetch_add(1, std::memory_order_relaxed);

  auto outcome = pair_or_park(*shared, *header, id, stream, addr, ex);
  if (auto* paired = std::get_if<Paired>(&outcome)) {
    auto pipes = run_pipes(std::move(stream), addr, std::move(paired->partner), paired->partner_addr, shared);
    co_await std::move(pipes);
  } else if (auto* parked = std::get_if<Parked>(&outcome)) {
    // Cancelled: handed over, the stream is the partner's now. Expired: give up unless a partner
    // took it in the meantime.
    auto [ec] = co_await parked->hand_over->async_wait(as_result);
    if (!ec) unpark(*shared, header->key, header->role, id);
  }
  // The guard goes with the task, whichever way it ended.
}

awaitable<void> relay_tcp_serve(ListenSocket listener, std::shared_ptr<RelayShared> shared) {
  const auto ex = co_await asio::this_coro::executor;
  // The reference stays valid because the shared parameter is kept in this coroutine's frame.
  const auto& opts = shared->options;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  const bool v6 = listener.is_v6();
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listener.fd(), ec);
  if (ec) co_return;  // the listener still owns and closes the socket
  // Given up only after the acceptor has taken the descriptor, so that exactly one of the two
  // closes it.
  listener.release();

  asio::steady_timer pause(ex);
  unsigned failures = 0;
  for (;;) {
    boost::system::error_code accept_ec;
    tcp::socket stream(ex);
    if (opts.accept_fault && opts.accept_fault()) {
      accept_ec = asio::error::connection_aborted;
    } else {
      auto [aec, accepted] = co_await acceptor.async_accept(as_result);
      accept_ec = aec;
      stream = std::move(accepted);
    }
    if (accept_ec) {
      // Only failures in a row count, since a successful accept resets the number. With the
      // defaults there are 63 pauses of 50 ms, a little over 3 seconds, and the 64th failure ends
      // the loop.
      if (++failures >= opts.max_accept_failures) break;
      pause.expires_after(opts.accept_pause);
      co_await pause.async_wait(as_result);
      continue;
    }
    failures = 0;

    // With no permit left the connection is accepted and closed at once, so the client sees a
    // refusal instead of hanging in the backlog.
    if (!shared->pool->try_acquire()) {
      close_quietly(stream);
      continue;
    }
    const auto peer = stream.remote_endpoint(ec);
    if (ec) {  // already gone
      shared->pool->release();
      close_quietly(stream);
      continue;
    }
    const IpAddr addr = client_addr(peer);
    // No guard exists yet, so the permit is given back by hand. A refused admit has counted
    // nothing, so there is no address count to undo.
    if (!shared->addrs->admit(addr, opts.max_per_addr)) {
      close_quietly(stream);
      shared->pool->release();
      continue;
    }
    stream.set_option(tcp::no_delay(true), ec);
    // From here the guard owns both the address count and the permit; releasing either by hand
    // after this line would give it back twice.
    RelayConnGuard guard(shared->addrs, addr, shared->pool);
    // Each connection gets its own strand, so its timers and both copy directions never run at the
    // same time, even if several threads drive the executor.
    asio::co_spawn(asio::make_strand(ex), relay_tcp_handle(std::move(stream), addr, shared, std::move(guard)),
                   asio::detached);
  }
  acceptor.close(ec);
}

void start_tcp_relay(Runtime& rt, ListenSocket listener) {
  auto shared = std::make_shared<RelayShared>(RelayOptions{});
  asio::co_spawn(rt.executor(), relay_tcp_serve(std::move(listener), std::move(shared)), asio::detached);
}

}  // namespace quarn::hub
