// The WebSocket relay rung through the signalling receive loop: relayData envelopes carrying
// 1,400-byte datagrams from a local server, as events handed out by recv_signal, beside the rate at
// which a bare WebSocket reader takes the same server's messages. The loop should keep up with the
// bare reader, so it is never the relay rung's bottleneck.
#include <benchmark/benchmark.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/core.h>

#include "core/runtime.hpp"
#include "signal/client.hpp"
#include "bench/signal_frames.hpp"

using namespace quarn;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {


// Accepts connections one after another and floods each with relay frames until it goes away.
class RelayServer {
 public:
  RelayServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RelayServer() {
    stop_ = true;
    beast::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    const std::string frame = relay_frame();
    while (!stop_) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      if (ec) continue;
      ws.text(true);
      while (!stop_ && !ec) ws.write(asio::buffer(frame), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

asio::awaitable<std::size_t> drain(SignalClient& client, std::size_t count) {
  std::size_t relayed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto next = recv_signal(client);
    auto e = co_await std::move(next);
    if (!e) break;
    relayed += std::holds_alternative<signal_events::RelayData>(*e);
  }
  co_return relayed;
}

template <class T>
T run(Runtime& rt, asio::awaitable<T> op) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(op), [&p](std::exception_ptr, T v) { p.set_value(std::move(v)); });
  return f.get();
}

asio::awaitable<std::optional<SignalClient>> join(std::string url) {
  auto op = send_join(std::move(url), "bench", Role::Receiver);
  auto r = co_await std::move(op);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

void BM_RelayEventsThroughReceiveLoop(benchmark::State& state) {
  RelayServer server;
  Runtime rt(2);
  auto client = run(rt, join(fmt::format("ws://127.0.0.1:{}/ws", server.port())));
  if (!client) {
    state.SkipWithError("join failed");
    return;
  }
  constexpr std::size_t batch = 10000;
  std::size_t total = 0;
  for (auto _ : state) total += run(rt, drain(*client, batch));
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  client.reset();
}
BENCHMARK(BM_RelayEventsThroughReceiveLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawWebSocketMessages(benchmark::State& state) {
  RelayServer server;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.handshake("127.0.0.1", "/ws");
  constexpr std::size_t batch = 10000;
  beast::flat_buffer buffer;
  std::size_t total = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      ws.read(buffer);
      buffer.consume(buffer.size());
    }
    total += batch;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  beast::error_code ec;
  beast::get_lowest_layer(ws).close(ec);
}
BENCHMARK(BM_RawWebSocketMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
