/*
 * Turns a blocking function into something a coroutine can await, by giving it a detached thread
 * and posting the outcome back to the coroutine's executor. Exceptions become text, so none
 * escapes the thread.
 */
#include "agent/blocking.hpp"

#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;

boost::asio::awaitable<std::optional<std::string>> run_blocking(std::function<void()> work) {
  const auto ex = co_await asio::this_coro::executor;
  auto start = [ex](auto handler, std::function<void()> body) {
    // The guard keeps the caller's context running until the result has been handed back.
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler, ex));
    // Handler, guard and body all move into the thread, which is detached and so cannot rely on
    // the caller's frame.
    std::thread([handler = std::move(handler), guard = std::move(guard), body = std::move(body)]() mutable {
      std::optional<std::string> failure;
      try {
        body();
      } catch (const std::exception& e) {
        // An exception leaving a thread function would end the whole process, so both catch
        // clauses are needed.
        failure = e.what();
      } catch (...) {
        failure = "task ended with an unknown exception";
      }
      // The handler resumes the coroutine, so it is posted and not called here, where it would run
      // on this thread.
      asio::post(guard.get_executor(), [handler = std::move(handler), failure = std::move(failure)]() mutable {
        std::move(handler)(std::move(failure));
      });
    }).detach();
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<std::string>)>(
      std::move(start), asio::use_awaitable, std::move(work));
}

}  // namespace quarn
