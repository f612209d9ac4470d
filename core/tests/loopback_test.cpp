// The sign-in's loopback listener, run from tasks on a pool of four threads (as the desktop's
// sign-in runs): a connection that comes in time is accepted and read, and an accept whose deadline
// comes as the connection does ends once, with the connection or a time-out, touching nothing freed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "core/auth/loopback.hpp"
#include "core/runtime.hpp"

namespace quarn::auth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr int LOOPBACK_ROUNDS = 400;
constexpr std::string_view LOOPBACK_HELLO = "GET /callback";

// Connects to `port`, says hello and holds the connection until the other side ends it.
asio::awaitable<void> loopback_client(std::uint16_t port) {
  constexpr auto tok = asio::as_tuple(asio::use_awaitable);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), tok);
  if (ec) co_return;
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(LOOPBACK_HELLO), tok);
  (void)n;
  if (wec) co_return;
  char byte = 0;
  (void)co_await socket.async_read_some(asio::buffer(&byte, 1), tok);
}

// What one accept saw: the hello, a time-out, or another failure's text.
asio::awaitable<std::string> accept_once(std::chrono::microseconds limit) {
  auto listener = co_await LoopbackListener::bind();
  if (!listener) co_return "bind: " + listener.error().message;
  asio::co_spawn(co_await asio::this_coro::executor, loopback_client(listener->port()), asio::detached);
  auto conn = co_await listener->accept(std::chrono::steady_clock::now() + limit);
  if (!conn) co_return conn.error().kind == ErrorKind::Timeout ? "timeout" : "accept: " + conn.error().message;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string got;
  while (got.size() < LOOPBACK_HELLO.size()) {
    auto read = co_await conn->read_once(LOOPBACK_HELLO.size() - got.size(), until);
    if (!read) co_return "read: " + read.error().message;
    if (read->empty()) break;
    got += *read;
  }
  co_return got;
}

std::string accepted_on(Runtime& rt, std::chrono::microseconds limit) {
  auto seen = asio::co_spawn(rt.executor(), accept_once(limit), asio::use_future);
  if (seen.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "hung";
  return seen.get();
}

TEST(LoopbackListenerRaces, AConnectionInTimeIsAcceptedAndRead) {
  Runtime rt(4);
  EXPECT_EQ(accepted_on(rt, std::chrono::seconds(30)), LOOPBACK_HELLO);
}

TEST(LoopbackListenerRaces, AnAcceptWhoseDeadlineComesAsTheConnectionDoesEndsOnce) {
  Runtime rt(4);
  for (int round = 0; round < LOOPBACK_ROUNDS; ++round) {
    const std::string seen = accepted_on(rt, std::chrono::microseconds((round % 4) * 100));
    EXPECT_TRUE(seen == "timeout" || seen == LOOPBACK_HELLO) << "round " << round << ": " << seen;
  }
}

}  // namespace
}  // namespace quarn::auth
