#include "transport/quic_config.hpp"

#include <algorithm>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "core/env.hpp"
#include "transport/detail/quic_tls.hpp"
#include "transport/tls_config.hpp"

namespace quarn {
namespace {

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

std::string gnutls_text(std::string_view step, int rc) { return std::string(step) + ": " + gnutls_strerror(rc); }

Result<std::shared_ptr<detail::QuicTls>> make_quic_tls(bool server, const TlsIdentity& id, std::string_view peer_fp,
                                                       const CryptoProvider& provider) {
  auto tls = std::make_shared<detail::QuicTls>();
  tls->server = server;
  tls->verifier = PinnedVerifier{std::string(peer_fp), std::make_shared<const CryptoProvider>(provider)};
  if (int rc = gnutls_certificate_allocate_credentials(&tls->credentials); rc < 0) {
    return fail(ErrorKind::Other, gnutls_text("tls credentials", rc));
  }
  const gnutls_datum_t cert{const_cast<unsigned char*>(id.certificate.data()),
                            static_cast<unsigned>(id.certificate.size())};
  const gnutls_datum_t key{const_cast<unsigned char*>(id.private_key.data()),
                           static_cast<unsigned>(id.private_key.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem2(tls->credentials, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                    GNUTLS_PKCS_PLAIN);
      rc < 0) {
    return fail(ErrorKind::Other, gnutls_text("tls identity", rc));
  }
  const std::string prio = gnutls_priority(provider);
  const char* err_pos = nullptr;
  if (int rc = gnutls_priority_init(&tls->priority, prio.c_str(), &err_pos); rc < 0) {
    return fail(ErrorKind::Other, gnutls_text("tls priorities", rc));
  }
  return tls;
}

}  // namespace

detail::QuicTls::~QuicTls() {
  if (priority) gnutls_priority_deinit(priority);
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

std::uint16_t parse_mtu_ceil(std::optional<std::string_view> value) {
  const auto n = parse_env_unsigned<std::uint16_t>(value);
  if (!n) return QUIC_DEFAULT_MTU_CEIL;
  return std::clamp<std::uint16_t>(*n, QUIC_MIN_MTU, QUIC_MAX_UDP_PAYLOAD);
}

// BBR unless CUBIC is asked for by name: CUBIC reads random loss as congestion, and at 2 % loss and
// 50 ms it moved a transfer at a few kB/s, while BBR keeps the path's rate.
CongestionControl parse_congestion_control(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return CongestionControl::Bbr;
  const std::string_view t = trim_white_space(*value);
  if (t == "cubic") return CongestionControl::Cubic;
  if (t == "bbr3") return CongestionControl::Bbr3;
  return CongestionControl::Bbr;
}

std::uint64_t initial_window_for(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Bbr: return 240'000;
    case CongestionControl::Bbr3: return 38'400;
    case CongestionControl::Cubic: break;
  }
  return 12'000;
}

bool parse_gso_enabled(std::optional<std::string_view> no_gso_value) {
  if (!no_gso_value || !is_valid_utf8(*no_gso_value)) return true;
  const std::string_view t = trim_white_space(*no_gso_value);
  return t.empty() || t == "0";
}

QuicTransportConfig quic_endpoint_config() {
  QuicTransportConfig c;
  c.segmentation_offload = parse_gso_enabled(view(env_utf8("QUARN_NO_GSO")));
  c.congestion = parse_congestion_control(view(env_utf8("QUARN_CC")));
  c.initial_window = initial_window_for(c.congestion);
  return c;
}

QuicTransportConfig quic_transport_config() {
  QuicTransportConfig c = quic_endpoint_config();
  MtuDiscoveryConfig mtu;
  mtu.upper_bound = parse_mtu_ceil(view(env_utf8("QUARN_MTU_CEIL")));
  c.mtu_discovery = mtu;
  return c;
}

Result<std::shared_ptr<QuicClientConfig>> quic_client_config(const TlsIdentity& id, std::string_view peer_fp,
                                                             const CryptoProvider& provider) {
  auto tls = make_quic_tls(false, id, peer_fp, provider);
  if (!tls) return std::unexpected(std::move(tls.error()));
  return std::make_shared<QuicClientConfig>(QuicClientConfig{std::move(*tls), quic_transport_config()});
}

Result<std::shared_ptr<QuicServerConfig>> quic_server_config(const TlsIdentity& id, std::string_view peer_fp,
                                                             const CryptoProvider& provider) {
  auto tls = make_quic_tls(true, id, peer_fp, provider);
  if (!tls) return std::unexpected(std::move(tls.error()));
  return std::make_shared<QuicServerConfig>(QuicServerConfig{std::move(*tls), quic_transport_config()});
}

}  // namespace quarn
