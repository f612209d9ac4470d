#include "signal-server/planes/speedtest_listener.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "signal-server/state/hub_state.hpp"

namespace quarn::hub {
namespace {

std::unexpected<Error> system_error(int err) { return fail(ErrorKind::Io, std::strerror(err)); }

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
                void*) {
  // Walk the client's length-prefixed list; a list without ours ends the handshake with
  // no_application_protocol.
  unsigned i = 0;
  while (i < inlen) {
    const unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == SPEEDTEST_ALPN) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<ListenSocket> bind_speedtest_socket(const SocketAddress& addr) {
  const int family = addr.family();
  ListenSocket sock(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (sock.fd() < 0) return system_error(errno);
  if (family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr.data());
    if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) {
      const int off = 0;
      (void)::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // best effort
    }
  }
  const int on = 1;
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return system_error(errno);
  if (::bind(sock.fd(), addr.data(), addr.size()) != 0) return system_error(errno);
  if (::listen(sock.fd(), 1024) != 0) return system_error(errno);
  return sock;
}

Result<SslCtxPtr> speedtest_tls_context(const DataPlaneIdentity& identity) {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return fail(ErrorKind::Other, openssl_error_text());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    return fail(ErrorKind::Other, openssl_error_text());
  }
  if (SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(identity.cert_der.size()), identity.cert_der.data()) !=
      1) {
    return fail(ErrorKind::Other, openssl_error_text());
  }
  const unsigned char* p = identity.key_der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(identity.key_der.size()));
  if (p8 == nullptr) return fail(ErrorKind::Other, openssl_error_text());
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (key == nullptr) return fail(ErrorKind::Other, openssl_error_text());
  const int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) return fail(ErrorKind::Other, openssl_error_text());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  if (SSL_CTX_set_num_tickets(ctx.get(), 0) != 1) return fail(ErrorKind::Other, openssl_error_text());
  return ctx;
}

void start_speedtest_tcp_listener(const DataPlaneIdentity& identity, const std::shared_ptr<HubState>& state,
                                  const EnvLookup& env, const Console& console, const SpeedtestServe& serve,
                                  const SpeedtestBind& bind) {
  const auto text = trimmed_env(env, "QUARN_SPEEDTEST_TCP_ADDR");
  if (!text) return;
  auto tls = speedtest_tls_context(identity);
  if (!tls) {
    console.err("quarn-signal: speedtest tcp: tls: " + tls.error().message);
    return;
  }
  std::string fingerprint = identity.cert_sha256;

  std::vector<SocketAddress> candidates;
  if (const auto parsed = parse_listen_addr(*text)) {
    if (parsed->socket) {
      candidates.push_back(*parsed->socket);
    } else {
      candidates.push_back(SocketAddress::ipv6_any(*parsed->port));
      candidates.push_back(SocketAddress::ipv4_any(*parsed->port));
    }
  }
  std::optional<ListenSocket> socket;
  std::string last_error = "bad bind address \"" + *text + "\"";
  for (const auto& addr : candidates) {
    auto bound = bind(addr);
    if (bound) {
      socket = std::move(*bound);
      break;
    }
    last_error = bound.error().message;
  }
  if (!socket) {
    console.err(fmt::format("quarn-signal: speedtest tcp: bind {}: {}", *text, last_error));
    return;
  }
  const std::string local_text = bound_address_text(*socket, *text);
  const std::string advertise = trimmed_env(env, "QUARN_SPEEDTEST_TCP_PUBLIC").value_or(local_text);
  console.err(fmt::format("quarn-signal: speedtest TCP listener on {} (advertise {})", local_text, advertise));
  serve(std::move(*socket), std::move(*tls), state);
  state->speedtest_tcp_info.set(DataPlaneInfo{advertise, std::move(fingerprint)});
}

}  // namespace quarn::hub
