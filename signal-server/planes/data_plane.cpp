#include "signal-server/planes/data_plane.hpp"

#include <charconv>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/planes/speedtest_listener.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn::hub {
namespace {

constexpr const char* IDENTITY_NAME = "quarn-cloud";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

template <class T, class F>
Result<std::vector<std::uint8_t>> to_der(T* obj, F encode) {
  const int len = encode(obj, nullptr);
  if (len <= 0) return fail(ErrorKind::Other, openssl_error_text());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (encode(obj, &p) != len) return fail(ErrorKind::Other, openssl_error_text());
  return out;
}

Result<std::unique_ptr<X509, X509Free>> cert_params(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail(ErrorKind::Other, openssl_error_text());
  // A random positive serial: the certificate is never revoked, but clients may cache by serial.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(ErrorKind::Other, openssl_error_text());
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serial_ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serial_ok) return fail(ErrorKind::Other, openssl_error_text());
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(IDENTITY_NAME), -1, -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return fail(ErrorKind::Other, openssl_error_text());
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1) {
    return fail(ErrorKind::Other, openssl_error_text());
  }
  std::unique_ptr<X509_EXTENSION, ExtFree> san(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:quarn-cloud"));
  if (!san || X509_add_ext(cert.get(), san.get(), -1) != 1) return fail(ErrorKind::Other, openssl_error_text());
  if (X509_set_pubkey(cert.get(), key) != 1) return fail(ErrorKind::Other, openssl_error_text());
  return cert;
}

}  // namespace

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<DataPlaneIdentity> make_data_plane_identity() {
  ERR_clear_error();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return fail(ErrorKind::Other, "keygen: " + openssl_error_text());
  auto cert = cert_params(key.get());
  if (!cert) return fail(ErrorKind::Other, "params: " + cert.error().message);
  if (X509_sign(cert->get(), key.get(), EVP_sha256()) <= 0)
    return fail(ErrorKind::Other, "sign: " + openssl_error_text());
  DataPlaneIdentity id;
  auto cert_der = to_der(cert->get(), i2d_X509);
  if (!cert_der) return fail(ErrorKind::Other, "sign: " + cert_der.error().message);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return fail(ErrorKind::Other, "keygen: " + openssl_error_text());
  auto key_der = to_der(p8.get(), i2d_PKCS8_PRIV_KEY_INFO);
  if (!key_der) return fail(ErrorKind::Other, "keygen: " + key_der.error().message);
  id.cert_der = std::move(*cert_der);
  id.key_der = std::move(*key_der);
  id.cert_sha256 = sha256_hex(std::span<const std::uint8_t>(id.cert_der));
  return id;
}

std::optional<ListenAddr> parse_listen_addr(std::string_view text) {
  auto parse_port = [](std::string_view digits) -> std::optional<std::uint16_t> {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (colon == 0) {
    std::string_view digits = text.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    auto port = parse_port(digits);
    if (!port) return std::nullopt;
    return ListenAddr{std::nullopt, *port};
  }
  std::string_view host = text.substr(0, colon);
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 address needs its brackets
  }
  auto addr = SocketAddress::parse(host, *port);
  if (!addr) return std::nullopt;
  return ListenAddr{*addr, std::nullopt};
}

std::optional<std::string> trimmed_env(const EnvLookup& env, const std::string& name) {
  auto value = env(name);
  if (!value) return std::nullopt;
  const auto t = trim_white_space(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

DataPlanes::DataPlanes(std::shared_ptr<QuicEndpoint> cloud_quic) : cloud_quic_(std::move(cloud_quic)) {}

DataPlanes::~DataPlanes() {
  if (cloud_quic_) cloud_quic_->close();
}

std::unique_ptr<DataPlanes> start_data_planes(boost::asio::any_io_executor ex, const std::shared_ptr<HubState>& state,
                                              const EnvLookup& env, const Console& console,
                                              const IdentityMaker& make_identity) {
  auto identity = make_identity();
  if (!identity) {
    console.err("quarn-signal: speedtest/quic identity: " + identity.error().message);
    return std::make_unique<DataPlanes>();
  }
  auto planes = std::make_unique<DataPlanes>(start_cloud_quic_endpoint(ex, *identity, state, env, console));
  auto serve = [ex](ListenSocket socket, SslCtxPtr tls, std::shared_ptr<HubState> st) {
    speedtest_tcp_serve(ex, std::move(socket), std::move(tls), std::move(st));
  };
  start_speedtest_tcp_listener(*identity, state, env, console, serve);
  return planes;
}

}  // namespace quarn::hub
