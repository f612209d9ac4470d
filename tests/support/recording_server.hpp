#pragma once
// A recording HTTP/1.1 server for client tests, plain or TLS: keep-alive connections served at once,
// request bodies read as a stream (big ones counted and hashed, not kept), answers with a fixed,
// generated or chunked body, and every request recorded with its header fields in the order sent,
// its connection's number and the peer's source address.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::testing {

struct RecordedRequest {
  std::size_t connection = 0;  // 0 for the first connection accepted
  std::string peer_address;    // the client's source address
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;  // as sent, in order
  bool chunked = false;
  std::uint64_t body_size = 0;
  std::string body;          // only the first kept_body_bytes
  std::string body_sha256;   // of the whole body, hex
};

struct RecordedReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint64_t generated_bytes = 0;  // instead of `body`: this many bytes of pattern_byte(i)
  bool chunked = false;
  bool close_after = false;  // close the connection after the answer without saying so
  bool drop = false;         // close without answering
  // Declare the whole length but close after this many body bytes.
  std::optional<std::uint64_t> cut_after;
};

// The byte at offset i of a generated body.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

class RecordingServer {
 public:
  using Script = std::function<RecordedReply(const RecordedRequest&)>;

  // `tls_names`: when not empty, TLS with a certificate for these names from a throw-away authority.
  explicit RecordingServer(Script script, std::vector<std::string> tls_names = {},
                           std::string listen_address = "127.0.0.1");
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  std::size_t connections() const { return accepted_.load(); }
  // Connections the server has shut down (answered to the end, dropped or broken off).
  std::size_t closed_connections() const { return closed_.load(); }
  std::vector<RecordedRequest> requests() const;

  static constexpr std::size_t kept_body_bytes = 1 << 20;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::string ca_pem_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> closed_{0};
};

}  // namespace quarn::testing
