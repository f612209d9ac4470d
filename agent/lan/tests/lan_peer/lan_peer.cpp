// One side of a LAN transfer for the two-program discovery tests: finds the peer with lan_connect,
// then moves one stream across the connection (the sender writes a pattern, the receiver checks it
// and answers). Prints key=value lines on standard output; exits 1 after "error=<text>".
//
//   lan_peer send|recv <room code> <discovery limit in ms>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/lan/lan_discovery.hpp"
#include "core/runtime.hpp"
#include "nat/route.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace quarn;

namespace {

// 262144 bytes. The test that starts this program compares with that number as text, so the two
// change together.
constexpr std::size_t PAYLOAD = 256 * 1024;

// The product's low byte repeats every 256 bytes; the shifted part changes every 512, so blocks
// that swap places are noticed. Byte 0 gives 0, while byte 512 gives 0 ^ 1 = 1.
std::uint8_t pattern_byte(std::size_t i) { return static_cast<std::uint8_t>((i * 131) ^ (i >> 9)); }

// One write may take just part of the data, so the view is moved on by the count returned until it
// is empty. The finish() after it marks the end of the stream, without which the peer's read_all
// would go on waiting.
asio::awaitable<Result<void>> write_all(DataStream& s, ByteView data) {
  while (!data.empty()) {
    auto n = co_await s.write(data);
    if (!n) co_return fail(ErrorKind::Other, "write: " + n.error().message);
    data = data.subspan(*n);
  }
  auto fin = co_await s.finish();
  if (!fin) co_return fail(ErrorKind::Other, "finish: " + fin.error().message);
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_all(DataRecvStream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await s.read(buf);
    if (!n) co_return fail(ErrorKind::Other, "read: " + n.error().message);
    // Zero bytes means the peer has finished its side, which is the normal way out.
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Holds a reference to the session across suspensions, so the caller must keep the session alive
// until this completes.
asio::awaitable<Result<void>> move_stream(const EstablishedSession& s) {
  if (s.role == Role::Sender) {
    auto opened = co_await s.conn->open_bi();
    if (!opened) co_return fail(ErrorKind::Other, "open: " + opened.error().message);
    std::vector<std::uint8_t> payload(PAYLOAD);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = pattern_byte(i);
    auto sent = co_await write_all(*opened->send, payload);
    if (!sent) co_return sent;
    // The reply is read to its end before the close, because closing a QUIC connection ends its
    // streams at once and could cut off data still on the way.
    auto reply = co_await read_all(*opened->recv);
    if (!reply) co_return std::unexpected(reply.error());
    fmt::print("reply={}\n", std::string(reply->begin(), reply->end()));
    s.conn->close(0, {});
    co_return Result<void>{};
  }
  auto accepted = co_await s.conn->accept_bi();
  if (!accepted) co_return fail(ErrorKind::Other, "accept: " + accepted.error().message);
  auto got = co_await read_all(*accepted->recv);
  if (!got) co_return std::unexpected(got.error());
  // A wrong length already counts as damaged and skips the comparison, which otherwise ends at the
  // first byte that differs.
  bool intact = got->size() == PAYLOAD;
  for (std::size_t i = 0; intact && i < got->size(); ++i) intact = (*got)[i] == pattern_byte(i);
  fmt::print("received={} {}\n", got->size(), intact ? "intact" : "damaged");
  // Kept in a named variable because write_all has only a view of it while it is suspended.
  const std::string answer = fmt::format("got {}", got->size());
  auto sent = co_await write_all(*accepted->send, ByteView(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                                           answer.size()));
  if (!sent) co_return sent;
  // The sender closes once it has read the answer; wait for that, but not for ever.
  asio::steady_timer bound(co_await asio::this_coro::executor, std::chrono::seconds(20));
  auto closed = s.conn->closed();
  auto limit = bound.async_wait(asio::use_awaitable);
  // Whichever ends first cancels the other. Both outcomes count as success, since the payload has
  // been answered by then.
  co_await (std::move(closed) || std::move(limit));
  co_return Result<void>{};
}

asio::awaitable<int> run(Role role, std::string code, std::chrono::milliseconds limit) {
  auto identity = make_self_signed_cert();
  if (!identity) {
    fmt::print("error={}\n", identity.error().message);
    co_return 1;
  }
  fmt::print("own={}\n", identity->fingerprint);
  // Flushed before discovery starts, so the fingerprint is in the output even if this run fails or
  // is killed; the test with two senders uses it to tell which one was served.
  std::fflush(stdout);
  auto connecting = lan_connect(limit, std::move(code), *identity, role);
  auto session = co_await std::move(connecting);
  if (!session) {
    fmt::print("error={}\n", session.error().message);
    co_return 1;
  }
  fmt::print("peer={}\nsas={}\nroute={}\n", session->peer_fingerprint, session->sas, route_label(*session));
  std::fflush(stdout);
  auto moving = move_stream(*session);
  auto moved = co_await std::move(moving);
  if (!moved) {
    fmt::print("error={}\n", moved.error().message);
    co_return 1;
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: lan_peer send|recv <room code> <limit ms>\n");
    // A usage error has its own exit code, apart from the 1 of a failed transfer.
    return 2;
  }
  const std::string which = argv[1];
  // Any word other than "send" makes this a receiver.
  const Role role = which == "send" ? Role::Sender : Role::Receiver;
  // Text that is not a number becomes a limit of 0 ms.
  const std::chrono::milliseconds limit(std::strtoll(argv[3], nullptr, 10));
  int code = 1;
  {
    Runtime rt{2};
    auto done = asio::co_spawn(rt.executor(), run(role, argv[2], limit), asio::use_future);
    // Blocks the main thread until the coroutine has returned its exit code; the runtime is
    // stopped and destroyed only after that.
    code = done.get();
    rt.stop();
  }
  std::fflush(stdout);
  return code;
}
