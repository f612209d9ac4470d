#pragma once
// An HTTP/2 server over TLS (ALPN "h2") on 127.0.0.1 that answers every request with a generated
// body of announced length and records the flow-control frames the client sends: its SETTINGS,
// WINDOW_UPDATEs and PINGs. Its answers to PINGs can be held back, so the client measures a longer
// round trip than loopback has. One connection at a time. Its quirks reproduce ways a connection's
// bytes can arrive, or stop, that a client must handle.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::testing {

struct H2Observed {
  std::vector<std::uint32_t> initial_windows;  // SETTINGS_INITIAL_WINDOW_SIZE values, in order
  std::vector<std::pair<std::int32_t, std::uint32_t>> window_updates;  // stream (0: connection), increment
  std::size_t pings = 0;
};

struct H2ServerQuirks {
  // TLS 1.2, with the server's SETTINGS in the same segment as the end of its handshake: they reach
  // the client in the handshake's last read.
  bool settings_with_handshake = false;
  // Once this many body bytes were sent the server ends the connection (no TLS close).
  std::uint64_t cut_after = 0;  // 0: never
  // Body frames go out two at a time, up to a millisecond apart, and a PING is answered in the turn
  // it arrives: a round trip carries a few frames, whatever the window, as behind a proxy whose
  // backend sets the pace.
  bool paced = false;
  // The first answer on each connection is reset (RST_STREAM) once this many of its body bytes
  // were sent; the connection goes on serving.
  std::uint64_t reset_after = 0;  // 0: never
  // The window of what the client sends is never given back (no WINDOW_UPDATE) and a request with
  // a body gets no answer: an upload stops once the first 65,535 bytes are spent.
  bool grants_no_window = false;
};

class H2WindowServer {
 public:
  H2WindowServer(std::uint64_t body_bytes, std::chrono::milliseconds ping_delay, H2ServerQuirks quirks = {});
  ~H2WindowServer();
  H2WindowServer(const H2WindowServer&) = delete;
  H2WindowServer& operator=(const H2WindowServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  H2Observed observed() const;
  // The answer's body can go no further for now: the client's windows are full, or all of it was sent.
  bool held_back() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string error_;
  std::string ca_pem_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace quarn::testing
