#pragma once
// The hub's speed-test information record (GET {base}/storage/speedtest-info): decoding, the checks
// before a run, the texts shown in the report, and the ordered endpoint list of each plane.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn {

inline constexpr std::string_view SPEEDTEST_SERVER_NAME = "quarn-cloud";
// Who runs the build's hub, for the label of its speed-test server.
inline constexpr std::string_view DEFAULT_SPEEDTEST_PROVIDER = "Quarn";

// The build's hub as a speed-test server: the HTTPS base address of the built-in signalling URL's
// host ("https://hub.example"), and the label the front ends list it under ("hub.example — Quarn").
std::string default_speedtest_server();
std::string default_speedtest_label();

struct SpeedtestInfo {
  bool enabled = false;
  std::optional<std::string> name;
  std::optional<std::string> quic;
  std::optional<std::string> tcp;
  std::optional<std::string> quic_alt;
  std::optional<std::string> tcp_alt;
  std::optional<std::string> tcp_alt_sni;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_country;
  std::optional<std::string> client_city;
  std::optional<std::string> server_location;
};

// An object (other keys ignored, a key twice refused) or an array of exactly the twelve fields in
// order; null is the same as absent. Errors read "speedtest-info: " and the reader's text.
Result<SpeedtestInfo> decode_speedtest_info(std::string_view body);

// Fails with "this server has no speedtest service" or "speedtest-info: no certificate pin" when the
// record cannot be used.
Result<void> check_speedtest_info(const SpeedtestInfo& info);

// `name`, or the base URL.
std::string speedtest_server_name(const SpeedtestInfo& info, std::string_view base_url);
// "{city}, {country}", either alone, or nothing.
std::optional<std::string> speedtest_client_geo(const SpeedtestInfo& info);

struct SpeedtestEndpoint {
  std::string host_port;
  std::string server_name;  // TLS server name to present (always "quarn-cloud" on QUIC)
  bool operator==(const SpeedtestEndpoint&) const = default;
};

// The plane's endpoints, primary first; `force_alt` is QUARN_SPEEDTEST_FORCE_ALT's value (only "1"
// drops the primary, and only when an alternative remains). Fails with "server does not offer a
// QUIC speedtest plane" or "... an HTTPS speedtest plane" when the list is empty.
Result<std::vector<SpeedtestEndpoint>> speedtest_endpoints(const SpeedtestInfo& info, bool https,
                                                          std::optional<std::string_view> force_alt);

}  // namespace quarn
