#pragma once
// A small scripted hub for the client tests: a real WebSocket server (plain or TLS) on loopback,
// driven synchronously from the test thread while the client runs on its runtime. It records the
// upgrade request's headers and every frame it receives, pings included.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing {

struct HubFrame {
  enum class Kind { Text, Binary, Ping, Close, End } kind = Kind::End;
  std::string data;
};

struct TestHubOptions {
  std::string address = "127.0.0.1";
  // TLS when set.
  std::string cert_pem;
  std::string key_pem;
  // Answer every upgrade with this HTTP status instead of accepting it (0: accept).
  int refuse_status = 0;
};

class HubConnection {
 public:
  struct Impl;
  explicit HubConnection(std::unique_ptr<Impl> impl);
  ~HubConnection();

  // A header of the upgrade request (names compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  bool accepted() const;

  // The next frame: a message, a ping, the client's Close, or End (error, end of stream, or 20 s
  // without anything).
  HubFrame read();
  // Reads until a text message and gives it, skipping pings; End's empty text otherwise.
  std::string read_text();

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // A message of `size` bytes, for the size limit.
  void send_text_of_size(std::size_t size);
  // Starts the closing handshake.
  void close();
  // Drops the TCP connection with a reset.
  void reset();

 private:
  std::unique_ptr<Impl> impl_;
};

class TestHub {
 public:
  explicit TestHub(TestHubOptions options = {});
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/ws" (or wss with TLS), with `host` in place of the address when given.
  std::string url(std::string_view host = {}) const;

  // Accepts one TCP connection, runs TLS and answers its upgrade. Waits at most 20 s (nullptr).
  std::unique_ptr<HubConnection> accept();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::testing
