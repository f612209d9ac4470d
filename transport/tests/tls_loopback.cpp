/*
 * Runs a TLS handshake between two contexts on one thread and reports what each end saw.
 * loopback_handshake listens on a loopback port and spawns two coroutines, one accepting and one
 * connecting. Both go through run_end, which does the handshake, has describe record the
 * negotiated values and lets exchange prove the connection with a byte each way. The ends write to
 * separate halves of the result, so nothing needs a lock.
 */
#include "transport/tests/tls_loopback.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quarn::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SslStream = asio::ssl::stream<tcp::socket>;

asio::ssl::context asio_context(const TlsContext& ctx) {
  SSL_CTX_up_ref(ctx.get());  // the Asio wrapper takes ownership of one reference
  // The wrapper's destructor releases the reference taken above, so the caller's context stays
  // valid and can serve further handshakes.
  return asio::ssl::context(ctx.get());
}

void describe(SslStream& s, TlsEnd& end) {
  SSL* ssl = s.native_handle();
  end.pin_failed = pin_failed(ssl);
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) end.cipher = SSL_CIPHER_standard_name(c);
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  end.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  end.peer_fp = peer_certificate_fingerprint(ssl);
  end.keying = export_sas_keying(ssl);
}

// The server reads one byte and answers one; the client does the reverse. In TLS 1.3 the client
// finishes its handshake before the server has checked the client certificate, so only the
// exchange shows whether both ends accepted each other.
asio::awaitable<void> exchange(SslStream& s, bool server, TlsEnd& end) {
  std::array<char, 1> b{'x'};
  // as_tuple returns errors as values instead of throwing, so a late refusal ends up in end.error.
  auto [e1, n1] = server ? co_await asio::async_read(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable))
                         : co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  if (e1) {
    end.error = e1.message();
    co_return;
  }
  auto [e2, n2] = server ? co_await asio::async_write(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable))
                         : co_await asio::async_read(s, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
  if (e2) {
    end.error = e2.message();
    co_return;
  }
  end.ok = true;
}

// One end: handshake, record what it negotiated, exchange a byte, close.
asio::awaitable<void> run_end(SslStream& s, bool server, TlsEnd& end) {
  // This must precede the handshake, because the name travels in the ClientHello.
  if (!server) SSL_set_tlsext_host_name(s.native_handle(), std::string(PEER_SERVER_NAME).c_str());
  auto [ec] = co_await s.async_handshake(server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                                         asio::as_tuple(asio::use_awaitable));
  // Recorded before the error is looked at, so that pin_failed is also set for a handshake that a
  // pin refusal ended.
  describe(s, end);
  if (ec) {
    end.error = ec.message();
  } else {
    co_await exchange(s, server, end);
  }
  boost::system::error_code ignored;
  // Closing the TCP socket also ends a read in which the other end may still be waiting, so
  // io.run() can return.
  s.next_layer().close(ignored);
}

}  // namespace

TlsPair loopback_handshake(const TlsContext& server_ctx, const TlsContext& client_ctx) {
  asio::io_context io;
  // Port 0 lets the kernel choose a free port. The listener is open before either coroutine
  // starts, so the connect cannot come too early.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();
  auto server_asio = asio_context(server_ctx);
  auto client_asio = asio_context(client_ctx);
  SslStream server(io, server_asio);
  SslStream client(io, client_asio);
  TlsPair out;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await acceptor.async_accept(server.next_layer(), asio::use_awaitable);
        co_await run_end(server, true, out.server);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client.next_layer().async_connect(endpoint, asio::use_awaitable);
        co_await run_end(client, false, out.client);
      },
      asio::detached);
  // Blocks until both coroutines are done. They refer to the locals above, which must therefore
  // outlive this call.
  io.run();
  return out;
}

TlsContext plain_server_context(const TlsIdentity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  const unsigned char* c = id.certificate.data();
  X509* cert = d2i_X509(nullptr, &c, static_cast<long>(id.certificate.size()));
  const unsigned char* k = id.private_key.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(id.private_key.size()));
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  // The context holds its own references to the certificate and key, so the local ones are dropped
  // here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return TlsContext(ctx, SSL_CTX_free);
}

}  // namespace quarn::testing
