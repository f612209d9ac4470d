#pragma once
// The hub's data planes (cloud QUIC endpoint, speed-test TLS listener) share one self-signed
// certificate made fresh at every start; clients trust it by the fingerprint the HTTP API publishes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/base/hub_env.hpp"
#include "transport/socket_address.hpp"

namespace quarn {
class QuicEndpoint;
}

namespace quarn::hub {

struct HubState;

struct DataPlaneIdentity {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;  // PKCS#8; never leaves memory
  std::string cert_sha256;            // 64 lowercase hex digits over cert_der
};

// A fresh P-256 key and a self-signed certificate for "quarn-cloud". Errors name the stage:
// "keygen: …", "params: …" or "sign: …".
Result<DataPlaneIdentity> make_data_plane_identity();

// The text of the oldest queued OpenSSL error (the queue is cleared).
std::string openssl_error_text();

// The listen-address forms both planes take: a whole socket address ("0.0.0.0:4433",
// "[::]:4433"; host names are refused) or the port-only form (":4433", ":+4433").
struct ListenAddr {
  std::optional<SocketAddress> socket;  // the whole-address form
  std::optional<std::uint16_t> port;    // the port-only form
};
std::optional<ListenAddr> parse_listen_addr(std::string_view text);

// A trimmed variable, or nothing when unset or blank.
std::optional<std::string> trimmed_env(const EnvLookup& env, const std::string& name);

// The planes a start-up left running. The cloud endpoint's accept loop holds the endpoint for as
// long as it waits, so the owner closes it when it goes; that ends the loop and its connections.
class DataPlanes {
 public:
  explicit DataPlanes(std::shared_ptr<QuicEndpoint> cloud_quic = nullptr);
  ~DataPlanes();
  DataPlanes(const DataPlanes&) = delete;
  DataPlanes& operator=(const DataPlanes&) = delete;

 private:
  std::shared_ptr<QuicEndpoint> cloud_quic_;
};

// The steps of start-up that make the identity and start both planes. An identity failure prints
// one line and reads neither plane's variables. `make_identity` is a seam for tests.
using IdentityMaker = std::function<Result<DataPlaneIdentity>()>;
std::unique_ptr<DataPlanes> start_data_planes(boost::asio::any_io_executor ex, const std::shared_ptr<HubState>& state,
                       const EnvLookup& env, const Console& console,
                       const IdentityMaker& make_identity = make_data_plane_identity);

}  // namespace quarn::hub
