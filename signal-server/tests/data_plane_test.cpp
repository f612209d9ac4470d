// The data-plane identity, the listen-address forms and the speed-test TLS listener start-up.
#include "signal-server/planes/data_plane.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/digest.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/planes/speedtest_listener.hpp"

namespace quarn::hub {
namespace {

struct Captured {
  std::string err;
  std::map<std::string, std::string> vars;
  std::vector<std::string> read;
  Console console() {
    return Console{[this](std::string_view l) { err.append(l).append("\n"); }, [](std::string_view) {}};
  }
  EnvLookup env() {
    return [this](const std::string& n) -> std::optional<std::string> {
      read.push_back(n);
      auto it = vars.find(n);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
};

const DataPlaneIdentity& shared_identity() {
  static const DataPlaneIdentity id = [] {
    auto made = make_data_plane_identity();
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }();
  return id;
}

std::string asn1_time_text(const ASN1_TIME* t) {
  ASN1_GENERALIZEDTIME* g = ASN1_TIME_to_generalizedtime(t, nullptr);
  std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g)), ASN1_STRING_length(g));
  ASN1_GENERALIZEDTIME_free(g);
  return out;
}

TEST(DataPlaneIdentity, CertificateIsASelfSignedP256EndEntityForQuarnCloud) {
  const auto& id = shared_identity();
  const unsigned char* p = id.cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(id.cert_der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), 2);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "quarn-cloud");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);

  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
  const GENERAL_NAME* san = sk_GENERAL_NAME_value(sans, 0);
  ASSERT_EQ(san->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(san->d.dNSName)),
                        ASN1_STRING_length(san->d.dNSName)),
            "quarn-cloud");
  GENERAL_NAMES_free(sans);

  EXPECT_EQ(asn1_time_text(X509_get0_notBefore(cert)), "19750101000000Z");
  EXPECT_EQ(asn1_time_text(X509_get0_notAfter(cert)), "40960101000000Z");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_key_usage, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(cert, NID_ext_key_usage, -1), 0);

  EVP_PKEY* pub = X509_get0_pubkey(cert);
  ASSERT_NE(pub, nullptr);
  char group[32] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(pub, "group", group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert, pub), 1);  // signed by its own key

  // The PKCS#8 key belongs to the certificate.
  const unsigned char* k = id.key_der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(id.key_der.size()));
  ASSERT_NE(p8, nullptr);
  EVP_PKEY* priv = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(priv, pub), 1);
  EVP_PKEY_free(priv);
  X509_free(cert);
}

TEST(DataPlaneIdentity, FingerprintIsLowercaseSha256OfTheDerAndFreshPerIdentity) {
  const auto& id = shared_identity();
  ASSERT_EQ(id.cert_sha256.size(), 64u);
  EXPECT_EQ(id.cert_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id.cert_sha256, sha256_hex(std::span<const std::uint8_t>(id.cert_der)));
  auto second = make_data_plane_identity();
  ASSERT_TRUE(second);
  EXPECT_NE(second->cert_sha256, id.cert_sha256);
  EXPECT_NE(second->key_der, id.key_der);
}

TEST(ListenAddr, Forms) {
  struct Case {
    std::string text;
    std::optional<std::string> socket;  // the whole-address form, as text
    std::optional<int> port;             // the port-only form
  };
  const std::vector<Case> cases = {
      {":4433", std::nullopt, 4433},
      {":+4433", std::nullopt, 4433},
      {":0", std::nullopt, 0},
      {":65535", std::nullopt, 65535},
      {"0.0.0.0:4433", "0.0.0.0:4433", std::nullopt},
      {"[::]:4433", "[::]:4433", std::nullopt},
      {"[::1]:9", "[::1]:9", std::nullopt},
      {":-1", std::nullopt, std::nullopt},
      {":", std::nullopt, std::nullopt},
      {":+", std::nullopt, std::nullopt},
      {":++1", std::nullopt, std::nullopt},
      {":65536", std::nullopt, std::nullopt},
      {":44 33", std::nullopt, std::nullopt},
      {":4433x", std::nullopt, std::nullopt},
      {"4433", std::nullopt, std::nullopt},
      {"localhost:4433", std::nullopt, std::nullopt},
      {"::1:4433", std::nullopt, std::nullopt},
      {"[127.0.0.1]:4433", std::nullopt, std::nullopt},
      {"1.2.3.4:", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_listen_addr(c.text);
    if (!c.socket && !c.port) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    if (c.socket) {
      ASSERT_TRUE(got->socket);
      EXPECT_EQ(got->socket->to_string(), *c.socket);
      EXPECT_FALSE(got->port);
    } else {
      ASSERT_TRUE(got->port);
      EXPECT_EQ(*got->port, *c.port);
      EXPECT_FALSE(got->socket);
    }
  }
}

// Start-up of the listener with the hand-off captured.
struct ListenerRun {
  Captured c;
  std::shared_ptr<HubState> state;
  std::optional<ListenSocket> handed;
  SslCtxPtr tls;

  ListenerRun() {
    Captured quiet;
    state = build_hub_state(HubConfig{}, quiet.env(), quiet.console());
  }
  void start(const SpeedtestBind& bind = bind_speedtest_socket) {
    auto serve = [this](ListenSocket s, SslCtxPtr t, std::shared_ptr<HubState>) {
      handed = std::move(s);
      tls = std::move(t);
    };
    start_speedtest_tcp_listener(shared_identity(), state, c.env(), c.console(), serve, bind);
  }
  std::uint16_t port() const { return handed->local_addr()->port; }
};

TEST(SpeedtestListener, PortOnlyFormIsDualStack) {
  ListenerRun r;
  r.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", "  :0 "}};
  r.start();
  ASSERT_TRUE(r.handed);
  EXPECT_TRUE(r.handed->is_v6());
  int v6only = 1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt(r.handed->fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
  const std::string where = fmt::format("[::]:{}", r.port());
  EXPECT_EQ(r.c.err, fmt::format("quarn-signal: speedtest TCP listener on {} (advertise {})\n", where, where));
  const auto* info = r.state->speedtest_tcp_info.get();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->advertise, where);
  EXPECT_EQ(info->cert_sha256, shared_identity().cert_sha256);
  EXPECT_EQ(fcntl(r.handed->fd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(fcntl(r.handed->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(SpeedtestListener, PortOnlyFormFallsBackToIpv4Quietly) {
  ListenerRun r;
  r.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", ":0"}, {"QUARN_SPEEDTEST_TCP_PUBLIC", "  st.example:9443 "}};
  r.start([](const SocketAddress& a) -> Result<ListenSocket> {
    if (a.family() == AF_INET6) return fail(ErrorKind::Other, "Address family not supported by protocol");
    return bind_speedtest_socket(a);
  });
  ASSERT_TRUE(r.handed);
  EXPECT_EQ(r.c.err, fmt::format("quarn-signal: speedtest TCP listener on 0.0.0.0:{} (advertise st.example:9443)\n",
                                 r.port()));
  EXPECT_EQ(r.state->speedtest_tcp_info.get()->advertise, "st.example:9443");
}

TEST(SpeedtestListener, Ipv4AddressIsIpv4Only) {
  ListenerRun r;
  r.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", "0.0.0.0:0"}, {"QUARN_SPEEDTEST_TCP_PUBLIC", "   "}};
  int tried = 0;
  r.start([&](const SocketAddress& a) {
    ++tried;
    return bind_speedtest_socket(a);
  });
  ASSERT_TRUE(r.handed);
  EXPECT_EQ(tried, 1);
  EXPECT_FALSE(r.handed->is_v6());
  const std::string where = fmt::format("0.0.0.0:{}", r.port());
  EXPECT_EQ(r.c.err, fmt::format("quarn-signal: speedtest TCP listener on {} (advertise {})\n", where, where));
}

TEST(SpeedtestListener, BadAddressesAreRefusedWithTheTrimmedText) {
  for (const std::string& text : std::vector<std::string>{":-1", ":", ":65536", "9443", "localhost:9443"}) {
    SCOPED_TRACE(text);
    ListenerRun r;
    r.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", " " + text + "\t"}};
    r.start();
    EXPECT_FALSE(r.handed);
    EXPECT_EQ(r.c.err,
              fmt::format("quarn-signal: speedtest tcp: bind {}: bad bind address \"{}\"\n", text, text));
    EXPECT_EQ(r.state->speedtest_tcp_info.get(), nullptr);
  }
}

TEST(SpeedtestListener, UnsetOrBlankAddressDoesNothing) {
  for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{" \t "}}) {
    ListenerRun r;
    if (value) r.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", *value}};
    r.start();
    EXPECT_FALSE(r.handed);
    EXPECT_EQ(r.c.err, "");
    EXPECT_EQ(r.state->speedtest_tcp_info.get(), nullptr);
  }
}

TEST(SpeedtestListener, PortInUseGivesOneBindLine) {
  ListenerRun first;
  first.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"}};
  first.start();
  ASSERT_TRUE(first.handed);
  ListenerRun second;
  const std::string text = fmt::format("127.0.0.1:{}", first.port());
  second.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", text}};
  second.start();
  EXPECT_FALSE(second.handed);
  EXPECT_EQ(second.c.err, fmt::format("quarn-signal: speedtest tcp: bind {}: Address already in use\n", text));
}

TEST(DataPlanes, IdentityFailureReadsNoPlaneVariables) {
  Captured quiet;
  auto state = build_hub_state(HubConfig{}, quiet.env(), quiet.console());
  Captured c;
  c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", ":0"}, {"QUARN_CLOUD_QUIC_ADDR", ":0"}};
  boost::asio::io_context io;
  start_data_planes(io.get_executor(), state, c.env(), c.console(),
                    [] { return Result<DataPlaneIdentity>(fail(ErrorKind::Other, "keygen: no entropy")); });
  EXPECT_EQ(c.err, "quarn-signal: speedtest/quic identity: keygen: no entropy\n");
  EXPECT_TRUE(c.read.empty());
  EXPECT_EQ(state->speedtest_tcp_info.get(), nullptr);
  EXPECT_EQ(state->cloud_quic_info.get(), nullptr);
}

// A blocking TLS exchange against the listener's context: the server side handshakes one
// connection and sends one byte.
struct TlsOutcome {
  bool ok = false;
  std::string alpn;
  std::vector<std::uint8_t> peer_cert;
  int alert = -1;  // the alert the client received, if any
  int tickets = 0;
};

int count_ticket(SSL* ssl, SSL_SESSION*) {
  ++static_cast<TlsOutcome*>(SSL_get_app_data(ssl))->tickets;
  return 0;
}

void on_client_info(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != 0) {
    static_cast<TlsOutcome*>(SSL_get_app_data(ssl))->alert = ret & 0xff;
  }
}

TlsOutcome exchange(const SslCtxPtr& server_ctx, ListenSocket& listener, int client_max_version,
                    std::optional<std::string> alpn) {
  const int lfd = listener.fd();
  fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) & ~O_NONBLOCK);
  const auto port = listener.local_addr()->port;
  auto server = std::async(std::launch::async, [&] {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(server_ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char byte = 'x';
      SSL_write(ssl, &byte, 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });

  TlsOutcome out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_max_proto_version(ctx, client_max_version);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
  SSL_CTX_sess_set_new_cb(ctx, count_ticket);
  SSL_CTX_set_info_callback(ctx, on_client_info);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, &out);
  SSL_set_fd(ssl, fd);
  if (alpn) {
    std::string wire(1, static_cast<char>(alpn->size()));
    wire += *alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  }
  if (SSL_connect(ssl) == 1) {
    char byte = 0;
    out.ok = SSL_read(ssl, &byte, 1) == 1 && byte == 'x';
    const unsigned char* proto = nullptr;
    unsigned plen = 0;
    SSL_get0_alpn_selected(ssl, &proto, &plen);
    out.alpn.assign(reinterpret_cast<const char*>(proto), plen);
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(peer, &der);
      out.peer_cert.assign(der, der + n);
      OPENSSL_free(der);
      X509_free(peer);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  server.get();
  return out;
}

struct TlsListener : ::testing::Test {
  ListenerRun r;
  void SetUp() override {
    r.c.vars = {{"QUARN_SPEEDTEST_TCP_ADDR", "127.0.0.1:0"}};
    r.start();
    ASSERT_TRUE(r.handed);
    ASSERT_TRUE(r.tls);
  }
};

TEST_F(TlsListener, Tls13ClientWithOurAlpnIsServedWithoutTickets) {
  const auto out = exchange(r.tls, *r.handed, TLS1_3_VERSION, "quarn-st/1");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.alpn, "quarn-st/1");
  EXPECT_EQ(out.tickets, 0);
  EXPECT_EQ(sha256_hex(std::span<const std::uint8_t>(out.peer_cert)), r.state->speedtest_tcp_info.get()->cert_sha256);
}

TEST_F(TlsListener, ClientWithoutAlpnIsServed) {
  const auto out = exchange(r.tls, *r.handed, TLS1_3_VERSION, std::nullopt);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.alpn, "");
}

TEST_F(TlsListener, OtherAlpnGetsNoApplicationProtocol) {
  const auto out = exchange(r.tls, *r.handed, TLS1_3_VERSION, "h2");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.alert, SSL_AD_NO_APPLICATION_PROTOCOL);
}

TEST_F(TlsListener, Tls12OnlyClientFails) {
  const auto out = exchange(r.tls, *r.handed, TLS1_2_VERSION, "quarn-st/1");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.alert, SSL_AD_PROTOCOL_VERSION);
}

}  // namespace
}  // namespace quarn::hub
