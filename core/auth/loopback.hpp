#pragma once
// The Asio-facing pieces of the sign-in flows behind a narrow interface: a one-shot HTTP listener on
// 127.0.0.1 for the browser's redirect, and the flows' sleep, which follows the process clock so
// that tests run in virtual time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace quarn::auth {

class LoopbackConnection {
 public:
  LoopbackConnection(LoopbackConnection&&) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) noexcept;
  ~LoopbackConnection();

  // One read of at most `max` bytes, bounded by the deadline (ErrorKind::Timeout when it passes).
  boost::asio::awaitable<Result<std::string>> read_once(std::size_t max,
                                                        std::chrono::steady_clock::time_point deadline);
  // Writes everything; a write that accepts no bytes is an error.
  boost::asio::awaitable<Result<void>> write_all(std::string data, std::chrono::steady_clock::time_point deadline);
  void close();

 private:
  friend class LoopbackListener;
  struct Impl;
  explicit LoopbackConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LoopbackListener {
 public:
  // Binds 127.0.0.1 on a port the system picks: "bind loopback listener: " + cause on failure.
  static boost::asio::awaitable<Result<LoopbackListener>> bind();

  LoopbackListener(LoopbackListener&&) noexcept;
  LoopbackListener& operator=(LoopbackListener&&) noexcept;
  ~LoopbackListener();

  std::uint16_t port() const;
  // The next connection, or ErrorKind::Timeout once the deadline passes, or "accept: " + cause.
  boost::asio::awaitable<Result<LoopbackConnection>> accept(std::chrono::steady_clock::time_point deadline);
  void close();

 private:
  struct Impl;
  explicit LoopbackListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Sleeps on the process clock: a timer with the system clock, the clock's own sleep otherwise.
boost::asio::awaitable<void> sign_in_sleep(std::chrono::seconds d);

}  // namespace quarn::auth
