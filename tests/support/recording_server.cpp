/*
 * Runs a blocking HTTP/1.1 server with one thread that accepts and one thread per accepted
 * connection. A connection's thread optionally does the TLS handshake, then loops: read a request,
 * hash its body, ask the script for a reply, record the request, write the reply. The mutex guards
 * the lists that these threads share with the test's thread. Teardown has a fixed order: stop
 * accepting, shut the sockets down, then join the connection threads.
 */
#include "tests/support/recording_server.hpp"

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/core.h>

#include "tests/support/test_ca.hpp"

namespace quarn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct RecordingServer::Impl {
  RecordingServer* owner = nullptr;
  Script script;
  asio::io_context ioc;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  // Guards requests, sessions and sockets. The script is called without it, so connections served
  // at the same time can call the script at the same time.
  std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> sessions;
  // Kept so that the destructor can shut down sockets on which session threads are still blocked.
  std::vector<std::shared_ptr<tcp::socket>> sockets;
  std::atomic<bool> stop{false};
  std::thread acceptor_thread;

  // Serves one connection until it ends, for a plain socket and a TLS stream alike.
  template <class Stream>
  void serve(Stream& s, std::size_t number, const std::string& peer) {
    // Outlives the single request: bytes read past the end of one request are the start of the
    // next.
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      bhttp::request_parser<bhttp::buffer_body> parser;
      // Beast's default limit for request bodies would refuse the big uploads that tests send.
      parser.body_limit(boost::none);
      bhttp::read_header(s, buffer, parser, ec);
      if (ec) return;
      RecordedRequest r;
      r.connection = number;
      r.peer_address = peer;
      const auto& msg = parser.get();
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      for (const auto& f : msg) r.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.chunked = msg.chunked();
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
      std::string piece(256 * 1024, '\0');
      while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        bhttp::read(s, buffer, parser, ec);
        // need_buffer only says that the piece is full and the body goes on.
        if (ec == bhttp::error::need_buffer) ec = {};
        // The script isn't asked here and body_sha256 stays empty, which tells a broken-off
        // request from a whole one.
        if (ec) {
          EVP_MD_CTX_free(md);
          std::lock_guard lock(mutex);
          requests.push_back(std::move(r));  // what arrived before the body broke off
          return;
        }
        // The parser leaves the unused room in size: 262144 offered with 262044 left means 100
        // bytes arrived.
        const std::size_t n = piece.size() - parser.get().body().size;
        EVP_DigestUpdate(md, piece.data(), n);
        // Fills up to the cap and no further: with 1000000 bytes held, a piece of 262144 adds only
        // 48576. The hash and body_size still take the whole piece.
        if (r.body.size() < kept_body_bytes) r.body.append(piece.data(), std::min(n, kept_body_bytes - r.body.size()));
        r.body_size += n;
      }
      unsigned char digest[32];
      unsigned len = 0;
      EVP_DigestFinal_ex(md, digest, &len);
      EVP_MD_CTX_free(md);
      for (unsigned i = 0; i < len; ++i) r.body_sha256 += fmt::format("{:02x}", digest[i]);
      RecordedReply reply = script ? script(r) : RecordedReply{};
      {
        std::lock_guard lock(mutex);
        // Recorded before any byte of the answer goes out, so a client that has its answer finds
        // the request in requests(). Dropped requests are recorded too.
        requests.push_back(r);
      }
      if (reply.drop) return;
      bhttp::response<bhttp::buffer_body> res{static_cast<bhttp::status>(reply.status), 11};
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      // A nonzero generated_bytes wins over body.
      const std::uint64_t size = reply.generated_bytes ? reply.generated_bytes : reply.body.size();
      // A HEAD answer gets no computed length, so a script that wants one puts it in the reply's
      // headers.
      if (reply.chunked) res.chunked(true);
      else if (r.method != "HEAD") res.content_length(size);
      bhttp::response_serializer<bhttp::buffer_body> sr{res};
      bhttp::write_header(s, sr, ec);
      if (ec) return;
      if (r.method != "HEAD") {
        std::string out;
        std::uint64_t sent = 0;
        // With size 1000, a cut_after of 300 stops at 300, while one of 5000 stops at 1000 and
        // cuts nothing.
        const std::uint64_t stop_at = std::min(size, reply.cut_after.value_or(size));
        while (sent < stop_at) {
          // Generated bytes depend on their offset in the body, not on the piece size. A fixed
          // chunked body of 11 bytes goes out as chunks of 7 and 4.
          if (reply.generated_bytes) {
            out.resize(std::min<std::uint64_t>(piece.size(), stop_at - sent));
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern_byte(sent + i);
          } else {
            // Small chunks show framing.
            out = reply.body.substr(sent, std::min<std::uint64_t>(reply.chunked ? 7 : reply.body.size(), stop_at - sent));
          }
          res.body().data = out.data();
          res.body().size = out.size();
          // Tells the serializer that more follows, so it reports need_buffer after each piece
          // instead of ending the message.
          res.body().more = true;
          bhttp::write(s, sr, ec);
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) return;
          sent += out.size();
        }
        // Leaves before the closing write, so the client sees a body short of its declared length,
        // or a chunked one without its last chunk.
        if (stop_at < size) return;
        // An empty buffer with more unset ends the message; for a chunked reply this writes the
        // last chunk. An empty body comes straight here.
        res.body().data = nullptr;
        res.body().size = 0;
        res.body().more = false;
        bhttp::write(s, sr, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) return;
      }
      if (reply.close_after || !parser.keep_alive()) return;
    }
  }

  void session(std::shared_ptr<tcp::socket> sock, std::size_t number) {
    boost::system::error_code ec;
    const auto peer = sock->remote_endpoint(ec).address().to_string();
    if (!tls) {
      serve(*sock, number, peer);
      sock->shutdown(tcp::socket::shutdown_both, ec);
      ++owner->closed_;
      return;
    }
    // The stream refers to the shared socket rather than owning it, so the destructor's shutdown
    // reaches TLS connections as well.
    beast::ssl_stream<tcp::socket&> stream(*sock, *tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    serve(stream, number, peer);
    sock->shutdown(tcp::socket::shutdown_both, ec);
    ++owner->closed_;
  }

  void accept_loop() {
    for (;;) {
      auto sock = std::make_shared<tcp::socket>(ioc);
      boost::system::error_code ec;
      acceptor->accept(*sock, ec);
      // The destructor sets stop before it connects, so its own connection is neither counted nor
      // served.
      if (stop || ec) return;
      const std::size_t number = owner->accepted_++;
      std::lock_guard lock(mutex);
      sockets.push_back(sock);
      sessions.emplace_back([this, sock, number] { session(sock, number); });
    }
  }
};

// Doesn't throw for a failed setup: the reason goes to error_ and ok() turns false. Without an
// acceptor the destructor has nothing to stop.
RecordingServer::RecordingServer(Script script, std::vector<std::string> tls_names, std::string listen_address)
    : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->script = std::move(script);
  try {
    if (!tls_names.empty()) {
      std::string why;
      auto certs = make_test_certificates(tls_names, &why);
      if (certs.ca_pem.empty()) {
        error_ = "test certificates: " + why;
        return;
      }
      ca_pem_ = certs.ca_pem;
      impl_->tls.emplace(asio::ssl::context::tls_server);
      impl_->tls->use_certificate_chain(asio::buffer(certs.cert_pem));
      impl_->tls->use_private_key(asio::buffer(certs.key_pem), asio::ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(listen_address), 0);
    // This constructor opens, binds and listens on a port the system picks, so clients can connect
    // before the accept thread runs.
    impl_->acceptor.emplace(impl_->ioc, ep);
    port_ = impl_->acceptor->local_endpoint().port();
    impl_->acceptor_thread = std::thread([this] { impl_->accept_loop(); });
  } catch (const std::exception& e) {
    error_ = e.what();
  }
}

RecordingServer::~RecordingServer() {
  if (!impl_->acceptor) return;
  impl_->stop = true;
  boost::system::error_code ec;
  {
    // Wake the blocked accept with a connection of our own, then end every session's socket.
    tcp::socket poke(impl_->ioc);
    poke.connect(impl_->acceptor->local_endpoint(), ec);
    if (impl_->acceptor_thread.joinable()) impl_->acceptor_thread.join();
  }
  // The accept thread is joined by now, so no session can be added. The threads are moved out and
  // joined without the lock, because a session needs the mutex to record its last request.
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& s : impl_->sockets) s->shutdown(tcp::socket::shutdown_both, ec);
    sessions = std::move(impl_->sessions);
  }
  for (auto& t : sessions) t.join();
}

std::vector<RecordedRequest> RecordingServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace quarn::testing
