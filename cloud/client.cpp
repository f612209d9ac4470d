#include "cloud/client.hpp"

#include "core/auth/sign_in.hpp"
#include "core/env.hpp"
#include "core/keychain.hpp"
#include "core/text.hpp"

namespace quarn::cloud {

namespace {

std::string_view trim_slashes(std::string_view s) {
  s = trim_white_space(s);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

boost::asio::awaitable<Result<std::string>> sign_in_token() { co_return co_await auth::access_token(); }

}  // namespace

std::optional<CloudHttpMode> parse_cloud_http_mode(std::string_view text) {
  const std::string t = ascii_lower(trim_white_space(text));
  if (t.empty()) return CloudHttpMode::Http1;
  if (t == "auto") return CloudHttpMode::Auto;
  for (std::string_view w : {"h2", "http2", "h2-adaptive", "h2_adaptive", "http2-adaptive"})
    if (t == w) return CloudHttpMode::H2Adaptive;
  for (std::string_view w : {"h1", "http1", "http1.1", "http/1.1", "default"})
    if (t == w) return CloudHttpMode::Http1;
  return std::nullopt;
}

std::string_view http_mode_label(CloudHttpMode mode) {
  switch (mode) {
    case CloudHttpMode::Auto: return "auto";
    case CloudHttpMode::H2Adaptive: return "h2-adaptive";
    case CloudHttpMode::Http1: break;
  }
  return "http1";
}

bool env_flag(std::string_view name) { return switch_value(env_value(name)); }

std::string cloud_base_url(std::string_view signal_url) {
  if (auto over = env_utf8("QUARN_CLOUD_URL")) {
    const auto root = trim_slashes(*over);
    if (!root.empty()) return std::string(root);
  }
  std::string_view s = trim_slashes(signal_url);
  if (s.size() > 2 && s.ends_with("/ws")) s.remove_suffix(3);
  std::string out;
  if (s.starts_with("wss://")) out = "https://" + std::string(s.substr(6));
  else if (s.starts_with("ws://")) out = "http://" + std::string(s.substr(5));
  else out = std::string(s);
  return out + "/storage";
}

std::shared_ptr<const http::StreamClient> build_lane_client(CloudHttpMode mode, const http::StreamClientOptions& base) {
  http::StreamClientOptions options = base;
  options.connect_timeout = LANE_CONNECT_TIMEOUT;
  switch (mode) {
    case CloudHttpMode::Auto: options.http2 = http::Http2::Fixed; break;
    case CloudHttpMode::H2Adaptive: options.http2 = http::Http2::Adaptive; break;
    case CloudHttpMode::Http1: options.http2 = http::Http2::Off; break;
  }
  if (auto built = http::StreamClient::create(options)) return std::make_shared<const http::StreamClient>(std::move(*built));
  if (auto plain = http::StreamClient::create()) return std::make_shared<const http::StreamClient>(std::move(*plain));
  return nullptr;
}

CloudClient new_cloud_client(std::string_view signal_url, http::StreamClientOptions lane_options) {
  CloudClient c;
  c.base_url = cloud_base_url(signal_url);
  c.inflight_budget = inflight_budget_override().value_or(DEFAULT_INFLIGHT_BUDGET);
  const auto lane = env_utf8("QUARN_CLOUD_HTTP");
  c.http_mode = lane ? parse_cloud_http_mode(*lane).value_or(CloudHttpMode::Http1) : CloudHttpMode::Http1;
  c.quic = env_flag("QUARN_CLOUD_QUIC");
  c.quic_force = env_flag("QUARN_CLOUD_QUIC_FORCE");
  c.lane_options = std::move(lane_options);
  c.http = build_lane_client(c.http_mode, c.lane_options);
  c.token = sign_in_token;
  return c;
}

CloudClient make_cloud_client(std::string_view signal_url, const AppSettings& settings,
                              http::StreamClientOptions lane_options) {
  CloudClient c = new_cloud_client(signal_url, std::move(lane_options));
  if (settings.cloud_quic) c.quic = *settings.cloud_quic;
  if (settings.cloud_http_mode)
    if (auto mode = parse_cloud_http_mode(*settings.cloud_http_mode)) set_http_mode(c, *mode);
  return c;
}

CloudClient make_cloud_client(std::string_view signal_url) { return make_cloud_client(signal_url, load_settings()); }

void set_http_mode(CloudClient& client, CloudHttpMode mode) {
  if (mode == client.http_mode) return;
  client.http_mode = mode;
  client.http = build_lane_client(mode, client.lane_options);
  // A new lane starts a new slot: the copies on the old lane keep theirs.
  client.protocol = std::make_shared<ProtocolSlot>();
}

std::string protocol_label(std::string_view base_url, unsigned version, CloudHttpMode mode) {
  const std::string_view scheme = base_url.size() > 4 && base_url.starts_with("https") ? "HTTPS" : "HTTP";
  const std::string v = http_version_text(version);
  const std::string_view suffix = mode == CloudHttpMode::H2Adaptive ? " [h2-adaptive]"
                                  : mode == CloudHttpMode::Http1    ? " [http1]"
                                                                    : "";
  return fmt::format("{} \u00b7 {}{}", scheme, v, suffix);
}

std::string http_version_text(unsigned version) {
  switch (version) {
    case 30: return "HTTP/3 (QUIC)";
    case 20: return "HTTP/2";
    case 11: return "HTTP/1.1";
    case 10: return "HTTP/1.0";
    default: break;
  }
  std::string v = fmt::format("HTTP/{}.{}", version / 10, version % 10);
  if (v.ends_with(".0")) v.resize(v.size() - 2);
  return v;
}

void http_version_label(const CloudClient& client, unsigned version) {
  std::string label = protocol_label(client.base_url, version, client.http_mode);
  std::lock_guard lock(client.protocol->mutex);
  client.protocol->label = std::move(label);
  client.protocol->version = http_version_text(version);
}

void record_protocol(const CloudClient& client, std::string label) {
  std::lock_guard lock(client.protocol->mutex);
  client.protocol->label = std::move(label);
}

std::optional<std::string> last_protocol(const CloudClient& client) {
  std::lock_guard lock(client.protocol->mutex);
  return client.protocol->label;
}

std::optional<std::string> last_http_version(const CloudClient& client) {
  std::lock_guard lock(client.protocol->mutex);
  return client.protocol->version;
}

}  // namespace quarn::cloud
