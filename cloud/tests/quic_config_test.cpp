// The cloud QUIC plane's client configuration against a real QUIC server on loopback that speaks
// the hub's protocol name and asks for no client certificate: which pins and names get through.

#include "cloud/quic_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "cloud/tests/cloud_fixture.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/tls_identity.hpp"
#include "transport/udp_socket.hpp"

namespace quarn::cloud {
namespace {

namespace asio = boost::asio;

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string with_colons(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

// The server's side of one attempt: a refused pin ends it here as an error.
asio::awaitable<void> accept_one(std::shared_ptr<QuicEndpoint> server) {
  auto accepted = co_await server->accept();
  if (accepted) co_await (*accepted)->closed();
}

class CloudQuicConfigTest : public test::CloudTest {
 protected:
  void SetUp() override { serve(CipherPolicy{}); }
  // (Re)starts the server with the suites of `cipher`.
  void serve(const CipherPolicy& cipher) {
    if (server_) server_->close();
    auto id = make_self_signed_cert();
    ASSERT_TRUE(id) << id.error().message;
    fingerprint_ = id->fingerprint;
    auto cfg = quic_server_config(*id, "", build_crypto_provider(cipher));
    ASSERT_TRUE(cfg) << cfg.error().message;
    (*cfg)->alpn = "quarn-cloud/1";
    (*cfg)->require_client_certificate = false;
    auto sock = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
    ASSERT_TRUE(sock) << sock.error().message;
    auto ep = prepare_udp_socket(rt_.executor(), std::move(*sock), *cfg);
    ASSERT_TRUE(ep) << ep.error().message;
    server_ = *ep;
  }
  void TearDown() override {
    if (server_) server_->close();
  }

  // Connects with `cfg` while the server accepts; the client's outcome.
  Result<void> dial(std::shared_ptr<const QuicClientConfig> cfg) {
    return run([](std::shared_ptr<QuicEndpoint> server,
                  std::shared_ptr<const QuicClientConfig> cfg) -> asio::awaitable<Result<void>> {
      auto client = make_quic_endpoint(co_await asio::this_coro::executor);
      if (!client) co_return std::unexpected(client.error());
      asio::co_spawn(co_await asio::this_coro::executor, accept_one(server), asio::detached);
      auto conn = co_await (*client)->connect(server->local_address(), cfg);
      if (!conn) co_return std::unexpected(conn.error());
      (*conn)->close(0, {});
      co_return Result<void>{};
    }(server_, std::move(cfg)));
  }

  std::string fingerprint_;
  std::shared_ptr<QuicEndpoint> server_;
};

TEST_F(CloudQuicConfigTest, PinsTheServerCertificateWhateverItsName) {
  const std::string other = make_self_signed_cert()->fingerprint;
  struct Row {
    const char* what;
    std::string pin;
    std::string server_name;  // empty: the configuration's own
    bool accepted;
  };
  const Row rows[] = {
      {"exact", fingerprint_, "", true},
      {"upper-case", upper(fingerprint_), "", true},
      {"another name", fingerprint_, "storage.elsewhere.test", true},
      {"colon separators", with_colons(fingerprint_), "", false},
      {"upper-case with colons", upper(with_colons(fingerprint_)), "", false},
      {"another certificate", other, "", false},
  };
  for (const Row& row : rows) {
    auto cfg = cloud_quic_client_config(row.pin, CipherPolicy{});
    ASSERT_TRUE(cfg) << row.what << ": " << cfg.error().message;
    EXPECT_EQ((*cfg)->alpn, "quarn-cloud/1") << row.what;
    if (!row.server_name.empty()) (*cfg)->server_name = row.server_name;
    auto got = dial(*cfg);
    if (row.accepted) {
      EXPECT_TRUE(got) << row.what << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got) << row.what;
      EXPECT_NE(got.error().message.find(CLOUD_PIN_MISMATCH_TEXT), std::string::npos)
          << row.what << ": " << got.error().message;
      EXPECT_EQ(got.error().message.find("fingerprint mismatch (pin failed)"), std::string::npos) << row.what;
    }
  }
}

// Two clients of one process, built from different policies, each offer their own suites: against a
// plane that takes ChaCha20 only, the ChaCha20 client gets through and the AES one does not.
TEST_F(CloudQuicConfigTest, EachClientOffersTheSuitesOfItsOwnPolicy) {
  serve(CipherPolicy{CipherChoice::ChaCha20Poly1305});
  struct Row {
    CipherChoice choice;
    bool accepted;
  };
  const Row rows[] = {{CipherChoice::Aes128Gcm, false},
                      {CipherChoice::ChaCha20Poly1305, true},
                      {CipherChoice::Aes256Gcm, false},
                      {CipherChoice::Auto, true}};
  std::vector<std::shared_ptr<const QuicClientConfig>> built;
  for (const Row& row : rows) {
    auto cfg = cloud_quic_client_config(fingerprint_, CipherPolicy{row.choice});
    ASSERT_TRUE(cfg) << cfg.error().message;
    built.push_back(*cfg);
  }
  // All built before any dials: nothing one client was built with reaches another.
  for (std::size_t i = 0; i < built.size(); ++i) {
    auto got = dial(built[i]);
    EXPECT_EQ(got.has_value(), rows[i].accepted) << static_cast<int>(rows[i].choice);
  }
}

}  // namespace
}  // namespace quarn::cloud
