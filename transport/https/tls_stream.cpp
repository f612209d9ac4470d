/*
 * Runs a TLS session over a non-blocking TCP socket and offers it as separate send and receive
 * halves. The handshake, reads, writes and the close go through Impl::call, which holds the lock
 * for one OpenSSL call and records the outcome in a Step. Impl::drive repeats such a call and
 * waits on the socket in between with the lock free, so one half can wait while the other works. A
 * TlsStream exists only after a successful handshake, and its halves share ownership of it, so the
 * connection closes when the last holder lets go.
 */
#include "transport/https/tls_stream.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "transport/detail/openssl_util.hpp"
#include "transport/https/tcp.hpp"

namespace quarn {

namespace asio = boost::asio;

namespace {

// The largest single write a vectored write gathers into one buffer.
constexpr std::size_t GATHER_LIMIT = 1024 * 1024;

// TimedOut matters beyond its name: with_silence adds the kernel's report to errors of that kind,
// and ETIMEDOUT is what the kernel gives when it ends a silent connection.
IoErrorKind kind_of_errno(int err) {
  switch (err) {
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    default: return IoErrorKind::Other;
  }
}

// A socket BIO that never raises SIGPIPE: OpenSSL's own writes with plain send(), which kills the
// process when the peer has reset the connection.
int bio_write(BIO* b, const char* data, int len) {
  // SSL_get_error reads these flags to tell "try again" from a failure, so one left over from an
  // earlier call would disguise a real error as a wait.
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<std::size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  // Marks the end of the TCP stream, which lets OpenSSL tell a peer that closed from a read that
  // failed.
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

// The method table is built once, on first use, and shared by all connections for the life of the
// process. Control, create and destroy come from OpenSSL's own socket BIO, so BIO_set_fd and
// BIO_get_fd work as usual and only the transfer functions differ.
const BIO_METHOD* nosigpipe_socket_method() {
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "quarn socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

// The outcome of one call into OpenSSL, taken while the lock was held.
struct Step {
  // A positive ret means success and leaves the other fields at their defaults; text is filled
  // only for SSL_ERROR_SSL and SSL_ERROR_SYSCALL.
  int ret = 0;
  int ssl_error = SSL_ERROR_NONE;
  int sys_errno = 0;
  std::string text;
};

}  // namespace

struct TlsStream::Impl {
  asio::ip::tcp::socket socket;
  SSL* ssl = nullptr;
  // An SSL object must not be used by two threads at once, and the two halves may run on different
  // ones; this lock serialises them.
  mutable std::mutex mu;
  bool close_notify_sent = false;  // under mu

  explicit Impl(asio::any_io_executor ex) : socket(std::move(ex)) {}
  ~Impl() {
    // Runs before the members are destroyed, so the SSL object goes while the socket its BIO
    // refers to is still open.
    if (ssl) SSL_free(ssl);
  }

  // Makes one attempt and never waits for the network, since f works on a non-blocking socket. The
  // result, errno and error text are collected before the lock is released, because the next call
  // on this connection may change the state they are read from.
  template <class F>
  Step call(F f) {
    std::lock_guard lock(mu);
    // SSL_get_error also looks at the thread's error queue: an entry left by another connection
    // would turn a plain "want read" into SSL_ERROR_SSL. Clearing errno likewise lets error_of
    // take 0 as "no system error".
    ERR_clear_error();
    errno = 0;
    Step s;
    s.ret = f(ssl);
    if (s.ret > 0) return s;
    s.ssl_error = SSL_get_error(ssl, s.ret);
    s.sys_errno = errno;
    if (s.ssl_error == SSL_ERROR_SSL || s.ssl_error == SSL_ERROR_SYSCALL) {
      s.text = detail::take_openssl_error("");
    } else {
      ERR_clear_error();
    }
    return s;
  }

  // Runs `f` until OpenSSL neither wants to read nor to write; gives the final step.
  template <class F>
  asio::awaitable<IoResult<Step>> drive(F f) {
    // f may run many times, so it must repeat the same operation with the same arguments, as
    // OpenSSL requires of a retry. What it captures by reference has to outlive the waits. The
    // returned Step can still be a failure: callers check the IoResult first and then ret.
    for (;;) {
      Step s = call(f);
      if (s.ret > 0) co_return s;
      if (s.ssl_error == SSL_ERROR_WANT_READ || s.ssl_error == SSL_ERROR_WANT_WRITE) {
        // The direction comes from OpenSSL, not from the operation: a read may have to wait until
        // the socket is writable, for instance to send a handshake message.
        const auto what = s.ssl_error == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read
                                                             : asio::socket_base::wait_write;
        auto [ec] = co_await socket.async_wait(what, asio::as_tuple(asio::use_awaitable));
        // A cancelled wait is reported as TimedOut. It reaches the caller through the IoResult,
        // past with_silence, so it carries no kernel report.
        if (ec) co_return io_fail(ec == asio::error::operation_aborted ? IoErrorKind::TimedOut : IoErrorKind::Other,
                                  ec.message());
        continue;
      }
      co_return s;
    }
  }

  static IoError error_of(const Step& s) {
    if (s.ssl_error == SSL_ERROR_ZERO_RETURN) return {IoErrorKind::UnexpectedEof, "connection closed by peer"};
    if (s.ssl_error == SSL_ERROR_SYSCALL) {
      // With errno at 0 the stream ended without a system error and without a close notification,
      // which the next return reports as UnexpectedEof.
      if (s.sys_errno != 0) return {kind_of_errno(s.sys_errno), std::system_category().message(s.sys_errno)};
      return {IoErrorKind::UnexpectedEof, s.text.empty() ? "unexpected end of stream" : s.text};
    }
    // OpenSSL 3 reports a missing close notification as a protocol error, recognisable here only
    // by its text; without this test it would come out as Other.
    if (s.text.find("unexpected eof") != std::string::npos) return {IoErrorKind::UnexpectedEof, s.text};
    return {IoErrorKind::Other, s.text.empty() ? "TLS failure" : s.text};
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

// Takes over the connected socket, attaches an SSL object and runs the handshake in the given
// role. A failure after the hand-over to Asio destroys impl, which frees the SSL object and closes
// the socket. No time limit is set here, and server_name counts only for a client.
asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::handshake(TcpSocket socket, const TlsContext& ctx,
                                                                         Role role,
                                                                         std::optional<std::string> server_name) {
  const auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);
  const SocketAddress local = socket.local_address();
  boost::system::error_code ec;
  impl->socket.assign(local.family() == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), socket.fd(), ec);
  if (ec) co_return fail(ErrorKind::Io, ec.message());
  // Given up only after assign succeeded: earlier, a failed assign would leave the descriptor
  // without an owner; never, and both objects would close it.
  socket.release();
  impl->socket.non_blocking(true, ec);  // no lazy state change later, when two halves wait at once

  impl->ssl = SSL_new(ctx.get());
  if (!impl->ssl) co_return fail(ErrorKind::Io, detail::take_openssl_error("SSL_new failed"));
  // Partial writes let a write return once some of the data is out: of 40000 bytes it may take
  // 16384, the largest TLS record. The second mode accepts a retry that passes the same bytes from
  // another address.
  SSL_set_mode(impl->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(nosigpipe_socket_method());
  if (!bio) co_return fail(ErrorKind::Io, detail::take_openssl_error("BIO_new failed"));
  // BIO_NOCLOSE leaves closing to the Asio socket; otherwise SSL_free would close the descriptor
  // as well.
  BIO_set_fd(bio, impl->socket.native_handle(), BIO_NOCLOSE);
  // The SSL object owns the BIO from here on and uses it in both directions, so it must not be
  // freed separately.
  SSL_set_bio(impl->ssl, bio, bio);
  if (role == Role::Client) {
    SSL_set_connect_state(impl->ssl);
    if (server_name && SSL_set_tlsext_host_name(impl->ssl, server_name->c_str()) != 1)
      co_return fail(ErrorKind::Invalid, detail::take_openssl_error("bad server name"));
  } else {
    SSL_set_accept_state(impl->ssl);
  }
  auto done = co_await impl->drive([](SSL* ssl) { return SSL_do_handshake(ssl); });
  if (!done) co_return fail(ErrorKind::Io, done.error().message);
  if (done->ret <= 0) co_return fail(ErrorKind::Io, Impl::error_of(*done).message);
  co_return std::shared_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

// Zero means that the peer sent its close notification, or that the buffer was empty. A TCP stream
// that ends without the notification is an error, so truncated data cannot pass for a complete
// stream.
asio::awaitable<IoResult<std::size_t>> TlsStream::read(std::span<std::uint8_t> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  std::size_t n = 0;
  auto s = co_await impl_->drive([&](SSL* ssl) { return SSL_read_ex(ssl, buffer.data(), buffer.size(), &n); });
  if (!s) co_return std::unexpected(s.error());
  if (s->ret > 0) co_return n;
  if (s->ssl_error == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};
  co_return std::unexpected(with_silence(Impl::error_of(*s)));
}

// May accept fewer bytes than given; the caller continues from the returned count, as write_all
// does.
asio::awaitable<IoResult<std::size_t>> TlsStream::write(ByteView data) {
  if (data.empty()) co_return std::size_t{0};
  std::size_t n = 0;
  auto s = co_await impl_->drive([&](SSL* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &n); });
  if (!s) co_return std::unexpected(s.error());
  if (s->ret > 0) co_return n;
  co_return std::unexpected(with_silence(Impl::error_of(*s)));
}

IoError TlsStream::with_silence(IoError error) const {
  // The kernel ended the connection for silence: what it saw says which side stopped.
  if (error.kind == IoErrorKind::TimedOut)
    if (const std::string report = tcp_silence_report(fd()); !report.empty()) error.message += " (" + report + ")";
  return error;
}

// Repeats write on what is left: 40000 bytes may go as 16384, 16384 and 7232. After an error an
// unknown part has already been sent, since the count is not returned.
asio::awaitable<IoResult<void>> TlsStream::write_all(ByteView data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(n.error());
    // Without this test a write that accepts nothing would keep the loop going for ever.
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "write zero");
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

// Nothing is buffered on this side: a write that succeeded has already given its records to the
// socket.
asio::awaitable<IoResult<void>> TlsStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> TlsStream::shutdown() {
  // A second call must not wait for the peer's close notification, so SSL_shutdown runs only until
  // ours is out (0: sent, the peer's has not come yet).
  Impl* impl = impl_.get();
  // The flag is read and set inside the call, thus under the lock, and makes a repeated shutdown
  // skip SSL_shutdown. A result of 0 becomes 1 because drive and the check below treat only
  // positive values as success.
  auto s = co_await impl_->drive([impl](SSL* ssl) {
    if (impl->close_notify_sent) return 1;
    const int r = SSL_shutdown(ssl);
    if (r >= 0) impl->close_notify_sent = true;
    return r == 0 ? 1 : r;
  });
  if (!s) co_return std::unexpected(s.error());
  if (s->ret <= 0 && !(s->ssl_error == SSL_ERROR_SYSCALL && s->sys_errno == ENOTCONN))
    co_return std::unexpected(Impl::error_of(*s));
  // Closes only the sending direction, so the receive half can still read what the peer sends.
  if (::shutdown(fd(), SHUT_WR) != 0 && errno != ENOTCONN)
    co_return io_fail(kind_of_errno(errno), std::system_category().message(errno));
  co_return IoResult<void>{};
}

// Ends both directions at once, which also wakes a half that is waiting on the socket. The
// descriptor stays open until the last holder drops the stream, so its number cannot be reused
// while a half still refers to it.
void TlsStream::abort() {
  // No lingering: the last close sends a reset, whatever is left unread on either side.
  const linger reset{1, 0};
  (void)::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  (void)::shutdown(fd(), SHUT_RDWR);
}

// Looks at decrypted data without consuming it or waiting; the next read returns the same bytes.
// No value means nothing has arrived yet, 0 that the peer closed with a notification, and a
// positive count how many bytes were copied to the buffer.
IoResult<std::optional<std::size_t>> TlsStream::peek_now(std::span<std::uint8_t> buffer) {
  std::size_t n = 0;
  const Step s = impl_->call([&](SSL* ssl) { return SSL_peek_ex(ssl, buffer.data(), buffer.size(), &n); });
  if (s.ret > 0) return std::optional<std::size_t>(n);
  if (s.ssl_error == SSL_ERROR_WANT_READ || s.ssl_error == SSL_ERROR_WANT_WRITE) return std::optional<std::size_t>();
  if (s.ssl_error == SSL_ERROR_ZERO_RETURN) return std::optional<std::size_t>(0);
  return std::unexpected(Impl::error_of(s));
}

// Watches the socket alone: bytes OpenSSL has already taken from it do not wake this wait, so
// peek_now should come first. True may also mean end of stream or a socket error; false means the
// wait itself failed or was cancelled.
asio::awaitable<bool> TlsStream::wait_readable() {
  auto [ec] = co_await impl_->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Makes a single attempt at each step and never waits, for callers that cannot suspend.
void TlsStream::end_now(ByteView last) {
  std::size_t n = 0;
  const Step wrote = impl_->call([&](SSL* ssl) { return SSL_write_ex(ssl, last.data(), last.size(), &n); });
  // The close notification follows only if all of last was accepted. After a partial write the
  // peer then sees the stream break off instead of taking the fragment for a complete message.
  if (wrote.ret > 0 && n == last.size()) {
    Impl* impl = impl_.get();
    (void)impl_->call([impl](SSL* ssl) {
      if (impl->close_notify_sent) return 1;
      const int r = SSL_shutdown(ssl);
      if (r >= 0) impl->close_notify_sent = true;
      return r == 0 ? 1 : r;
    });
  }
  (void)::shutdown(fd(), SHUT_WR);
}

asio::any_io_executor TlsStream::executor() const { return impl_->socket.get_executor(); }

Result<SasKey32> TlsStream::export_keying() {
  // Bypasses call, so it takes the lock itself; the halves may be using the same SSL object.
  std::lock_guard lock(impl_->mu);
  return export_sas_keying(impl_->ssl);
}

std::optional<SocketAddress> TlsStream::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  SocketAddress a(reinterpret_cast<const sockaddr*>(&ss), len);
  if (a.empty()) return std::nullopt;
  return a;
}

// Asio's native_handle is not a const member, though reading the descriptor changes nothing.
int TlsStream::fd() const { return const_cast<asio::ip::tcp::socket&>(impl_->socket).native_handle(); }

bool TlsStream::peer_activity() const {
  pollfd p{fd(), POLLIN | POLLRDHUP, 0};
  // Returns at once. Unread data, a closed sending side and a failed poll all count as activity;
  // bytes already inside OpenSSL do not show.
  return ::poll(&p, 1, 0) != 0;
}

bool TlsStream::peer_hung_up() const {
  pollfd p{fd(), POLLRDHUP, 0};
  // Unread data alone does not count here. POLLHUP and POLLERR are reported without being
  // requested, and a peer that closed only its sending side already raises POLLRDHUP.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

namespace {

// hold_ is never looked at, only kept: whatever it stands for, such as a permit from PermitPool,
// is let go when the last half holding it is destroyed. Dropping this half sends no close
// notification; finish or shutdown does.
class TlsSendHalf final : public DataStream {
 public:
  TlsSendHalf(std::shared_ptr<TlsStream> s, std::shared_ptr<void> hold) : s_(std::move(s)), hold_(std::move(hold)) {}

  asio::awaitable<IoResult<std::size_t>> write(ByteView data) override { co_return co_await s_->write(data); }
  asio::awaitable<IoResult<void>> flush() override { co_return co_await s_->flush(); }
  asio::awaitable<IoResult<void>> shutdown() override { co_return co_await s_->shutdown(); }
  asio::awaitable<IoResult<std::size_t>> write_vectored(std::span<const ByteView> buffers) override {
    std::size_t total = 0;
    std::size_t parts = 0;
    for (const ByteView& b : buffers) {
      if (b.empty()) continue;
      total += b.size();
      ++parts;
    }
    // With a single non-empty buffer the data goes out directly, without the copy below.
    if (parts <= 1) co_return co_await s_->write(first_non_empty(buffers));
    // One TLS write over all buffers: gather them (up to a bound) into one.
    std::vector<std::uint8_t> joined;
    joined.reserve(std::min(total, GATHER_LIMIT));
    for (const ByteView& b : buffers) {
      // Buffers of 700000 and 600000 bytes give 700000 and then 348576, filling the limit of
      // 1048576. The remaining 251424 are left to the caller, who learns from the returned count
      // how far the write came.
      const std::size_t take = std::min(b.size(), GATHER_LIMIT - joined.size());
      joined.insert(joined.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(take));
      if (joined.size() == GATHER_LIMIT) break;
    }
    co_return co_await s_->write(ByteView(joined));
  }
  bool is_write_vectored() const override { return true; }
  asio::awaitable<IoResult<void>> finish() override { co_return co_await s_->shutdown(); }

 private:
  std::shared_ptr<TlsStream> s_;
  std::shared_ptr<void> hold_;
};

class TlsRecvHalf final : public DataRecvStream {
 public:
  TlsRecvHalf(std::shared_ptr<TlsStream> s, std::shared_ptr<void> hold) : s_(std::move(s)), hold_(std::move(hold)) {}
  asio::awaitable<IoResult<std::size_t>> read(std::span<std::uint8_t> buffer) override {
    co_return co_await s_->read(buffer);
  }
  // Aborts the whole connection, so a send half on the same stream fails too.
  void give_up() override { s_->abort(); }
  std::string stall_report() const override { return tcp_silence_report(s_->fd()); }

 private:
  std::shared_ptr<TlsStream> s_;
  std::shared_ptr<void> hold_;
};

}  // namespace

// Both halves get the same stream and the same hold, so dropping one keeps the connection open and
// the hold taken until the other goes.
BiStream make_tls_halves(std::shared_ptr<TlsStream> stream, std::shared_ptr<void> hold) {
  BiStream bi;
  bi.send = std::make_unique<TlsSendHalf>(stream, hold);
  bi.recv = std::make_unique<TlsRecvHalf>(std::move(stream), std::move(hold));
  return bi;
}

// Carries no hold of its own: this half keeps the connection alive but occupies no permit.
std::unique_ptr<DataRecvStream> make_tls_recv_half(std::shared_ptr<TlsStream> stream) {
  return std::make_unique<TlsRecvHalf>(std::move(stream), nullptr);
}

std::unique_ptr<DataStream> make_tls_send_half(std::shared_ptr<TlsStream> stream) {
  return std::make_unique<TlsSendHalf>(std::move(stream), nullptr);
}

}  // namespace quarn
