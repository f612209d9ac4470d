#pragma once
// In-memory datagram links for the packet socket tests: a scripted link whose receive side the test
// feeds (datagrams or a failure) and whose sends it reads, and a crossed pair of such links.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/queue.hpp"
#include "nat/socket.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::testing {

using Datagram = std::vector<std::uint8_t>;
using LinkItem = IoResult<Datagram>;
using LinkQueue = detail::AsyncQueue<LinkItem>;

class ScriptedLink final : public PacketLink {
 public:
  std::shared_ptr<LinkQueue> in = LinkQueue::create();   // what recv delivers, in order
  std::shared_ptr<LinkQueue> out = LinkQueue::create();  // what send handed over
  std::atomic<bool> fail_send{false};
  // Hands bursts over as the ICE link does (take_received, send_many) instead of one at a time.
  bool batches = false;

  bool take_received(std::vector<PacketDatagram>& got) override {
    if (!batches) return false;
    const std::size_t before = got.size();
    std::lock_guard lock(mu_);
    while (!held_failure_) {
      auto item = in->try_pop();
      if (!item) break;
      if (!*item) held_failure_ = item->error();  // recv reports it after what came before
      else got.push_back(std::move(**item));
    }
    return got.size() > before;
  }
  boost::asio::awaitable<IoResult<void>> send_many(std::span<PacketDatagram> batch) override {
    if (!batches) co_return co_await PacketLink::send_many(batch);
    for (auto& d : batch) {
      if (fail_send) co_return io_fail(IoErrorKind::Other, "test link send failed");
      out->push(std::move(d));
    }
    co_return IoResult<void>{};
  }

  boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) override {
    auto q = in;
    {
      std::lock_guard lock(mu_);
      if (held_failure_) co_return std::unexpected(*held_failure_);
    }
    for (;;) {
      if (auto item = q->try_pop()) {
        if (!*item) co_return std::unexpected(item->error());
        const std::size_t n = std::min(buffer.size(), (*item)->size());
        std::copy_n((*item)->begin(), n, buffer.begin());
        co_return n;
      }
      if (q->finished()) co_return io_fail(IoErrorKind::BrokenPipe, "test link ended");
      auto wait = q->wait();
      co_await std::move(wait);
    }
  }
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) override {
    if (fail_send) co_return io_fail(IoErrorKind::Other, "test link send failed");
    out->push(Datagram(datagram.begin(), datagram.end()));
    co_return datagram.size();
  }

 private:
  std::mutex mu_;
  std::optional<IoError> held_failure_;
};

// Two links whose sends arrive at each other's recv.
inline std::pair<std::shared_ptr<ScriptedLink>, std::shared_ptr<ScriptedLink>> crossed_links() {
  auto a = std::make_shared<ScriptedLink>();
  auto b = std::make_shared<ScriptedLink>();
  a->out = b->in;
  b->out = a->in;
  return {a, b};
}

// Polls until a datagram or an error comes (20 s at most); nothing when none came.
inline std::optional<IoResult<Datagram>> next_datagram(PacketSocket& socket, std::size_t buffer = PACKET_RECV_BUFFER) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  Datagram buf(buffer);
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = socket.poll_recv(buf);
    if (!r) return IoResult<Datagram>(std::unexpected(r.error()));
    if (*r) return IoResult<Datagram>(Datagram(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r)));
    auto woken = std::make_shared<std::promise<void>>();
    socket.on_readable([woken](bool) { woken->set_value(); });
    woken->get_future().wait_until(deadline);
  }
  return std::nullopt;
}


// Waits until the last holder let go: pumps that outlive the runtime would leak their frames.
template <class T>
bool gone(std::weak_ptr<T> watched) {
  return eventually([&] { return watched.expired(); });
}

}  // namespace quarn::testing
