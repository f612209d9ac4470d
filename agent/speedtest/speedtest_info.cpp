/*
 * Turns the hub's JSON record into a `SpeedtestInfo` and derives from it what a run needs. The
 * text is decoded first, then checked for service and certificate pin, and then read for names,
 * location and the endpoints of the chosen plane. Nothing is kept between calls, and the endpoint
 * list does not repeat the check, so callers have to make it themselves. The built-in hub's
 * address and label come from build constants instead of a record.
 */
#include "agent/speedtest/speedtest_info.hpp"

#include <array>

#include "core/json.hpp"
#include "core/version.hpp"

namespace quarn {
namespace {

// The order is part of the format: an array is read by position, and `info_from_value` addresses
// the fields by these indices.
constexpr std::array<std::string_view, 12> INFO_FIELDS = {
    "enabled",   "name",       "quic",     "tcp",           "quicAlt",     "tcpAlt",
    "tcpAltSni", "certSha256", "clientIp", "clientCountry", "clientCity", "serverLocation"};

// Null becomes an empty optional; any other value has to be a string.
json::JsonResult<std::optional<std::string>> optional_text(const json::Value& v) {
  if (v.is_null()) return std::nullopt;
  auto s = json::expect_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

json::JsonResult<SpeedtestInfo> info_from_value(const json::Value& v) {
  if (const json::Array* a = v.as_array(); a && a->size() != INFO_FIELDS.size()) {
    return json::json_fail(json::ErrorCode::InvalidLength,
                           "invalid length " + std::to_string(a->size()) + ", expected struct Info with 12 elements");
  }
  auto rec = json::RecordReader::open(v, "Info", INFO_FIELDS, 1);
  if (!rec) return std::unexpected(std::move(rec.error()));
  SpeedtestInfo info;
  rec->boolean(0, info.enabled);
  // Must follow INFO_FIELDS from position 1 on: entry 0 is field 1, `name`, and entry 10 is field
  // 11, `serverLocation`. All entries have the same type, so the compiler would not notice a swap.
  std::optional<std::string>* texts[] = {&info.name,       &info.quic,           &info.tcp,
                                         &info.quic_alt,   &info.tcp_alt,        &info.tcp_alt_sni,
                                         &info.cert_sha256, &info.client_ip,      &info.client_country,
                                         &info.client_city, &info.server_location};
  for (std::size_t i = 0; i < std::size(texts); ++i) rec->custom(i + 1, *texts[i], optional_text);
  if (auto done = rec->finish(); !done) return std::unexpected(std::move(done.error()));
  return info;
}

}  // namespace

Result<SpeedtestInfo> decode_speedtest_info(std::string_view body) {
  auto info = json::read_record_text(body, info_from_value);
  if (!info) return fail(ErrorKind::Invalid, "speedtest-info: " + info.error().text());
  return std::move(*info);
}

Result<void> check_speedtest_info(const SpeedtestInfo& info) {
  // Comes first so that a hub with the service off is reported as such, even when it sends no pin
  // either.
  if (!info.enabled) return fail(ErrorKind::NotFound, "this server has no speedtest service");
  if (!info.cert_sha256) return fail(ErrorKind::Invalid, "speedtest-info: no certificate pin");
  return {};
}

std::string speedtest_server_name(const SpeedtestInfo& info, std::string_view base_url) {
  return info.name.value_or(std::string(base_url));
}

std::optional<std::string> speedtest_client_geo(const SpeedtestInfo& info) {
  if (info.client_city && info.client_country) return *info.client_city + ", " + *info.client_country;
  if (info.client_city) return info.client_city;
  return info.client_country;
}

Result<std::vector<SpeedtestEndpoint>> speedtest_endpoints(const SpeedtestInfo& info, bool https,
                                                          std::optional<std::string_view> force_alt) {
  const std::string default_name(SPEEDTEST_SERVER_NAME);
  std::vector<SpeedtestEndpoint> out;
  if (https) {
    if (info.tcp) out.push_back({*info.tcp, default_name});
    if (info.tcp_alt) out.push_back({*info.tcp_alt, info.tcp_alt_sni.value_or(default_name)});
  } else {
    if (info.quic) out.push_back({*info.quic, default_name});
    if (info.quic_alt) out.push_back({*info.quic_alt, default_name});
  }
  // With `tcp` and `tcpAlt` both present, "1" leaves just `tcpAlt`; a single entry stays,
  // whichever it is.
  if (force_alt == "1" && out.size() >= 2) out.erase(out.begin());
  if (out.empty()) {
    return fail(ErrorKind::NotFound,
                std::string("server does not offer ") + (https ? "an HTTPS" : "a QUIC") + " speedtest plane");
  }
  return out;
}

namespace {

std::string_view builtin_hub_host() {
  std::string_view url = DEFAULT_SIGNAL_URL;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return url.substr(0, url.find('/'));
}

}  // namespace

std::string default_speedtest_server() { return "https://" + std::string(builtin_hub_host()); }

std::string default_speedtest_label() {
  return std::string(builtin_hub_host()) + " \u2014 " + std::string(DEFAULT_SPEEDTEST_PROVIDER);
}

}  // namespace quarn
