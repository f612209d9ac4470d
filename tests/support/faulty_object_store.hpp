#pragma once
// An object store that wraps a real one and fails on cue: the n-th call of one operation, or every
// call that names a key. It counts the calls of each operation, failed ones included, so a test
// sees what a component asked of its store.

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "s3/object_store.hpp"

namespace quarn::testing {

class FaultyObjectStore : public s3::ObjectStore {
 public:
  enum class Op { Head, Get, Put, PutStream, StartMultipart, List, ListAll, Copy, Rename, Remove };
  static constexpr std::size_t OP_COUNT = 10;

  explicit FaultyObjectStore(std::shared_ptr<s3::ObjectStore> inner) : inner_(std::move(inner)) {}

  // The n-th call of `op` from now on (1 = the next one) fails with `error`, once.
  void fail_nth(Op op, std::size_t n, Error error = Error(ErrorKind::Io, "injected fault")) {
    std::lock_guard lock(mutex_);
    nth_[op] = {calls_[index(op)] + n, std::move(error)};
  }
  // Every call naming `key` (for a copy or a rename, either end) fails with `error`.
  void fail_key(std::string key, Error error = Error(ErrorKind::Io, "injected fault")) {
    std::lock_guard lock(mutex_);
    keys_[std::move(key)] = std::move(error);
  }
  // The n-th write into any of its multipart writers from now on (1 = the next one) fails with
  // `error`, once. The writer is then left to its caller, which drops it as after a real failure.
  void fail_nth_write(std::size_t n, Error error = Error(ErrorKind::Io, "injected fault")) {
    std::lock_guard lock(mutex_);
    write_fault_ = {writes_ + n, std::move(error)};
  }
  void clear_faults() {
    std::lock_guard lock(mutex_);
    nth_.clear();
    keys_.clear();
    write_fault_.reset();
  }
  std::size_t calls(Op op) const {
    std::lock_guard lock(mutex_);
    return calls_[index(op)];
  }
  s3::ObjectStore& inner() { return *inner_; }

  boost::asio::awaitable<Result<s3::ObjectInfo>> head(std::string key) override {
    if (auto e = fault(Op::Head, key)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->head(std::move(key));
  }
  boost::asio::awaitable<Result<std::unique_ptr<s3::ChunkStream>>> get(std::string key,
                                                                      std::optional<s3::GetRange> range) override {
    if (auto e = fault(Op::Get, key)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->get(std::move(key), range);
  }
  boost::asio::awaitable<Result<void>> put(std::string key, std::string bytes) override {
    if (auto e = fault(Op::Put, key)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->put(std::move(key), std::move(bytes));
  }
  boost::asio::awaitable<Result<void>> put_stream(std::string key, http::BodySource source,
                                                  std::uint64_t length) override {
    if (auto e = fault(Op::PutStream, key)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->put_stream(std::move(key), std::move(source), length);
  }
  boost::asio::awaitable<Result<std::unique_ptr<s3::MultipartWriter>>> start_multipart(
      std::string key, std::size_t max_in_flight) override {
    if (auto e = fault(Op::StartMultipart, key)) co_return std::unexpected(std::move(*e));
    auto writer = co_await inner_->start_multipart(std::move(key), max_in_flight);
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    co_return std::make_unique<FaultyWriter>(*this, std::move(*writer));
  }
  boost::asio::awaitable<Result<s3::Listing>> list(std::string prefix) override {
    if (auto e = fault(Op::List, prefix)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->list(std::move(prefix));
  }
  std::unique_ptr<s3::ObjectPages> list_all(std::string prefix, std::size_t page_size = 1000) override {
    if (auto e = fault(Op::ListAll, prefix)) return std::make_unique<FailedPages>(std::move(*e));
    return inner_->list_all(std::move(prefix), page_size);
  }
  boost::asio::awaitable<Result<void>> copy(std::string from, std::string to) override {
    if (auto e = fault(Op::Copy, from, to)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->copy(std::move(from), std::move(to));
  }
  boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
    if (auto e = fault(Op::Rename, from, to)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->rename(std::move(from), std::move(to));
  }
  boost::asio::awaitable<Result<void>> remove(std::string key) override {
    if (auto e = fault(Op::Remove, key)) co_return std::unexpected(std::move(*e));
    co_return co_await inner_->remove(std::move(key));
  }
  boost::asio::awaitable<Result<void>> abort_multipart(std::string key, std::string upload_id) override {
    co_return co_await inner_->abort_multipart(std::move(key), std::move(upload_id));
  }

 private:
  // A writer whose writes count against fail_nth_write.
  class FaultyWriter : public s3::MultipartWriter {
   public:
    FaultyWriter(FaultyObjectStore& store, std::unique_ptr<s3::MultipartWriter> inner)
        : store_(store), inner_(std::move(inner)) {}
    boost::asio::awaitable<Result<void>> write(std::string bytes) override {
      if (auto e = store_.write_fault()) co_return std::unexpected(std::move(*e));
      co_return co_await inner_->write(std::move(bytes));
    }
    boost::asio::awaitable<Result<void>> wait_in_flight(std::size_t n) override {
      co_return co_await inner_->wait_in_flight(n);
    }
    boost::asio::awaitable<Result<void>> finish() override { co_return co_await inner_->finish(); }
    boost::asio::awaitable<Result<void>> abort() override { co_return co_await inner_->abort(); }
    std::string upload_id() const override { return inner_->upload_id(); }

   private:
    FaultyObjectStore& store_;
    std::unique_ptr<s3::MultipartWriter> inner_;
  };

  std::optional<Error> write_fault() {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (!write_fault_ || write_fault_->first != writes_) return std::nullopt;
    Error e = std::move(write_fault_->second);
    write_fault_.reset();
    return e;
  }

  // A listing that fails on its first page.
  class FailedPages : public s3::ObjectPages {
   public:
    explicit FailedPages(Error e) : error_(std::move(e)) {}
    boost::asio::awaitable<Result<std::optional<std::vector<s3::ObjectInfo>>>> next() override {
      co_return std::unexpected(error_);
    }

   private:
    Error error_;
  };

  static std::size_t index(Op op) { return static_cast<std::size_t>(op); }

  // Counts the call and gives its fault, if any.
  std::optional<Error> fault(Op op, const std::string& key, const std::string& other = {}) {
    std::lock_guard lock(mutex_);
    const std::size_t n = ++calls_[index(op)];
    if (auto it = nth_.find(op); it != nth_.end() && it->second.first == n) {
      Error e = std::move(it->second.second);
      nth_.erase(it);
      return e;
    }
    if (auto it = keys_.find(key); it != keys_.end()) return it->second;
    if (!other.empty())
      if (auto it = keys_.find(other); it != keys_.end()) return it->second;
    return std::nullopt;
  }

  std::shared_ptr<s3::ObjectStore> inner_;
  mutable std::mutex mutex_;
  std::array<std::size_t, OP_COUNT> calls_{};
  std::map<Op, std::pair<std::size_t, Error>> nth_;
  std::map<std::string, Error> keys_;
  std::size_t writes_ = 0;
  std::optional<std::pair<std::size_t, Error>> write_fault_;
};

}  // namespace quarn::testing
