#pragma once
// DataConn over one QUIC connection. Both sides may open and accept streams of both kinds; there is
// one path (no subflows), and the stream halves are the QUIC ones of quic_connection.hpp.

#include <memory>
#include <string>

#include "transport/data_conn.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn {

class QuicConn final : public DataConn {
 public:
  // `endpoint` is held only so the endpoint and its socket live as long as the connection object.
  QuicConn(std::shared_ptr<QuicConnection> connection, std::shared_ptr<QuicEndpoint> endpoint);
  // Closes the connection: the tasks that watch it or wait on its streams hold it, so a connection
  // left open when its last user goes would keep them, and itself, alive for good.
  ~QuicConn() override;
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  boost::asio::awaitable<Result<BiStream>> open_bi() const override;
  boost::asio::awaitable<Result<BiStream>> accept_bi() const override;
  boost::asio::awaitable<Result<std::unique_ptr<DataStream>>> open_uni() const override;
  boost::asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> accept_uni() const override;
  boost::asio::awaitable<void> closed() const override;
  void close(std::uint32_t code, ByteView reason) const override;
  std::optional<std::string> peer_fingerprint() const override;
  // export_sas_keying over the connection; "export keying material failed" when refused.
  Result<SasKeyingMaterial> sas_keying_material() const override;
  std::shared_ptr<QuicConnection> quic_connection() const override { return connection_; }

 private:
  std::shared_ptr<QuicConnection> connection_;
  std::shared_ptr<QuicEndpoint> endpoint_;
};

// fingerprint_hex of the first certificate the peer presented; nothing when it presented none.
std::optional<std::string> peer_fingerprint(const QuicConnection& conn);

// The security-code keying material of a QUIC connection's TLS session (exporter label of
// sas_labels.hpp, empty context, 32 bytes); fails with "export keying material failed".
Result<SasKeyingMaterial> export_sas_keying(const QuicConnection& conn);

// The 8-digit LAN code over a QUIC connection; symmetric in the two values.
Result<std::string> derive_lan_sas(const QuicConnection& conn, ByteView context, ByteView value_a, ByteView value_b);

}  // namespace quarn
