#pragma once
// Pieces of one download fetched several at a time and handed back in their order: at most
// `width` fetches run at once and none starts more than `width` pieces ahead of the one the
// caller waits for, so memory holds at most `width` pieces. Dropping it cancels what still runs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/async/doorbell.hpp"
#include "core/async/limit.hpp"
#include "core/error.hpp"

namespace quarn::s3 {

template <class T>
class OrderedFetch {
 public:
  using Fetch = std::function<boost::asio::awaitable<Result<T>>(std::uint64_t index)>;

  OrderedFetch(boost::asio::any_io_executor ex, std::uint64_t count, std::uint64_t width, Fetch fetch)
      : strand_(boost::asio::make_strand(ex)), count_(count), width_(width == 0 ? 1 : width), fetch_(std::move(fetch)) {}
  OrderedFetch(const OrderedFetch&) = delete;
  OrderedFetch& operator=(const OrderedFetch&) = delete;
  ~OrderedFetch() {
    // On the strand the fetches run on, so a cancellation never races a fetch's own handlers.
    boost::asio::post(strand_, [st = st_] {
      for (auto& s : st->signals) s.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // The next piece's result in order; none once every piece was handed back.
  boost::asio::awaitable<std::optional<Result<T>>> next() {
    if (next_ == count_) co_return std::nullopt;
    for (;;) {
      if (auto piece = take()) co_return piece;
      if (!co_await st_->changed.wait()) co_return std::optional<Result<T>>(fail(ErrorKind::Cancelled, "cancelled"));
    }
  }

  // As next(), but gives up after `wait` without a piece (`waited` is then set). A wake-up lost to
  // the time limit loses nothing: the pieces wait in the table, not in the wake-up.
  boost::asio::awaitable<std::optional<Result<T>>> next_within(std::chrono::steady_clock::duration wait, bool& waited) {
    waited = false;
    if (next_ == count_) co_return std::nullopt;
    if (auto piece = take()) co_return piece;
    auto ring = st_->changed.wait();
    (void)co_await quarn::detail::with_limit(wait, std::move(ring));
    if (auto piece = take()) co_return piece;
    waited = true;
    co_return std::nullopt;
  }

 private:
  // Starts what the window allows and hands back the next piece when it is there.
  std::optional<Result<T>> take() {
    while (launched_ < count_ && launched_ < next_ + width_) launch(launched_++);
    std::lock_guard lock(st_->mu);
    auto it = st_->done.find(next_);
    if (it == st_->done.end()) return std::nullopt;
    Result<T> out = std::move(it->second);
    st_->done.erase(it);
    ++next_;
    return std::optional<Result<T>>(std::move(out));
  }

  struct State {
    std::mutex mu;
    std::map<std::uint64_t, Result<T>> done;
    Doorbell changed;
    std::list<boost::asio::cancellation_signal> signals;  // emitted on the strand only
  };

  static boost::asio::awaitable<void> run(Fetch fetch, std::uint64_t index, std::shared_ptr<State> st) {
    auto got = fetch(index);
    Result<T> r = co_await std::move(got);
    std::lock_guard lock(st->mu);
    st->done.emplace(index, std::move(r));
    st->changed.ring();
  }

  void launch(std::uint64_t index) {
    auto& signal = st_->signals.emplace_back();
    boost::asio::co_spawn(strand_, run(fetch_, index, st_),
                          boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::uint64_t count_;
  std::uint64_t width_;
  Fetch fetch_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::uint64_t next_ = 0;
  std::uint64_t launched_ = 0;
};

}  // namespace quarn::s3
