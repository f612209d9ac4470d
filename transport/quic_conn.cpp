#include "transport/quic_conn.hpp"

#include <algorithm>

#include "core/digest.hpp"
#include "transport/sas.hpp"

namespace quarn {

namespace asio = boost::asio;

QuicConn::QuicConn(std::shared_ptr<QuicConnection> connection, std::shared_ptr<QuicEndpoint> endpoint)
    : connection_(std::move(connection)), endpoint_(std::move(endpoint)) {}

QuicConn::~QuicConn() {
  if (connection_) connection_->close(0, {});
}

asio::awaitable<Result<BiStream>> QuicConn::open_bi() const {
  auto bi = co_await connection_->open_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return BiStream{std::move(bi->send), std::move(bi->recv)};
}

asio::awaitable<Result<BiStream>> QuicConn::accept_bi() const {
  auto bi = co_await connection_->accept_bi();
  if (!bi) co_return std::unexpected(std::move(bi.error()));
  co_return BiStream{std::move(bi->send), std::move(bi->recv)};
}

asio::awaitable<Result<std::unique_ptr<DataStream>>> QuicConn::open_uni() const {
  auto s = co_await connection_->open_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return std::unique_ptr<DataStream>(std::move(*s));
}

asio::awaitable<Result<std::unique_ptr<DataRecvStream>>> QuicConn::accept_uni() const {
  auto s = co_await connection_->accept_uni();
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return std::unique_ptr<DataRecvStream>(std::move(*s));
}

asio::awaitable<void> QuicConn::closed() const { co_await connection_->closed(); }

void QuicConn::close(std::uint32_t code, ByteView reason) const { connection_->close(code, reason); }

std::optional<std::string> QuicConn::peer_fingerprint() const { return quarn::peer_fingerprint(*connection_); }

Result<SasKeyingMaterial> QuicConn::sas_keying_material() const { return export_sas_keying(*connection_); }

std::optional<std::string> peer_fingerprint(const QuicConnection& conn) {
  const auto certs = conn.peer_certificates();
  if (certs.empty()) return std::nullopt;
  return fingerprint_hex(certs.front());
}

Result<SasKeyingMaterial> export_sas_keying(const QuicConnection& conn) {
  auto km = conn.export_keying_material(SAS_EXPORTER_LABEL, {}, 32);
  if (!km || km->size() != 32) return fail(ErrorKind::Other, "export keying material failed");
  SasKeyingMaterial out{};
  std::copy(km->begin(), km->end(), out.begin());
  return out;
}

Result<std::string> derive_lan_sas(const QuicConnection& conn, ByteView context, ByteView value_a, ByteView value_b) {
  auto km = export_sas_keying(conn);
  if (!km) return std::unexpected(std::move(km.error()));
  return derive_lan_sas(std::span<const std::uint8_t, 32>(*km), context, value_a, value_b);
}

}  // namespace quarn
