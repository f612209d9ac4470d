#pragma once
// A store over a real one that runs its multipart writers itself: bytes cut into parts of
// MULTIPART_PART_BYTES as the real writers cut them, each part held on a short timer before it
// lands, so several are in flight at once. It records each writer's part sizes, the most parts in
// flight, the bytes it took and whether it was finished or aborted, and fails a chosen part on cue.
// The object appears in the inner store, whole, at finish. Other calls go through FaultyObjectStore.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "s3/object_store.hpp"
#include "tests/support/faulty_object_store.hpp"

namespace quarn::hub::testing {

class RecordingStore : public quarn::testing::FaultyObjectStore {
 public:
  struct Record {
    std::string key;
    std::size_t max_in_flight = 0;  // as the caller asked
    std::vector<std::size_t> parts;  // sizes, in the order the parts were cut
    std::size_t most_in_flight = 0;
    std::uint64_t written = 0;  // bytes handed to write()
    bool finished = false, aborted = false;
  };

  using FaultyObjectStore::FaultyObjectStore;

  // The n-th part (1 = the first) of every writer started from now on fails with `error`; 0 fails none.
  void fail_part(std::size_t n, Error error = Error(ErrorKind::Io, "part refused")) {
    std::lock_guard lock(mutex_);
    fail_part_ = std::pair{n, std::move(error)};
  }
  // Every writer started so far, in order.
  std::vector<Record> writers() const {
    std::lock_guard lock(mutex_);
    std::vector<Record> out;
    for (const auto& w : writers_) {
      std::lock_guard wl(w->mutex);
      out.push_back(w->record);
    }
    return out;
  }

  boost::asio::awaitable<Result<std::unique_ptr<s3::MultipartWriter>>> start_multipart(
      std::string key, std::size_t max_in_flight) override {
    auto started = co_await FaultyObjectStore::start_multipart(key, max_in_flight);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // The inner writer is not used: this store makes the object appear itself.
    auto state = std::make_shared<State>();
    state->record.key = key;
    state->record.max_in_flight = max_in_flight;
    {
      std::lock_guard lock(mutex_);
      state->fail = fail_part_;
      writers_.push_back(state);
    }
    co_return std::unique_ptr<s3::MultipartWriter>(std::make_unique<Writer>(state, inner(), std::move(key)));
  }

 private:
  struct State {
    std::mutex mutex;
    Record record;
    std::size_t in_flight = 0;
    std::map<std::size_t, std::string> landed;
    std::optional<Error> error;
    std::optional<std::pair<std::size_t, Error>> fail;
  };

  class Writer : public s3::MultipartWriter {
   public:
    Writer(std::shared_ptr<State> state, s3::ObjectStore& inner, std::string key)
        : state_(std::move(state)), inner_(inner), key_(std::move(key)) {}

    boost::asio::awaitable<Result<void>> write(std::string bytes) override {
      {
        std::lock_guard lock(state_->mutex);
        state_->record.written += bytes.size();
      }
      buffer_ += bytes;
      while (buffer_.size() >= s3::MULTIPART_PART_BYTES) {
        if (auto room = co_await wait_in_flight(state_->record.max_in_flight - 1); !room) co_return room;
        co_await send(buffer_.substr(0, s3::MULTIPART_PART_BYTES));
        buffer_.erase(0, s3::MULTIPART_PART_BYTES);
      }
      co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> wait_in_flight(std::size_t n) override {
      for (;;) {
        {
          std::lock_guard lock(state_->mutex);
          if (state_->error) co_return std::unexpected(*state_->error);
          if (state_->in_flight <= n) co_return Result<void>{};
        }
        co_await pause(std::chrono::microseconds(200));
      }
    }
    boost::asio::awaitable<Result<void>> finish() override {
      if (!buffer_.empty() || sent_ == 0) co_await send(std::move(buffer_));
      buffer_.clear();
      if (auto all = co_await wait_in_flight(0); !all) co_return all;
      std::string whole;
      {
        std::lock_guard lock(state_->mutex);
        for (auto& [index, bytes] : state_->landed) whole += bytes;
      }
      auto put = co_await inner_.put(key_, std::move(whole));
      if (!put) co_return put;
      std::lock_guard lock(state_->mutex);
      state_->record.finished = true;
      co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> abort() override {
      std::lock_guard lock(state_->mutex);
      state_->record.aborted = true;
      co_return Result<void>{};
    }

   private:
    static boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    static boost::asio::awaitable<void> land(std::shared_ptr<State> state, std::size_t index, std::string bytes) {
      co_await pause(std::chrono::milliseconds(2));
      std::lock_guard lock(state->mutex);
      state->landed[index] = std::move(bytes);
      --state->in_flight;
    }
    boost::asio::awaitable<void> send(std::string bytes) {
      const std::size_t index = sent_++;
      {
        std::lock_guard lock(state_->mutex);
        state_->record.parts.push_back(bytes.size());
        // A refused part fails at once, so the caller meets it at its next wait, wherever it is.
        if (state_->fail && state_->fail->first == index + 1) {
          if (!state_->error) state_->error = state_->fail->second;
          co_return;
        }
        state_->record.most_in_flight = std::max(state_->record.most_in_flight, ++state_->in_flight);
      }
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor, land(state_, index, std::move(bytes)),
                            boost::asio::detached);
    }

    std::shared_ptr<State> state_;
    s3::ObjectStore& inner_;
    std::string key_;
    std::string buffer_;
    std::size_t sent_ = 0;
  };

  mutable std::mutex mutex_;
  std::optional<std::pair<std::size_t, Error>> fail_part_;
  std::vector<std::shared_ptr<State>> writers_;
};

}  // namespace quarn::hub::testing
