#pragma once
// Runs tasks side by side on the awaiting task's executor and returns when every one has ended;
// dropping the wait cancels those still running.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

inline boost::asio::awaitable<void> wait_all(std::vector<boost::asio::awaitable<void>> tasks) {
  namespace asio = boost::asio;
  const auto here = co_await asio::this_coro::executor;
  using Spawned = decltype(asio::co_spawn(here, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Spawned> spawned;
  spawned.reserve(tasks.size());
  for (auto& task : tasks) spawned.push_back(asio::co_spawn(here, std::move(task), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(spawned));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors] = co_await std::move(waiting);
  (void)order;
  (void)errors;
}

// Every leg to its end; the failure of the lowest index, if any. The legs' values are not kept.
template <class T, class E>
boost::asio::awaitable<std::expected<void, E>> all_together(std::vector<boost::asio::awaitable<std::expected<T, E>>> legs) {
  auto failures = std::make_shared<std::vector<std::optional<E>>>(legs.size());
  auto guard = std::make_shared<std::mutex>();
  std::vector<boost::asio::awaitable<void>> tasks;
  tasks.reserve(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    auto leg = [](boost::asio::awaitable<std::expected<T, E>> run, std::size_t i,
                  std::shared_ptr<std::vector<std::optional<E>>> failures,
                  std::shared_ptr<std::mutex> guard) -> boost::asio::awaitable<void> {
      auto r = co_await std::move(run);
      if (!r) {
        std::lock_guard lock(*guard);
        (*failures)[i] = std::move(r.error());
      }
    };
    tasks.push_back(leg(std::move(legs[i]), i, failures, guard));
  }
  co_await wait_all(std::move(tasks));
  std::lock_guard lock(*guard);
  for (auto& failure : *failures)
    if (failure) co_return std::unexpected(std::move(*failure));
  co_return std::expected<void, E>{};
}

}  // namespace quarn
