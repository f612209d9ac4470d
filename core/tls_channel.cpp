#include "core/detail/tls_channel.hpp"

#include <openssl/err.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quarn::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// The most plain bytes one write seals before its records go out.
constexpr std::size_t WRITE_GATHER = 256 << 10;
// Reads the socket answers at once run inline; after this many bytes one goes through the runtime's
// queue, so a fast peer cannot keep other tasks off the thread.
constexpr std::size_t INLINE_RUN = 8 << 20;

// A write-only BIO that appends the TLS object's records to a string: it never fails or blocks,
// so one SSL_write turns a whole buffer into records.
int sealed_write(BIO* bio, const char* data, int len) {
  static_cast<std::string*>(BIO_get_data(bio))->append(data, static_cast<std::size_t>(len));
  return len;
}

long sealed_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// A read-only BIO over a RawInput: once its bytes are used up it asks to be retried, or reports the
// end of the connection.
int raw_read(BIO* bio, char* data, int len) {
  auto* in = static_cast<RawInput*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t n = std::min(in->size - in->pos, static_cast<std::size_t>(len));
  if (n == 0) {
    if (in->eof) return 0;
    BIO_set_retry_read(bio);
    return -1;
  }
  std::memcpy(data, in->data.get() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

long raw_ctrl(BIO* bio, int cmd, long, void*) {
  const auto* in = static_cast<const RawInput*>(BIO_get_data(bio));
  if (cmd == BIO_CTRL_PENDING) return static_cast<long>(in->size - in->pos);
  if (cmd == BIO_CTRL_EOF) return in->eof && in->pos == in->size;
  return 0;
}

// A source/sink BIO kind of ours; a one-way kind leaves `read` or `write` null.
BIO_METHOD* new_bio_method(const char* name, int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int),
                           long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (m) {
    if (read) BIO_meth_set_read(m, read);
    if (write) BIO_meth_set_write(m, write);
    BIO_meth_set_ctrl(m, ctrl);
  }
  return m;
}

const BIO_METHOD* sealed_method() {
  static BIO_METHOD* method = new_bio_method("quarn tls records", nullptr, &sealed_write, &sealed_ctrl);
  return method;
}

const BIO_METHOD* raw_method() {
  static BIO_METHOD* method = new_bio_method("quarn tls socket bytes", &raw_read, nullptr, &raw_ctrl);
  return method;
}

// A BIO of that kind over `data`; null without memory.
BIO* new_bio(const BIO_METHOD* method, void* data) {
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) {
    BIO_set_data(bio, data);
    BIO_set_init(bio, 1);
  }
  return bio;
}

bool would_block(const error_code& ec) { return ec == asio::error::would_block || ec == asio::error::try_again; }

}  // namespace

void ReceiveLowWater::before_wait(asio::ip::tcp::socket& socket, std::size_t certain) {
  const int fd = socket.native_handle();
  int want = static_cast<int>(std::clamp<std::size_t>(certain, 1, RECEIVE_LOW_WATER_MAX));
  if (want > 1 && want > buffer_ / 4) {
    // The system grows the buffer as the connection speeds up; ask again only when it limits.
    int size = 0;
    socklen_t len = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0) buffer_ = size;
    want = std::max(1, std::min(want, buffer_ / 4));
  }
  if (want == current_) return;
  // A mark the system refuses leaves the reads as they were: woken for any byte.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) current_ = want;
}

void RawInput::compact() {
  if (pos == 0) return;
  std::memmove(data.get(), data.get() + pos, size - pos);
  size -= pos;
  pos = 0;
}

bool take_over_tls(SSL* ssl, std::string& sealed, RawInput& input) {
  BIO* wbio = new_bio(sealed_method(), &sealed);
  BIO* rbio = new_bio(raw_method(), &input);
  if (!wbio || !rbio) {
    BIO_free(wbio);
    BIO_free(rbio);
    return false;
  }
  // The engine reads the socket only when the TLS object wants more, into a buffer no larger than
  // the BIO pair in front of the object, so what the handshake read past its end waits there.
  BIO* engine = SSL_get_rbio(ssl);
  while (engine && input.size < TLS_RAW_BUFFER && BIO_ctrl_pending(engine) > 0) {
    const int n = BIO_read(engine, input.data.get() + input.size, static_cast<int>(TLS_RAW_BUFFER - input.size));
    if (n <= 0) break;
    input.size += static_cast<std::size_t>(n);
  }
  SSL_set0_wbio(ssl, wbio);
  SSL_set0_rbio(ssl, rbio);
  return true;
}

error_code tls_read_error(SSL* ssl, const RawInput& input) {
  const int err = SSL_get_error(ssl, 0);
  if (err == SSL_ERROR_WANT_READ && input.error) return input.error;
  if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  const unsigned long code = ERR_peek_error();
  // A close without close_notify reads as a truncated stream, as Asio's stream reports it.
  if ((err == SSL_ERROR_SYSCALL && code == 0) || ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return asio::ssl::error::stream_truncated;
  if (code) return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  return asio::error::connection_reset;
}

struct TlsChannel::State {
  RawInput input;
  // Records not yet sent, what the TLS object answered while reading (a key update) included:
  // those leave with the next write.
  std::string sealed;
  bool taken = false;
  std::size_t inline_bytes = 0;
  ReceiveLowWater low_water;
};

TlsChannel::TlsChannel(Stream stream) : stream_(std::move(stream)), state_(std::make_unique<State>()) {}
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;
TlsChannel::~TlsChannel() = default;

boost::system::error_code TlsChannel::failure_code(const std::exception_ptr& failed) {
  try {
    std::rethrow_exception(failed);
  } catch (const boost::system::system_error& e) {
    return e.code();
  } catch (...) {
  }
  return asio::error::no_memory;
}

bool TlsChannel::taken_over() {
  // A take-over that found no memory changed nothing, so the next read or write may try again.
  if (!state_->taken) state_->taken = take_over_tls(native_handle(), state_->sealed, state_->input);
  return state_->taken;
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsChannel::read_some(char* out, std::size_t size,
                                                                           std::size_t certain) {
  if (!taken_over()) co_return std::pair{error_code(asio::error::no_memory), std::size_t{0}};
  if (size == 0) co_return std::pair{error_code(), std::size_t{0}};
  SSL* ssl = native_handle();
  auto& in = state_->input;
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    // A call gives one record at most: take every whole record the buffer holds.
    while (got < size) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl, out + got, size - got, &n) <= 0) break;
      got += n;
    }
    if (got > 0) co_return std::pair{error_code(), got};
    if (SSL_get_error(ssl, 0) != SSL_ERROR_WANT_READ || in.error)
      co_return std::pair{tls_read_error(ssl, in), std::size_t{0}};
    in.compact();
    auto& s = socket();
    error_code ec;
    std::size_t n = 0;
    const bool queued = state_->inline_bytes >= INLINE_RUN;
    if (queued) state_->inline_bytes = 0;
    else if (!s.non_blocking()) s.non_blocking(true, ec);
    const auto room = asio::buffer(in.data.get() + in.size, TLS_RAW_BUFFER - in.size);
    if (!ec && !queued) {
      n = s.read_some(room, ec);
      state_->inline_bytes += n;
    }
    if (queued || would_block(ec)) {
      state_->low_water.before_wait(s, in.still_to_come(certain));
      auto [rec, rn] = co_await s.async_read_some(room, tok);
      ec = rec;
      n = rn;
    }
    in.size += n;
    if (ec == asio::error::eof) in.eof = true;
    else if (ec) in.error = ec;
  }
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsChannel::write_some(const asio::const_buffer* data,
                                                                            std::size_t count) {
  if (!taken_over()) co_return std::pair{error_code(asio::error::no_memory), std::size_t{0}};
  SSL* ssl = native_handle();
  auto& sealed = state_->sealed;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < count && taken < WRITE_GATHER; ++i) {
    const auto* bytes = static_cast<const char*>(data[i].data());
    std::size_t left = std::min(data[i].size(), WRITE_GATHER - taken);
    while (left > 0) {
      ERR_clear_error();
      std::size_t done = 0;
      if (SSL_write_ex(ssl, bytes, left, &done) <= 0) {
        // A TLS object that refuses to write without saying why has been shut down.
        const auto code = static_cast<int>(ERR_get_error());
        sealed.clear();
        co_return std::pair{code ? error_code(code, asio::error::get_ssl_category()) : error_code(asio::error::broken_pipe),
                            std::size_t{0}};
      }
      bytes += done;
      left -= done;
      taken += done;
    }
  }
  auto& s = socket();
  error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  std::size_t sent = 0;
  while (!ec && sent < sealed.size()) {
    const std::size_t n = s.write_some(asio::buffer(sealed.data() + sent, sealed.size() - sent), ec);
    sent += n;
    if (would_block(ec)) {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(sealed.data() + sent, sealed.size() - sent), tok);
      ec = wec;
      sent += wn;
    }
  }
  sealed.clear();
  if (ec) co_return std::pair{ec, std::size_t{0}};
  co_return std::pair{error_code(), taken};
}

asio::awaitable<std::pair<error_code, std::size_t>> TlsChannel::keep_list(
    std::shared_ptr<std::vector<asio::const_buffer>> list) {
  co_return co_await write_some(list->data(), list->size());
}

}  // namespace quarn::http::detail
