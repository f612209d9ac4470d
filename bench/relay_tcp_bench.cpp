// The TCP rendezvous relay over loopback with limiting off: 1 GiB through one pair, and 1 GiB
// spread over 64 pairs at once, against a direct loopback TCP copy of the same size.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"
#include "signal-server/signalling/detail/relay_tcp.hpp"

namespace {

namespace asio = boost::asio;
using namespace quarn;
using namespace quarn::hub;

// 2^30 divides evenly by both pair counts registered below: 64 pairs carry 16 MiB each, so TOTAL /
// pairs_n loses no remainder.
constexpr std::size_t TOTAL = std::size_t(1) << 30;

// From 127.0.0.<host>: the relay admits at most 64 live connections per address.
int connect_to(std::uint16_t port, unsigned host = 1) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + host);
  ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void send_bytes(int fd, std::size_t n) {
  std::vector<char> buf(1 << 16, 'r');
  while (n > 0) {
    // A send may take fewer bytes than asked, so n falls by what was taken. MSG_NOSIGNAL makes a
    // closed peer show up as an error return instead of a SIGPIPE.
    const ssize_t w = ::send(fd, buf.data(), std::min(n, buf.size()), MSG_NOSIGNAL);
    if (w <= 0) std::abort();
    n -= static_cast<std::size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
}

void drain(int fd, std::size_t n) {
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  // Reads to the end of the stream, not to n bytes, so the loop ends only when the sender's
  // shutdown has come through. The check after it then catches lost and surplus bytes alike.
  for (ssize_t r; (r = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::size_t>(r);
  if (got != n) std::abort();
}

// Copies `per_pair` bytes one way over every (sender, receiver) socket pair at once.
void copy_all(const std::vector<std::pair<int, int>>& pairs, std::size_t per_pair) {
  std::vector<std::thread> threads;
  for (auto [tx, rx] : pairs) {
    threads.emplace_back(send_bytes, tx, per_pair);
    threads.emplace_back(drain, rx, per_pair);
  }
  // Join before closing: a descriptor closed while a thread still used it could be handed out
  // again for another socket.
  for (auto& t : threads) t.join();
  for (auto [tx, rx] : pairs) {
    ::close(tx);
    ::close(rx);
  }
}

void BM_DirectLoopbackCopy(benchmark::State& state) {
  const auto pairs_n = static_cast<std::size_t>(state.range(0));
  auto listener = bind_tcp_listener("127.0.0.1:0");
  const int lfd = listener->fd();
  const auto port = listener->local_addr()->port;
  for (auto _ : state) {
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t i = 0; i < pairs_n; ++i) {
      // A loopback connect completes once the listener has queued it, so this one thread can
      // connect and then accept. Accepting before the next connect keeps tx and rx the two ends of
      // one connection.
      const int tx = connect_to(port);
      int rx;
      while ((rx = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC)) < 0) std::this_thread::yield();
      pairs.emplace_back(tx, rx);
    }
    copy_all(pairs, TOTAL / pairs_n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TOTAL));
}

void BM_Relay(benchmark::State& state) {
  const auto pairs_n = static_cast<std::size_t>(state.range(0));
  Runtime rt;
  RelayOptions options;
  options.rate = 0;
  auto listener = bind_tcp_listener("127.0.0.1:0");
  const auto port = listener->local_addr()->port;
  auto shared = std::make_shared<RelayShared>(options);
  asio::co_spawn(rt.executor(), relay_tcp_serve(std::move(*listener), shared), asio::detached);
  // Counts on across iterations, so no pair reuses the key of an earlier one.
  unsigned key_seq = 0;
  for (auto _ : state) {
    std::vector<std::pair<int, int>> pairs;
    for (std::size_t i = 0; i < pairs_n; ++i) {
      std::array<std::uint8_t, 32> key{};
      ++key_seq;
      std::memcpy(key.data(), &key_seq, sizeof key_seq);
      // The header is 38 bytes: the 4-byte tag, a 1, the role and the 32-byte key. Both sockets of
      // a pair send the same key and differ only in the role, 0 for tx and 1 for rx.
      auto header = [&](std::uint8_t role) {
        std::string h = "QRNR";
        h.push_back(1);
        h.push_back(static_cast<char>(role));
        h.append(reinterpret_cast<const char*>(key.data()), key.size());
        return h;
      };
      const auto host = static_cast<unsigned>(2 + i);
      const int tx = connect_to(port, host), rx = connect_to(port, host);
      for (auto [fd, role] : {std::pair{tx, 0}, std::pair{rx, 1}}) {
        const auto h = header(static_cast<std::uint8_t>(role));
        if (::send(fd, h.data(), h.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(h.size())) std::abort();
      }
      pairs.emplace_back(tx, rx);
    }
    copy_all(pairs, TOTAL / pairs_n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TOTAL));
  rt.stop();
}

// The copying runs on other threads, so the rate has to come from wall time, not from this
// thread's CPU time.
BENCHMARK(BM_DirectLoopbackCopy)->Arg(1)->Arg(64)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relay)->Arg(1)->Arg(64)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
