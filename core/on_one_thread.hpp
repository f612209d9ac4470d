#pragma once
// Awaits `op` on one thread of the runtime (a pinned one, in turn, when it has several): a
// transfer's connections, socket reads, stall watches and the copying of its pieces then pass
// nothing between threads, and those hand-offs cost more than the bytes; its file reads and writes
// still go to the blocking pool. Several transfers spread over the pinned threads.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/on_strand.hpp"
#include "core/one_thread_executor.hpp"

namespace quarn {

template <class T>
boost::asio::awaitable<T> on_one_thread(boost::asio::awaitable<T> op) {
  const auto ex = co_await boost::asio::this_coro::executor;
  auto run = on_strand(boost::asio::make_strand(one_thread_executor(ex)), std::move(op));
  co_return co_await std::move(run);
}

}  // namespace quarn
