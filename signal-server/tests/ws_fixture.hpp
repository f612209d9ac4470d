#pragma once
// An in-process hub serving /ws on loopback, and a raw WebSocket client that writes frames byte by
// byte (masked or not, fragmented, any opcode) and reads the hub's frames one at a time. Every read
// and write gives up after 20 seconds, so a test fails rather than hangs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/hub/routes.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/signalling/frames.hpp"
#include "signal-server/http/http_server.hpp"
#include "signal-server/state/hub_state.hpp"

namespace quarn::hub::testing {

class WsHub {
 public:
  // `serve` and `ws_idle` shorten the server's header limit and the sessions' ping time-out.
  explicit WsHub(HubConfig config, AuthState auth = {}, HistoryStore history = {}, ServeOptions serve = {},
                 std::chrono::milliseconds ws_idle = WS_IDLE_TIMEOUT) {
    auto l = bind_tcp_listener("127.0.0.1:0");
    if (!l) throw std::runtime_error("bind");
    port = l->local_addr()->port;
    state = std::make_shared<HubState>(std::move(config), std::move(auth), nullptr, DbHandle{}, default_budget_limits());
    state->history = std::move(history);
    state->ws_idle_timeout = ws_idle;
    auto table = std::make_shared<const RouteTable>(hub_routes(), state, [](const Route& row) -> std::optional<RouteHandler> {
      if (row.handler == ws_upgrade_handler) return std::nullopt;
      return RouteHandler([](HubRequest&) -> boost::asio::awaitable<void> { co_return; });
    });
    server_ = std::thread([this, l = std::move(*l), router = router_for(table), serve]() mutable {
      (void)serve_http(rt_, std::move(l), router, serve);
    });
  }
  ~WsHub() {
    rt_.stop();
    server_.join();
  }
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  std::size_t per_ip_entries() const {
    std::lock_guard lock(state->conns_per_addr.mutex);
    return state->conns_per_addr.map.size();
  }
  std::size_t live_count() const {
    std::lock_guard lock(state->live_sessions.mutex);
    return state->live_sessions.map.size();
  }

  std::uint16_t port = 0;
  std::shared_ptr<HubState> state;

 private:
  Runtime rt_{4};
  std::thread server_;
};

struct WsFrame {
  std::uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool fin = true;
  std::string payload;

  bool is_text() const { return opcode == 1; }
  bool is_close() const { return opcode == 8; }
  // The status of a Close frame; none when it carries no status.
  std::optional<std::uint16_t> close_code() const {
    if (payload.size() < 2) return std::nullopt;
    return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
  }
};

class RawWs {
 public:
  // Connects and sends the upgrade request with `extra` header lines ("Name: value\r\n" each);
  // `rcvbuf` > 0 shrinks the receive buffer first, so a client that stops reading stalls the hub's
  // writer sooner. `behind` goes out in the same write as the request, ahead of the hub's answer.
  explicit RawWs(std::uint16_t port, const std::string& extra = "", int rcvbuf = 0,
                 const std::string& request_line = "GET /ws HTTP/1.1", bool standard_headers = true,
                 const std::string& behind = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string req = request_line + "\r\nHost: hub\r\n";
    if (standard_headers)
      req +=
          "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
          "Sec-WebSocket-Version: 13\r\n";
    req += extra + "\r\n" + behind;
    write_all(req);
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill()) return;
    const auto end = buf_.find("\r\n\r\n");
    head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.size() > 12) status = std::stoi(head.substr(9, 3));
    if (status != 101 && request_line.rfind("HEAD", 0) != 0) {
      // A refusal: the rest is the body (the server closes or sends Content-Length bytes).
      std::string lower = head;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto cl = lower.find("content-length: ");
      const std::size_t want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 16));
      while (buf_.size() < want)
        if (!fill()) break;
      body = buf_.substr(0, want);
    }
  }
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  void send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true) {
    if (opcode == 8) sent_close_ = true;
    write_all(frame_bytes(opcode, payload, fin, masked));
  }
  // A frame as a client puts it on the wire.
  static std::string frame_bytes(std::uint8_t opcode, std::string_view payload, bool fin = true, bool masked = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const std::uint8_t m = masked ? 0x80 : 0;
    if (payload.size() < 126) {
      f += static_cast<char>(m | payload.size());
    } else if (payload.size() < 65536) {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xFF);
    } else {
      f += static_cast<char>(m | 127);
      for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    if (masked) f.append(key, 4);
    const auto start = f.size();
    f += payload;
    if (masked)
      for (std::size_t i = start; i < f.size(); ++i) f[i] = static_cast<char>(f[i] ^ key[(i - start) % 4]);
    return f;
  }
  void write_raw(std::string_view bytes) { write_all(bytes); }
  void text(std::string_view s) { send_frame(1, s); }
  void binary(std::string_view s) { send_frame(2, s); }
  void ping(std::string_view s) { send_frame(9, s); }
  void close_with(std::uint16_t code) {
    std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    send_frame(8, p);
  }

  // The next frame; none at the end of the stream, on an error or after 20 seconds.
  std::optional<WsFrame> read() {
    if (!need(2)) return std::nullopt;
    WsFrame fr;
    const auto b0 = static_cast<unsigned char>(buf_[0]);
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    fr.fin = b0 & 0x80;
    fr.opcode = b0 & 0x0F;
    std::size_t len = b1 & 0x7F;
    std::size_t at = 2;
    if (len == 126) {
      if (!need(4)) return std::nullopt;
      len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
      at = 4;
    } else if (len == 127) {
      if (!need(10)) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
      at = 10;
    }
    if (!need(at + len)) return std::nullopt;
    fr.payload = buf_.substr(at, len);
    buf_.erase(0, at + len);
    if (fr.is_close()) {
      // As a well-behaved client: answer a Close we did not start, then end our side of the stream.
      if (!sent_close_) send_frame(8, fr.payload.substr(0, 2));
      ::shutdown(fd_, SHUT_WR);
    }
    return fr;
  }
  // The next message or Close, fragments joined, Pings and Pongs skipped.
  std::optional<WsFrame> read_data() {
    std::optional<WsFrame> message;
    while (auto f = read()) {
      if (f->opcode == 9 || f->opcode == 10) continue;
      if (f->opcode == 0 && message) {
        message->payload += f->payload;
        if (f->fin) return message;
        continue;
      }
      if (f->fin) return f;
      message = std::move(f);
    }
    return std::nullopt;
  }
  // True when the stream ends (after any frames still on the way).
  bool reaches_end() {
    while (read()) {
    }
    return true;
  }

  int native_handle() const { return fd_; }

  int status = 0;
  std::string head;
  std::string body;

 private:
  bool fill() {
    char tmp[65536];
    const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool need(std::size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }
  void write_all(std::string_view s) {
    while (!s.empty()) {
      const auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  bool sent_close_ = false;
  std::string buf_;
};

// Waits until the hub has handled everything this client sent before (a `tagSub` without sign-in
// always answers) and returns the messages that arrived ahead of the answer; the last element is
// "(end)" when the stream ended instead.
inline std::vector<WsFrame> frames_until_handled(RawWs& c) {
  c.text(R"({"type":"tagSub","code":""})");
  std::vector<WsFrame> before;
  while (auto f = c.read_data()) {
    if (f->is_text() && f->payload == error_frame("", MSG_TAG_NEEDS_SIGN_IN)) return before;
    before.push_back(std::move(*f));
  }
  before.push_back(WsFrame{0, true, "(end)"});
  return before;
}

// Seats `a` as sender and `b` as receiver of `code` and consumes both `peerJoined` frames; false
// when anything else arrives first.
inline bool seat_pair(RawWs& a, RawWs& b, std::string_view code) {
  const std::string c(code);
  const std::string joined = peer_joined_frame(code);
  a.text(R"({"type":"join","code":")" + c + R"(","role":"sender"})");
  if (!frames_until_handled(a).empty()) return false;
  b.text(R"({"type":"join","code":")" + c + R"(","role":"receiver"})");
  auto at_b = frames_until_handled(b);
  auto at_a = a.read_data();
  return at_b.size() == 1 && at_b[0].payload == joined && at_a && at_a->payload == joined;
}

// An upgrade refused at a connection cap: the switch, the busy error frame, then a close without a code.
inline void expect_busy(RawWs& ws) {
  ASSERT_EQ(ws.status, 101);
  auto f = ws.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"type":"error","code":"","payload":{"message":"server busy: connection limit reached"}})");
  auto close = ws.read();
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->is_close());
  EXPECT_FALSE(close->close_code());
}

}  // namespace quarn::hub::testing
