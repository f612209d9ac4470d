#pragma once
// The hosted-storage client value every cloud operation takes: where the hub's storage API lives,
// the HTTPS lane its requests travel (`CloudHttpMode`), the upload knobs, and a shared slot naming
// the protocol of the latest answer for status lines. Copies share the HTTP client and that slot.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/http_stream.hpp"
#include "core/settings/settings.hpp"
#include "transport/cipher.hpp"

namespace quarn::cloud {

enum class CloudHttpMode { Auto, H2Adaptive, Http1 };

inline constexpr std::uint64_t DEFAULT_INFLIGHT_BUDGET = 64ull << 20;
inline constexpr std::chrono::seconds LANE_CONNECT_TIMEOUT{10};

// Gives the sign-in's bearer token, or the reason there is none.
using TokenSource = std::function<boost::asio::awaitable<Result<std::string>>()>;

struct ProtocolSlot {
  std::mutex mutex;
  std::optional<std::string> label;
  // The latest HTTP answer's version alone ("HTTP/1.1", "HTTP/2", "HTTP/3 (QUIC)"), for the
  // daemon's status reply.
  std::optional<std::string> version;
};

// What the front ends show, once per client, while a hub that had answered is out of reach and
// its requests are tried again.
inline constexpr std::string_view HUB_UNAVAILABLE_TEXT = "hub unavailable, retrying";
// What the front ends show when an upload's QUIC lane failed and the file goes on over HTTPS.
inline constexpr std::string_view QUIC_FALLBACK_TEXT = "QUIC upload failed, switching to HTTPS";

// Shared by a client's copies: whether the hub has answered at all, and whether the wait for it
// has been told.
struct HubReach {
  std::atomic<bool> answered{false};
  std::atomic<bool> told{false};
};

struct CloudClient {
  std::uint64_t inflight_budget = DEFAULT_INFLIGHT_BUDGET;
  std::string base_url;  // no trailing "/"
  std::shared_ptr<const http::StreamClient> http;
  std::shared_ptr<ProtocolSlot> protocol = std::make_shared<ProtocolSlot>();
  std::uint32_t parallel = 4;
  bool parallel_fixed = false;
  bool quic = false;
  bool quic_force = false;
  CloudHttpMode http_mode = CloudHttpMode::Http1;
  // The sign-in's access token by default; a test puts its own source here.
  TokenSource token;
  // What every lane client is built on besides the lane itself (extra roots, a pinned host).
  http::StreamClientOptions lane_options;
  std::shared_ptr<HubReach> reach = std::make_shared<HubReach>();
  // Shows HUB_UNAVAILABLE_TEXT and QUIC_FALLBACK_TEXT; empty: nothing is shown.
  std::function<void(std::string_view)> notice;
  // The suites of the QUIC upload plane's handshake: the front end's cipher setting.
  CipherPolicy cipher;
};

// Trimmed, ASCII letters lower-cased: "auto"; "h2", "http2", "h2-adaptive", "h2_adaptive",
// "http2-adaptive"; "h1", "http1", "http1.1", "http/1.1", "default" and the blank text. Anything
// else is not recognised.
std::optional<CloudHttpMode> parse_cloud_http_mode(std::string_view text);

// The lane's name as status lines and the daemon's status reply show it: "auto", "h2-adaptive" or
// "http1".
std::string_view http_mode_label(CloudHttpMode mode);

// Set to "1", "on", "yes" or "true" (trimmed, any case); everything else is false.
bool env_flag(std::string_view name);

// The storage API root: QUARN_CLOUD_URL whole when it holds more than slashes and blanks, else the
// signalling URL trimmed of blanks and trailing "/", one final "/ws" removed, "wss://" and "ws://"
// turned into "https://" and "http://", and "/storage" appended.
std::string cloud_base_url(std::string_view signal_url);

// A lane's HTTP client: a 10 s connect limit over `base`, HTTP/1.1 only for `Http1`, HTTP/2 offered
// with fixed windows for `Auto` and with adaptive ones for `H2Adaptive`; the library's plain client
// when that cannot be built.
std::shared_ptr<const http::StreamClient> build_lane_client(CloudHttpMode mode,
                                                           const http::StreamClientOptions& base = {});

// Built from the signalling URL and the environment (QUARN_CLOUD_URL, QUARN_CLOUD_HTTP,
// QUARN_CLOUD_QUIC, QUARN_CLOUD_QUIC_FORCE, QUARN_INFLIGHT_BUDGET_MB).
CloudClient new_cloud_client(std::string_view signal_url, http::StreamClientOptions lane_options = {});

// The daemon's builder: new_cloud_client with the settings' `cloud_quic` and a recognised
// `cloud_http_mode` on top.
CloudClient make_cloud_client(std::string_view signal_url, const AppSettings& settings,
                              http::StreamClientOptions lane_options = {});
CloudClient make_cloud_client(std::string_view signal_url);

// A new lane: a fresh HTTP client and an empty protocol slot; nothing when the lane is the same.
void set_http_mode(CloudClient& client, CloudHttpMode mode);

// "HTTPS · HTTP/2 [h2-adaptive]": the base's scheme, the answer's version (10, 11, 20, 30), the
// lane's suffix.
std::string protocol_label(std::string_view base_url, unsigned version, CloudHttpMode mode);
// "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3 (QUIC)"; another version as "HTTP/<major>.<minor>"
// without a trailing ".0".
std::string http_version_text(unsigned version);
// Records both the label and the bare version of an HTTP answer.
void http_version_label(const CloudClient& client, unsigned version);
void record_protocol(const CloudClient& client, std::string label);
std::optional<std::string> last_protocol(const CloudClient& client);
std::optional<std::string> last_http_version(const CloudClient& client);

}  // namespace quarn::cloud
