/*
 * Builds the QUIC client configuration for cloud uploads: the hub's settings with the normalized
 * fingerprint as pin, then the transport limits set on top.
 */
#include "cloud/quic_config.hpp"

#include <string>

#include "agent/speedtest/speedtest_stream.hpp"

namespace quarn::cloud {

std::string cloud_pin_fingerprint(std::string_view fingerprint) {
  std::string out(fingerprint);
  for (char& c : out) {
    // Only A to Z change, whatever the locale: "AB:3F" becomes "ab:3f".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::shared_ptr<QuicClientConfig>> cloud_quic_client_config(std::string_view fingerprint,
                                                                   const CipherPolicy& cipher) {
  auto cfg = hub_quic_client_config(cloud_pin_fingerprint(fingerprint), CLOUD_PIN_MISMATCH_TEXT, cipher);
  if (!cfg) return cfg;
  QuicTransportConfig& t = (*cfg)->transport;
  t.congestion = CongestionControl::Bbr;
  t.initial_window = initial_window_for(CongestionControl::Bbr);
  t.idle_timeout = std::chrono::seconds(30);
  t.keep_alive_interval = std::chrono::seconds(10);
  t.max_concurrent_bidi_streams = 100;
  t.max_concurrent_uni_streams = 100;
  // 16 << 20 is 16,777,216 bytes, so four streams with full windows use up the connection's 64
  // MiB.
  t.stream_receive_window = 16ull << 20;
  t.receive_window = 64ull << 20;
  t.send_window = 64ull << 20;
  return cfg;
}

}  // namespace quarn::cloud
