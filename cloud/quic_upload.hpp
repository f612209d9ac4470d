#pragma once
// Storing one file through the hub's QUIC upload plane: ask the HTTPS API where the plane is and
// which certificate it shows, connect pinned to that certificate, send a short header and the
// bytes on one stream, and read the hub's verdict. Anything that goes wrong before a verdict
// leaves the plane unavailable, and the caller uploads over HTTPS instead; a verdict that is not
// a success is a CloudError for the user.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "cloud/upload.hpp"
#include "core/json.hpp"
#include "transport/socket_address.hpp"

namespace quarn::cloud {

inline constexpr std::size_t QUIC_UPLOAD_CHUNK = 131072;
inline constexpr std::size_t QUIC_REPLY_LIMIT = 65536;
inline constexpr std::string_view QUIC_PROTOCOL_LABEL = "QUIC (UDP, BBR)";

// Unavailable: the hub offers no plane this client can reach (nothing announced, no address).
// Failed: the hub announced one, but the upload over it did not go through (handshake, stream or
// a reply short of the whole body); nothing was stored, so HTTPS can take the whole file.
enum class QuicUploadOutcome { Done, Unavailable, Failed };

// The plane's "host:port" (an IPv6 host may be bracketed) to its first address.
using QuicResolve = std::function<boost::asio::awaitable<Result<SocketAddress>>(std::string addr)>;
boost::asio::awaitable<Result<SocketAddress>> resolve_first_address(std::string addr);

// The 4-byte big-endian length, then {"path","size","token"} compact.
std::string encode_quic_stream_header(std::string_view remote_path, std::uint64_t size, std::string_view token);

// The hub's reply (null when it was not JSON): success only for `ok` true; otherwise 401 is
// NotSignedIn, 429 the traffic limit, 507 the storage quota (figures zero), anything else the
// hub's `error` or "upload failed".
CloudResult<void> quic_verdict(const json::Value& reply);

boost::asio::awaitable<CloudResult<QuicUploadOutcome>> quic_upload(CloudClient client, UploadSource source,
                                                                   std::string remote_path, std::uint64_t size,
                                                                   std::shared_ptr<const UploadProgress> progress = nullptr,
                                                                   QuicResolve resolve = {});

}  // namespace quarn::cloud
