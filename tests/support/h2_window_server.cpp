/*
 * Serves HTTP/2 over TLS from one background thread, with nghttp2 doing the framing and OpenSSL
 * the encryption. The accept loop hands each connection to Impl::serve, which goes round in turns:
 * queue the PING answers that are due, write outgoing frames, then read what the client sent.
 * Reading runs on_frame_recv, which records frames and queues answers for a later turn; writing
 * runs read_body, which generates the body as the client's windows allow. The test's thread looks
 * in through observed(), under the mutex, and held_back(), an atomic.
 */
#include "tests/support/h2_window_server.hpp"

#include <csignal>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "tests/support/http_stub.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/test_ca.hpp"

namespace quarn::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// body_bytes, ping_delay and quirks are set before the server thread starts and only read
// afterwards, so they need no lock. The session and its counters are touched by the server thread
// alone.
struct H2WindowServer::Impl {
  std::uint64_t body_bytes = 0;
  std::chrono::milliseconds ping_delay{0};
  H2ServerQuirks quirks;
  int listen_fd = -1;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  H2Observed observed;

  // Per connection.
  nghttp2_session* session = nullptr;
  // When each answer is due, with the 8 bytes it must carry. The delay is the same for every PING,
  // so the queue is in order of time and looking at its front is enough.
  std::deque<std::pair<Clock::time_point, std::array<std::uint8_t, 8>>> pending_acks;
  // Body bytes of the newest answer handed to nghttp2 so far; a new request sets it back to 0.
  std::uint64_t sent = 0;
  std::int32_t stream = 0;
  std::uint64_t answers = 0;  // begun on this connection
  std::atomic<bool> held_back{false};

  // Runs inside nghttp2_session_mem_recv on the server thread and takes the mutex itself, so serve
  // must not hold the mutex while it feeds input: std::mutex cannot be locked twice by one thread.
  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::lock_guard lock(self->mutex);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) break;
        for (std::size_t i = 0; i < frame->settings.niv; ++i)
          if (frame->settings.iv[i].settings_id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE)
            self->observed.initial_windows.push_back(frame->settings.iv[i].value);
        break;
      case NGHTTP2_WINDOW_UPDATE:
        self->observed.window_updates.emplace_back(frame->hd.stream_id, frame->window_update.window_size_increment);
        break;
      case NGHTTP2_PING:
        // A PING with the ACK flag is itself an answer and must not be answered again.
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) break;
        ++self->observed.pings;
        {
          // The answer has to return the same 8 bytes, and the frame is gone after this callback,
          // so they are copied.
          std::array<std::uint8_t, 8> opaque{};
          std::memcpy(opaque.data(), frame->ping.opaque_data, 8);
          self->pending_acks.emplace_back(Clock::now() + self->ping_delay, opaque);
        }
        break;
      case NGHTTP2_HEADERS:
        // Only a request that ends with its headers is answered here; one that goes on with a body
        // gets no response.
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          self->sent = 0;
          self->stream = frame->hd.stream_id;
          ++self->answers;
          const std::string length = std::to_string(self->body_bytes);
          // The numbers are the lengths of the names and values. Without the no-copy flags nghttp2
          // copies both, so these locals may go once the response is submitted.
          const nghttp2_nv nva[] = {
              {(std::uint8_t*)":status", (std::uint8_t*)"200", 7, 3, NGHTTP2_NV_FLAG_NONE},
              {(std::uint8_t*)"content-length", (std::uint8_t*)length.data(), 14, length.size(), NGHTTP2_NV_FLAG_NONE}};
          nghttp2_data_provider provider{};
          provider.source.ptr = self;
          provider.read_callback = &Impl::read_body;
          nghttp2_submit_response(s, frame->hd.stream_id, nva, 2, &provider);
        }
        break;
      default: break;
    }
    return 0;
  }

  // Called by nghttp2 while it builds a DATA frame; length already respects the frame size and
  // both flow-control windows, so this only has to fill what it is offered.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* self = static_cast<Impl*>(source->ptr);
    auto limit = static_cast<std::uint64_t>(length);
    // With reset_after 20000 and calls offering 16384 bytes, the first gives 16384, the second
    // 3616 and the third fails, which resets the stream. Later answers on the connection skip this
    // branch.
    if (self->quirks.reset_after && self->answers == 1) {
      // The library answers this with RST_STREAM (INTERNAL_ERROR).
      if (self->sent >= self->quirks.reset_after) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      limit = std::min(limit, self->quirks.reset_after - self->sent);
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(limit, self->body_bytes - self->sent));
    // Each byte depends on its offset in the whole body, not in the frame, so the content is the
    // same however it is split.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(pattern_byte(self->sent + i));
    self->sent += n;
    // Ends the stream with this frame. An empty body gets here on the first call with n at 0.
    if (self->sent == self->body_bytes) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Returns false on a connection error or when the server is stopping. data and size change only
  // after a successful write, because OpenSSL wants a retried write to repeat the same arguments.
  bool write_all(SSL* ssl, int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const int n = SSL_write(ssl, data, static_cast<int>(size));
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      // TLS can need to read before it can write, so the wait is for whichever direction OpenSSL
      // names.
      const int err = SSL_get_error(ssl, n);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 100);
      if (stop) return false;
    }
    return true;
  }

  // All of `held` to the non-blocking socket, in one write when the socket takes it.
  bool send_held(BIO* held, int fd) {
    // data points into the BIO's own memory and nothing is consumed while sending; the reset after
    // the loop empties it for the next flight. An empty BIO sends nothing and succeeds.
    char* data = nullptr;
    const long size = BIO_get_mem_data(held, &data);
    for (long done = 0; done < size;) {
      const auto n = ::send(fd, data + done, static_cast<std::size_t>(size - done), MSG_NOSIGNAL);
      if (n > 0) {
        done += n;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      if (stop) return false;
    }
    (void)BIO_reset(held);
    return true;
  }

  // The handshake with its flights written into `held` and sent by hand, all but the last.
  bool accept_holding_the_last_flight(SSL* ssl, BIO* held, int fd) {
    for (;;) {
      // Writes to a memory BIO do not block, so wanting to read means a flight is complete and the
      // client has to reply: only then is it sent. On success the last flight stays in held for
      // serve to add to.
      const int r = SSL_accept(ssl);
      if (r == 1) return true;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ || !send_held(held, fd)) return false;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 100);
      if (stop) return false;
    }
  }

  // Runs one connection from handshake to end. The caller keeps ownership of fd: SSL_set_fd does
  // not make SSL_free close it.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // Non-blocking from here: the loop also has held-back PING answers to send on time.
    int fl = 1;
    BIO* held = nullptr;
    if (quirks.settings_with_handshake) {
      ::ioctl(fd, FIONBIO, &fl);
      // SSL_set0_wbio takes over the BIO, so held is never freed by hand; reading still goes
      // through the socket.
      held = BIO_new(BIO_s_mem());
      SSL_set0_wbio(ssl, held);
      if (!accept_holding_the_last_flight(ssl, held, fd)) {
        SSL_free(ssl);
        return;
      }
    } else if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;
    }
    ::ioctl(fd, FIONBIO, &fl);
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Without this nghttp2 would answer PINGs at once, and the queue with its delay would have no
    // effect.
    nghttp2_option_set_no_auto_ping_ack(opt, 1);
    if (quirks.grants_no_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    // this comes back as the user pointer in on_frame_recv. The session copies the callbacks and
    // options, so both can be deleted right after.
    nghttp2_session_server_new2(&session, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    // Only queues the SETTINGS frame, which must be the first the server sends; mem_send produces
    // its bytes.
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 1);
    bool alive = true;
    // SETTINGS are encrypted into held behind the last handshake flight, and send_held passes both
    // to the socket together. The new socket BIO then replaces held, which is freed with that call
    // and must not be used again.
    if (held) {
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session, &data);
        if (n <= 0) break;
        if (!write_all(ssl, fd, data, static_cast<std::size_t>(n))) alive = false;
      }
      alive = alive && send_held(held, fd);
      SSL_set0_wbio(ssl, BIO_new_socket(fd, BIO_NOCLOSE));
    }
    std::array<std::uint8_t, 65536> buf{};
    while (alive && !stop) {
      {
        std::lock_guard lock(mutex);
        // With a delay of 50 ms, a PING read at 100 ms is answered in the first turn at or after
        // 150 ms.
        while (!pending_acks.empty() && pending_acks.front().first <= Clock::now()) {
          nghttp2_submit_ping(session, NGHTTP2_FLAG_ACK, pending_acks.front().second.data());
          pending_acks.pop_front();
        }
      }
      // Unpaced, this goes on until nghttp2 has nothing it may send, because all is out or a
      // window is full. Paced, it stops after two frames so that input is read in between.
      for (int frames = 0; !quirks.paced || frames < 2; ++frames) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session, &data);
        if (n <= 0) break;
        if (!write_all(ssl, fd, data, static_cast<std::size_t>(n))) alive = false;
      }
      // Both windows limit the body, so the smaller decides: 10000 bytes left on the stream and 0
      // on the connection is held back. Before the first request stream is 0 and the result false.
      held_back = stream != 0 && (sent == body_bytes ||
                                  std::min(nghttp2_session_get_stream_remote_window_size(session, stream),
                                           nghttp2_session_get_remote_window_size(session)) <= 0);
      if (quirks.cut_after && sent >= quirks.cut_after) {
        // An end after everything sent, not a reset: the client reads it all before the end.
        ::shutdown(fd, SHUT_WR);
        // Closing a socket with unread input makes TCP send a reset, which could cost the client
        // data it has not read yet. So input is thrown away until the client closes, for about two
        // seconds at most.
        for (int i = 0; i < 100 && !stop; ++i) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 20) > 0 && ::recv(fd, buf.data(), buf.size(), 0) == 0) break;
        }
        break;
      }
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      // After input the loop starts over without polling: OpenSSL may hold decrypted bytes that
      // poll on the socket cannot see, and the input may have queued answers.
      if (n > 0) {
        if (nghttp2_session_mem_recv(session, buf.data(), static_cast<std::size_t>(n)) < 0) break;
        continue;
      }
      const int err = SSL_get_error(ssl, n);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
      // The wait is 0 ms with frames ready to send, 1 ms when paced and 2 ms otherwise, short
      // enough for a delayed PING answer to leave close to its time.
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, nghttp2_session_want_write(session) && !quirks.paced ? 0 : quirks.paced ? 1 : 2);
    }
    // Clears the state that would mislead the next connection, such as PING answers still waiting
    // or a stream id that no longer exists.
    nghttp2_session_del(session);
    session = nullptr;
    pending_acks.clear();
    stream = 0;
    answers = 0;
    held_back = false;
    SSL_free(ssl);
  }
};

// Sets up certificate, TLS context and socket before the thread starts, since the thread uses them
// without a lock. An early return leaves error_ set and no thread, which the destructor allows
// for.
H2WindowServer::H2WindowServer(std::uint64_t body_bytes, std::chrono::milliseconds ping_delay, H2ServerQuirks quirks)
    : impl_(std::make_unique<Impl>()) {
  // The server's TLS writes go through OpenSSL's socket BIO, which sends without MSG_NOSIGNAL: a
  // client that has already closed must end the write with EPIPE, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  impl_->body_bytes = body_bytes;
  impl_->ping_delay = ping_delay;
  impl_->quirks = quirks;
  std::string why;
  const auto certs = make_test_certificates({"localhost", "127.0.0.1"}, &why);
  if (certs.cert_pem.empty()) {
    error_ = "test certificates: " + why;
    return;
  }
  ca_pem_ = certs.ca_pem;
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  // In a full TLS 1.2 handshake the server speaks last, so there is a final flight for SETTINGS to
  // join; in TLS 1.3 the client's message ends it.
  if (quirks.settings_with_handshake) SSL_CTX_set_max_proto_version(impl_->ctx, TLS1_2_VERSION);
  BIO* cert_bio = BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  const bool loaded = cert && key && SSL_CTX_use_certificate(impl_->ctx, cert) == 1 &&
                      SSL_CTX_use_PrivateKey(impl_->ctx, key) == 1;
  // The context holds its own references by now, and both calls accept null, so this is right
  // after a failed load too.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) {
    error_ = "cannot load the test certificate";
    return;
  }
  SSL_CTX_set_alpn_select_cb(
      impl_->ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
        // The client's list is a length byte before each name: for 2 "h2" 8 "http/1.1" the index
        // goes from 0 to 3 to 12. Finding no "h2" ends the handshake with an alert.
        for (unsigned i = 0; i < inlen; i += 1 + in[i])
          if (in[i] == 2 && std::memcmp(in + i + 1, "h2", 2) == 0) {
            *out = in + i + 1;
            *outlen = 2;
            return SSL_TLSEXT_ERR_OK;
          }
        return SSL_TLSEXT_ERR_ALERT_FATAL;
      },
      nullptr);
  impl_->listen_fd = listen_on_loopback(port_);
  if (impl_->listen_fd < 0) {
    error_ = "cannot listen on loopback";
    return;
  }
  // The thread gets the Impl pointer, which stays valid because the destructor joins before impl_
  // is destroyed. Polling for 50 ms at a time lets it notice stop without a client.
  thread_ = std::thread([impl = impl_.get()] {
    while (!impl->stop) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(impl->listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      impl->serve(fd);
      ::close(fd);
    }
  });
}

H2WindowServer::~H2WindowServer() {
  // The order matters: the thread uses the socket and the context until it has been joined.
  impl_->stop = true;
  if (thread_.joinable()) thread_.join();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

bool H2WindowServer::held_back() const { return impl_->held_back; }

H2Observed H2WindowServer::observed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->observed;
}

}  // namespace quarn::testing
