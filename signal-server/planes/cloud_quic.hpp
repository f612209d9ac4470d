#pragma once
// The hub's cloud QUIC endpoint: its server settings under the data-plane identity, the start-up
// step that binds and announces it, and the tasks that serve it (accept loop, one task per
// connection, one per client stream). Admission runs in the endpoint itself, before any handshake
// work, against a `QuicAdmission` table.

#include <functional>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/json.hpp"
#include "signal-server/planes/cloud_quic_admission.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/planes/data_plane.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "transport/cipher.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {
class QuicEndpoint;
struct QuicServerConfig;
}  // namespace quarn

namespace quarn::hub {

struct HubState;

inline constexpr std::string_view CLOUD_QUIC_ALPN = "quarn-cloud/1";
inline constexpr std::string_view CLOUD_QUIC_LOG_TARGET = "quarn_signal_server::cloud_quic";

// Serves one client stream (the request it carries); fails with the text for the log. It owns both
// halves and never needs the connection.
using CloudQuicStreamHandler =
    std::function<boost::asio::awaitable<Result<void>>(QuicBiStream, std::shared_ptr<HubState>, IpAddr)>;

// The header that opens every client stream; an absent field is one not given or given as null.
struct StreamHeader {
  std::optional<std::string> token;
  std::optional<std::string> path;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> secs;
  std::optional<std::string> op;
};

// The header's JSON text: an object, or an array of at most five in the order op, secs, token,
// path, size. Failures read "header json: ...".
Result<StreamHeader> decode_stream_header(std::string_view bytes);

// Writes `value` as compact JSON, then finishes the stream: "reply: ..." or "finish: ..." on failure.
boost::asio::awaitable<Result<void>> write_json_reply(QuicSendStream& send, const json::Value& value);
// {"error":message,"ok":false,"status":status} through write_json_reply, with the members of `extra`
// beside them (each reply keeps its keys in ascending order).
boost::asio::awaitable<Result<void>> reply_error(QuicSendStream& send, std::uint16_t status, std::string_view message,
                                                 json::Object extra);
boost::asio::awaitable<Result<void>> reply_error(QuicSendStream& send, std::uint16_t status, std::string_view message);

// One file into the signed-in user's storage: the token, the path, the plan and the size checked,
// the size booked, exactly `size` bytes read from `recv` into the object, the booking settled,
// then the reply {"ok":true,"size":size} or the error object. Fails only with the reply's own
// failure ("reply: ..." or "finish: ...").
boost::asio::awaitable<Result<void>> cloud_quic_upload(std::string token, std::string path, std::uint64_t size,
                                                       QuicSendStream& send, std::shared_ptr<QuicRecvStream> recv,
                                                       const HubState& state);

// Serves one client stream: its header within 15 s (length, then text), then a speed test when
// `op` is given, else an upload (token, path and size needed). Fails with the text for the log;
// whatever the client is told has been written by then.
boost::asio::awaitable<Result<void>> cloud_quic_stream(QuicBiStream stream, std::shared_ptr<HubState> state,
                                                       IpAddr client);

// TLS 1.3 with the identity, no client certificates, ALPN "quarn-cloud/1" only, no tickets; idle
// 30 s, 16 bidirectional and no unidirectional client streams, windows of 16 MiB per stream and
// 64 MiB per connection, BBR, no keep-alives; attempts admitted by `admission`; the suites of `cipher`.
Result<std::shared_ptr<QuicServerConfig>> cloud_quic_server_config(const DataPlaneIdentity& identity,
                                                                   std::shared_ptr<QuicAdmission> admission,
                                                                   const CipherPolicy& cipher);

// The accept loop: one detached connection task per finished handshake, a debug event
// "cloud_quic_handshake" per failed one; ends when the endpoint closes.
boost::asio::awaitable<void> cloud_quic_serve(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<HubState> state,
                                              CloudQuicStreamHandler handler = cloud_quic_stream);

// Reads QUARN_CLOUD_QUIC_ADDR and QUARN_CLOUD_QUIC_PUBLIC; on success starts `cloud_quic_serve` on
// `ex`, prints the "ENABLED" line and sets `cloud_quic_info`. Every failure is one line and no
// endpoint; an unset address does nothing at all. The caps are for tests.
struct CloudQuicOptions {
  std::uint32_t max_conns = CLOUD_QUIC_MAX_CONNS;
  std::uint32_t max_conns_per_addr = CLOUD_QUIC_MAX_CONNS_PER_ADDR;
  CloudQuicStreamHandler handler = cloud_quic_stream;
  CipherPolicy cipher;  // the suites the plane offers and accepts
};
// Gives the running endpoint (nothing when none started), which the accept loop also holds.
std::shared_ptr<QuicEndpoint> start_cloud_quic_endpoint(boost::asio::any_io_executor ex, const DataPlaneIdentity& identity,
                               const std::shared_ptr<HubState>& state, const EnvLookup& env, const Console& console,
                               CloudQuicOptions options = {});

}  // namespace quarn::hub
