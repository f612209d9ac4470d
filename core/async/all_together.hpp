#pragma once
// Runs tasks side by side on the awaiting task's executor and returns when every one has ended;
// a cancellation of the wait reaches every task still running, and the wait still ends only when
// they all have.

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/on_strand.hpp"

namespace quarn {

// Every task runs on a strand of its own, spawned only after the awaiting side's cancellation is
// hooked up: a group whose tasks all end on other threads before its launch has finished resumes the
// awaiting side, and a launch still writing into that side's cancellation slot then leaves a handler
// behind in memory that is no longer the slot's (Asio's parallel group does exactly that). A task
// that throws counts as ended.
inline boost::asio::awaitable<void> wait_all(std::vector<boost::asio::awaitable<void>> tasks) {
  namespace asio = boost::asio;
  using on_strand_detail::Bridge;
  if (tasks.empty()) co_return;
  const auto here = co_await asio::this_coro::executor;
  auto init = [here, given = std::move(tasks)](auto handler) mutable {
    // Out of the captures first: once the last task is posted the awaiting side may resume on another
    // thread and destroy this initiation.
    auto tasks = std::move(given);
    const auto ex = here;
    struct Child {
      asio::any_io_executor strand;
      std::shared_ptr<Bridge> bridge = std::make_shared<Bridge>();
    };
    struct Group {
      std::atomic<std::size_t> left;
      asio::any_io_executor back;
      std::move_only_function<void()> handler;
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto group = std::make_shared<Group>();
    group->left = tasks.size();
    group->back = asio::prefer(asio::get_associated_executor(handler, ex), asio::execution::outstanding_work.tracked);
    group->handler = [h = std::move(handler)]() mutable { std::move(h)(); };
    std::vector<Child> children(tasks.size());
    for (auto& child : children) child.strand = asio::make_strand(ex);
    if (slot.is_connected()) {
      slot.assign([children](asio::cancellation_type type) {
        for (const auto& child : children) asio::post(child.strand, [bridge = child.bridge, type] { bridge->cancel(type); });
      });
    }
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto ended = [bridge = children[i].bridge, group](std::exception_ptr) {
        bridge->done = true;
        if (group->left.fetch_sub(1) != 1) return;
        auto back = std::move(group->back);
        asio::post(back, [h = std::move(group->handler)]() mutable { std::move(h)(); });
      };
      asio::post(children[i].strand, [child = children[i], task = std::move(tasks[i]), ended = std::move(ended)]() mutable {
        asio::co_spawn(child.strand, std::move(task), asio::bind_cancellation_slot(child.bridge->signal.slot(), std::move(ended)));
        child.bridge->started();
      });
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
}

// The two results once both have ended; an exception of either is thrown after both have ended.
template <class A, class B>
boost::asio::awaitable<std::tuple<A, B>> both(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  struct Out {
    std::optional<A> a;
    std::optional<B> b;
    std::exception_ptr a_failed, b_failed;
  };
  auto out = std::make_shared<Out>();
  auto first = [](boost::asio::awaitable<A> run, std::shared_ptr<Out> out) -> boost::asio::awaitable<void> {
    try {
      out->a.emplace(co_await std::move(run));
    } catch (...) {
      out->a_failed = std::current_exception();
    }
  };
  auto second = [](boost::asio::awaitable<B> run, std::shared_ptr<Out> out) -> boost::asio::awaitable<void> {
    try {
      out->b.emplace(co_await std::move(run));
    } catch (...) {
      out->b_failed = std::current_exception();
    }
  };
  std::vector<boost::asio::awaitable<void>> tasks;
  tasks.push_back(first(std::move(a), out));
  tasks.push_back(second(std::move(b), out));
  co_await wait_all(std::move(tasks));
  if (out->a_failed) std::rethrow_exception(out->a_failed);
  if (out->b_failed) std::rethrow_exception(out->b_failed);
  co_return std::tuple<A, B>(std::move(*out->a), std::move(*out->b));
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
