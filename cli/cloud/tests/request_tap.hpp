#pragma once
// A plain TCP forwarder on loopback before the hub: it keeps the request line of every storage
// request the client sends and the hub's replies as text, so a test can say which parts a run
// sent and what the hub told it it held. While a byte budget is set, traffic stops once that many
// bytes went one way, until the budget is lifted: a transfer is caught in the middle that way,
// without depending on how fast it runs. A side whose far end went away is read to its end and
// dropped, as a direct connection would have reset it: a client still sending a body the hub
// refused and closed on is never left writing into a connection nobody reads.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/ports.hpp"

namespace quarn::cli::testing {

class RequestTap {
 public:
  explicit RequestTap(std::uint16_t backend_port) : backend_(backend_port) {
    std::tie(listener_, port_) = quarn::testing::listen_on_loopback();
    if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  RequestTap(const RequestTap&) = delete;
  RequestTap& operator=(const RequestTap&) = delete;
  ~RequestTap() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mutex_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    for (int fd : all_fds_) ::close(fd);
  }

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }

  // "METHOD /target" of each storage request, in the order they arrived.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Everything the hub answered, one text per connection (bodies past 1 MiB left out).
  std::vector<std::string> replies() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : connections_) out.push_back(c->reply);
    return out;
  }
  // Starts the record afresh: what the connections open now carry from here on (bytes a killed
  // client left in the tap's buffers among them) is forwarded but no longer recorded.
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    for (auto& c : connections_) {
      c->reply.clear();
      c->forgotten = true;
    }
  }

  // Stops either direction once `bytes` more went that way; lifted with lift().
  void hold_after(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    budget_[0] = sent_[0] + bytes;
    budget_[1] = sent_[1] + bytes;
  }
  void lift() {
    {
      std::lock_guard lock(mutex_);
      budget_[0] = budget_[1] = std::numeric_limits<std::uint64_t>::max();
    }
    released_.notify_all();
  }

  // Waits until every connection so far has ended both ways, so the hub has answered or dropped
  // whatever they carried; false when one still runs after `limit`.
  bool wait_closed(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  struct Connection {
    std::string reply;
    std::string carry;  // the tail of the last read, for a request line split between reads
    bool forgotten = false;
  };
  static constexpr std::size_t REPLY_KEPT = 1u << 20;

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int hub = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(backend_);
      if (::connect(hub, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(hub);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      if (closing_) {
        ::close(hub);
        ::close(client);
        return;
      }
      auto c = std::make_shared<Connection>();
      connections_.push_back(c);
      open_fds_.insert(open_fds_.end(), {client, hub});
      all_fds_.insert(all_fds_.end(), {client, hub});
      running_ += 2;
      pumps_.emplace_back([this, client, hub, c] { pump(client, hub, 0, c); });
      pumps_.emplace_back([this, client, hub, c] { pump(hub, client, 1, c); });
    }
  }

  // Waits while the direction's budget is spent; false once the tap closes.
  bool wait_for_room(int way, std::size_t n) {
    std::unique_lock lock(mutex_);
    released_.wait(lock, [&] { return closing_ || sent_[way] + n <= budget_[way]; });
    if (closing_) return false;
    sent_[way] += n;
    return true;
  }

  // Request lines are counted once whole; what follows the last one is carried to the next read.
  void note_requests(Connection& c, std::string_view piece) {
    std::string text = std::move(c.carry);
    text.append(piece);
    std::size_t pos = 0;
    for (;;) {
      std::size_t at = std::string::npos;
      for (std::string_view method : {"GET /storage/", "PUT /storage/", "POST /storage/"})
        at = std::min(at, text.find(method, pos));
      if (at == std::string::npos) break;
      const auto line_end = text.find("\r\n", at);
      if (line_end == std::string::npos) break;
      const auto target_end = text.find(' ', text.find('/', at));
      requests_.push_back(text.substr(at, std::min(target_end, line_end) - at));
      pos = line_end;
    }
    c.carry = text.substr(std::max(pos, text.size() > 512 ? text.size() - 512 : 0));
  }

  void pump(int from, int to, int way, std::shared_ptr<Connection> c) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const std::string_view piece(buf.data(), static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        if (c->forgotten) {
        } else if (way == 0) {
          note_requests(*c, piece);
        } else if (c->reply.size() < REPLY_KEPT) {
          c->reply.append(piece);
        }
      }
      if (!wait_for_room(way, piece.size())) break;
      std::size_t done = 0;
      while (done < piece.size()) {
        const ssize_t w = ::send(to, piece.data() + done, piece.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
      if (done < piece.size()) {
        drop_until_end(from, buf);
        break;
      }
    }
    ::shutdown(to, SHUT_WR);
    ::shutdown(from, SHUT_RD);
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    ended_.notify_all();
  }

  // The far end is gone: what still comes is read and dropped until the sender ends (or the tap
  // closes), so its writes go on and it reads the answer the other way carried.
  static void drop_until_end(int from, std::vector<char>& buf) {
    while (::recv(from, buf.data(), buf.size(), 0) > 0) {
    }
  }

  std::uint16_t backend_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::condition_variable ended_;
  int running_ = 0;  // pumps not yet ended
  bool closing_ = false;
  std::uint64_t sent_[2] = {0, 0};
  std::uint64_t budget_[2] = {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<int> open_fds_, all_fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace quarn::cli::testing
