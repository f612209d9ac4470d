#pragma once
// A loopback QUIC pair for the receive-path tests: the sender dials, the receiver listens, and a
// few helpers write chunk frames and read acknowledgements the way the sender does.

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/detached.hpp>

#include "transport/quic_conn.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn::testing {

struct QuicPair {
  std::shared_ptr<QuicConn> sender;
  std::shared_ptr<QuicConn> receiver;
  explicit operator bool() const { return sender && receiver; }
};

inline asio::awaitable<QuicPair> connect_quic_pair(Runtime& rt, const Identities& ids) {
  auto scfg = quic_server_config(ids.server, ids.client.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto ccfg = quic_client_config(ids.client, ids.server.fingerprint, build_crypto_provider(CipherPolicy{}));
  auto server_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt), *scfg);
  auto client_ep = make_quic_endpoint_on(rt.executor(), loopback_socket(rt));
  const SocketAddress to = server_ep->local_address();
  auto client = co_await client_ep->connect(to, *ccfg);
  auto server = co_await server_ep->accept();
  if (!client || !server) co_return QuicPair{};
  co_return QuicPair{std::make_shared<QuicConn>(*client, client_ep), std::make_shared<QuicConn>(*server, server_ep)};
}

// Polls a future from inside a coroutine without blocking the runtime's threads; false when it did
// not become ready within `bound`.
template <class T>
asio::awaitable<bool> await_ready(std::future<T>& f, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

// Waits until `cond` holds, looking every 2 ms; false when it did not within `bound`.
template <class F>
asio::awaitable<bool> await_condition(F cond, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace quarn::testing
