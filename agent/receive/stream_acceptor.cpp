#include "agent/receive/stream_acceptor.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async/queue.hpp"
#include "core/on_strand.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Live acceptors by connection; an acceptor's loop holds its connection, so an address is never reused
// while its entry is alive.
std::mutex registry_mu;
std::map<const DataConn*, std::weak_ptr<StreamAcceptor>>& registry() {
  static std::map<const DataConn*, std::weak_ptr<StreamAcceptor>> table;
  return table;
}

std::shared_ptr<StreamAcceptor> live_acceptor(const DataConn* conn) {
  std::lock_guard lock(registry_mu);
  auto& table = registry();
  auto it = table.find(conn);
  return it == table.end() ? nullptr : it->second.lock();
}

}  // namespace

std::shared_ptr<StreamAcceptor> StreamAcceptor::for_connection(const asio::any_io_executor& executor,
                                                               std::shared_ptr<const DataConn> conn) {
  std::lock_guard lock(registry_mu);
  auto& table = registry();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.expired()) it = table.erase(it);
    else ++it;
  }
  if (auto it = table.find(conn.get()); it != table.end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::shared_ptr<StreamAcceptor> acceptor(new StreamAcceptor(executor));
  table[conn.get()] = acceptor;
  auto loop = accept_loop(acceptor, acceptor->gone_, std::move(conn));
  asio::co_spawn(executor, std::move(loop), asio::detached);
  return acceptor;
}

asio::awaitable<void> StreamAcceptor::accept_loop(std::weak_ptr<StreamAcceptor> weak, std::shared_ptr<StopFlag> gone,
                                                  std::shared_ptr<const DataConn> conn) {
  for (;;) {
    // A closed connection ends the loop even when its carrier would go on accepting (a listener
    // whose relay or socket outlives the session): the loop holds the connection, and with it
    // the carrier's listening tasks. So does the acceptor's end: the loop holding the connection
    // for good would keep it open, and it holds the loop's wait in turn.
    auto accepting = conn->accept_bi();
    auto closing = conn->closed();
    auto leaving = gone->wait();
    auto race = on_strand(std::move(accepting) || std::move(closing) || std::move(leaving));
    auto first = co_await std::move(race);
    if (first.index() != 0) break;
    Result<BiStream>& bi = std::get<0>(first);
    if (!bi) break;
    bi->send.reset();  // the receiver answers on the control stream
    // Gone as the stream came: the connection's next acceptor, if one is there already, takes it.
    auto self = weak.lock();
    if (!self) {
      if (auto next = live_acceptor(conn.get())) next->deliver(std::move(bi->recv));
      co_return;
    }
    self->deliver(std::move(bi->recv));
  }
  auto self = weak.lock();
  if (!self) co_return;
  // The connection has ended: tell the current owner.
  std::function<void()> ended;
  {
    std::lock_guard lock(self->mu_);
    self->ended_ = true;
    self->parked_.clear();
    ended = self->ended_call_;
  }
  if (ended) ended();
}

void StreamAcceptor::deliver(std::unique_ptr<DataRecvStream> stream) {
  std::unique_lock lock(mu_);
  if (router_) {
    auto router = router_;
    lock.unlock();
    asio::co_spawn(executor_, accept_data_stream(std::move(stream), std::move(router)), asio::detached);
    return;
  }
  if (direct_) {
    auto direct = direct_;
    lock.unlock();
    direct(std::move(stream));
    return;
  }
  if (parked_.size() < MAX_PARKED_STREAMS) parked_.push_back(std::move(stream));
}

void StreamAcceptor::dispatch_parked(std::unique_lock<std::mutex>& lock) {
  if (ended_) {
    auto call = ended_call_;
    lock.unlock();
    if (call) call();
    return;
  }
  auto parked = std::move(parked_);
  parked_.clear();
  auto router = router_;
  auto direct = direct_;
  lock.unlock();
  for (auto& s : parked) {
    if (router) asio::co_spawn(executor_, accept_data_stream(std::move(s), router), asio::detached);
    else if (direct) direct(std::move(s));
  }
}

void StreamAcceptor::attach_router(std::shared_ptr<StreamRouter> router, std::function<void()> ended) {
  std::unique_lock lock(mu_);
  router_ = std::move(router);
  direct_ = nullptr;
  ended_call_ = std::move(ended);
  dispatch_parked(lock);
}

void StreamAcceptor::attach_direct(DirectSink deliver, std::function<void()> ended) {
  std::unique_lock lock(mu_);
  direct_ = std::move(deliver);
  ended_call_ = std::move(ended);
  router_.reset();
  dispatch_parked(lock);
}

void StreamAcceptor::detach() {
  std::lock_guard lock(mu_);
  router_.reset();
  direct_ = nullptr;
  ended_call_ = nullptr;
}

std::size_t StreamAcceptor::parked_count() const {
  std::lock_guard lock(mu_);
  return parked_.size();
}

}  // namespace quarn
