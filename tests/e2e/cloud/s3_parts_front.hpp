#pragma once
// A plain-http front on loopback before s3rver, which keeps multipart uploads in its data folder
// but neither lists nor aborts them: this front answers those two requests from that folder (a
// part counts once s3rver has written its checksum beside it) and passes every other request
// through on a connection of its own. It keeps the request lines, so a test can say which parts a
// run sent. While a byte budget is set, request bodies stop once that many bytes went through, so
// a run is caught mid-multipart however fast it goes; `cut` ends every connection then open. While
// told to, it refuses aborts as s3rver itself does.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/core.h>

#include "tests/support/ports.hpp"

namespace quarn::e2e {

class S3PartsFront {
 public:
  // `uploads` is s3rver's folder of open uploads in the bucket ("<data>/<bucket>/._S3rver_uploads").
  S3PartsFront(std::uint16_t s3rver_port, std::string uploads) : backend_(s3rver_port), uploads_(std::move(uploads)) {
    std::tie(listener_, port_) = quarn::testing::listen_on_loopback();
    if (listener_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
  }
  S3PartsFront(const S3PartsFront&) = delete;
  S3PartsFront& operator=(const S3PartsFront&) = delete;
  ~S3PartsFront() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    room_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : workers_) t.join();
  }

  bool ok() const { return port_ != 0; }
  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // "METHOD /target" of every request, in arrival order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  // Request bodies stop once `bytes` more went through.
  void hold_after(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    budget_ = passed_ + bytes;
  }
  // True while a request body waits for the budget.
  bool holding() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0;
  }
  // Ends every open connection and lifts the budget.
  void cut() {
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
      budget_ = std::numeric_limits<std::uint64_t>::max();
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    room_.notify_all();
  }

  // While set, an abort is refused as s3rver refuses it on its own (405 MethodNotAllowed).
  void refuse_aborts(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_aborts_ = refuse;
  }

  // Part number → ETag of the parts s3rver holds whole for `upload_id`.
  std::map<std::uint32_t, std::string> stored_parts(const std::string& upload_id) const {
    std::map<std::uint32_t, std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(uploads_) / upload_id, ec)) {
      const std::string name = f.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        continue;
      std::ifstream md5(f.path().string() + ".md5");
      std::string etag;
      if (!(md5 >> etag)) continue;
      out[static_cast<std::uint32_t>(std::stoul(name))] = etag;
    }
    return out;
  }
  // The open uploads s3rver keeps.
  std::set<std::string> open_uploads() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(uploads_, ec)) out.insert(f.path().filename().string());
    return out;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

  void accept_loop() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      if (closing_) {
        ::close(client);
        return;
      }
      open_.insert(client);
      workers_.emplace_back([this, client, epoch = epoch_] { serve(client, epoch); });
    }
  }

  void forget_fd(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
  }

  static bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // The value of `name` in the query of `target`, none when absent.
  static std::optional<std::string> query_value(const std::string& target, const std::string& name) {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::size_t at = q + 1;
    while (at <= target.size()) {
      const auto end = std::min(target.find('&', at), target.size());
      const std::string pair = target.substr(at, end - at);
      const auto eq = pair.find('=');
      if (pair.substr(0, eq) == name) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
      at = end + 1;
    }
    return std::nullopt;
  }

  // Waits while the budget is spent; false once this connection's epoch was cut or the front closes.
  bool wait_for_room(std::size_t n, std::uint64_t epoch) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    room_.wait(lock, [&] { return closing_ || epoch_ != epoch || passed_ + n <= budget_; });
    --waiting_;
    if (closing_ || epoch_ != epoch) return false;
    passed_ += n;
    return true;
  }

  std::string list_parts_reply(const std::string& upload_id) const {
    if (!std::filesystem::is_directory(std::filesystem::path(uploads_) / upload_id)) return no_such_upload();
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListPartsResult><UploadId>" + upload_id +
                       "</UploadId><IsTruncated>false</IsTruncated>";
    for (const auto& [n, etag] : stored_parts(upload_id))
      body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>&quot;{}&quot;</ETag></Part>", n, etag);
    body += "</ListPartsResult>";
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
  }
  std::string abort_reply(const std::string& upload_id) const {
    {
      std::lock_guard lock(mutex_);
      if (refuse_aborts_) {
        const std::string body =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>MethodNotAllowed</Code></Error>";
        return fmt::format("HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/xml\r\nContent-Length: {}\r\n\r\n{}",
                           body.size(), body);
      }
    }
    std::error_code ec;
    if (std::filesystem::remove_all(std::filesystem::path(uploads_) / upload_id, ec) == 0) return no_such_upload();
    return "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
  }
  static std::string no_such_upload() {
    const std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchUpload</Code></Error>";
    return fmt::format("HTTP/1.1 404 Not Found\r\nContent-Type: application/xml\r\nContent-Length: {}\r\n\r\n{}", body.size(),
                       body);
  }

  void serve(int client, std::uint64_t epoch) {
    std::string buf;
    char chunk[1 << 16];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) return forget_fd(client);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      std::string head = buf.substr(0, head_end + 4);
      buf.erase(0, head_end + 4);
      const auto line_end = head.find("\r\n");
      const std::string line = head.substr(0, line_end);
      const auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
      const std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(method + " " + target);
      }
      // Headers again without Connection and Expect: each request passed through closes its
      // connection, and the front answers the continue itself.
      std::uint64_t length = 0;
      bool expects = false;
      std::string kept = line + "\r\n";
      for (std::size_t at = line_end + 2; at < head_end;) {
        const auto end = head.find("\r\n", at);
        const std::string h = head.substr(at, end - at);
        at = end + 2;
        std::string name = h.substr(0, h.find(':'));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = h.substr(std::min(h.size(), h.find(':') + 1));
        value.erase(0, value.find_first_not_of(' '));
        if (name == "content-length") length = std::stoull(value);
        if (name == "expect") expects = true;
        if (name == "connection" || name == "expect") continue;
        kept += h + "\r\n";
      }
      kept += "Connection: close\r\n\r\n";

      const auto upload_id = query_value(target, "uploadId");
      const bool part = query_value(target, "partNumber").has_value();
      if (upload_id && !part && (method == "GET" || method == "DELETE")) {
        if (!send_all(client, method == "GET" ? list_parts_reply(*upload_id) : abort_reply(*upload_id)))
          return forget_fd(client);
        continue;
      }
      if (expects && !send_all(client, "HTTP/1.1 100 Continue\r\n\r\n")) return forget_fd(client);
      pass(client, kept, buf, length, epoch);
      return forget_fd(client);
    }
  }

  // Passes one request through and its answer back, on a connection that closes after it.
  void pass(int client, const std::string& head, std::string& buffered, std::uint64_t length, std::uint64_t epoch) {
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(backend_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      open_.insert(up);
    }
    bool fine = send_all(up, head);
    char chunk[1 << 16];
    while (fine && length > 0) {
      std::string piece;
      if (!buffered.empty()) {
        piece = buffered.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length, buffered.size())));
        buffered.erase(0, piece.size());
      } else {
        const ssize_t n = ::recv(client, chunk, static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof chunk)), 0);
        if (n <= 0) break;
        piece.assign(chunk, static_cast<std::size_t>(n));
      }
      fine = wait_for_room(piece.size(), epoch) && send_all(up, piece);
      length -= piece.size();
    }
    while (fine) {
      const ssize_t n = ::recv(up, chunk, sizeof chunk, 0);
      if (n <= 0 || !send_all(client, std::string_view(chunk, static_cast<std::size_t>(n)))) break;
    }
    forget_fd(up);
  }

  std::uint16_t backend_;
  std::string uploads_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  bool closing_ = false;
  bool refuse_aborts_ = false;
  std::uint64_t epoch_ = 0;
  std::uint64_t passed_ = 0;
  std::uint64_t budget_ = std::numeric_limits<std::uint64_t>::max();
  int waiting_ = 0;
  std::set<int> open_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace quarn::e2e
