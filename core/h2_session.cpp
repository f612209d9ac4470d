// HTTP/2 on libnghttp2 in its memory-buffer form: the library never touches the socket. All calls
// into the library happen under the session's mutex; the reader feeds it what the socket gave, and
// a flush drains what it wants sent into one write at a time. Both run on the connection's strand,
// so the TLS stream sees at most one read and one write at a time. The reader flushes in the same
// turn as it read (a WINDOW_UPDATE resumes the body at once), a finished write flushes again, and
// other threads post one flush to the strand, which later requests join while it waits to run.
//
// Neither reads nor writes go through the TLS stream once the handshake is done. Its engine pushes
// one record at a time through a 17 KiB buffer and layers of composed operations, so a gathered
// batch became a write and a trip through the executor per 16 KiB record, and a window update
// waited on a chain of completions before the reader saw it. Instead the session's TLS object
// writes its records into a buffer of ours (`seal`); each goes to the socket as soon as it is made,
// by a write that never waits, and only what the socket does not take waits for a write
// in flight.
// The reader reads the socket itself into a buffer of ours (`RawInput`), which the TLS object
// deciphers from; a read's window updates and the DATA they free leave in that same turn.

#include "core/detail/h2_session.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/doorbell.hpp"
#include "core/async/limit.hpp"
#include "core/detail/tls_channel.hpp"

namespace quarn::http::detail {

namespace asio = boost::asio;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// Request body bytes a stream holds before its writer waits for the connection to take them; a
// waiting writer is woken once the library has taken it down to half, not for every frame.
constexpr std::size_t SEND_BUFFER = 1 << 20;
constexpr std::size_t SEND_LOW = SEND_BUFFER / 2;
constexpr std::size_t READ_BUFFER = 64 << 10;
constexpr std::size_t WRITE_GATHER = 256 << 10;
// The most a TLS record carries: gathered frames are sealed a full record at a time.
constexpr std::size_t TLS_RECORD = 16 << 10;
// How often a raised receive low-water mark is checked for a peer that stopped short of it.
constexpr auto LOW_WATER_GUARD = std::chrono::milliseconds(10);

// A response's Content-Length, when it is one plain number.
std::optional<std::uint64_t> content_length(const std::vector<Header>& headers) {
  for (const auto& h : headers) {
    if (h.name != "content-length") continue;
    std::uint64_t n = 0;
    const char* end = h.value.data() + h.value.size();
    const auto [at, ec] = std::from_chars(h.value.data(), end, n);
    if (ec != std::errc() || at != end) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Connection-specific fields have no meaning in HTTP/2 (and Host becomes :authority).
bool hop_by_hop(std::string_view lower_name) {
  return lower_name == "host" || lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" || lower_name == "upgrade" ||
         lower_name == "te" || lower_name == "content-length";
}

}  // namespace

Error send_stalled(std::chrono::milliseconds limit) {
  const auto n = limit.count();
  const std::string span = n % 1000 == 0 ? fmt::format("{} s", n / 1000) : fmt::format("{} ms", n);
  return Error(ErrorKind::Timeout, fmt::format("send: stalled (no byte taken for {})", span));
}

struct H2StreamState {
  std::int32_t id = -1;
  // Guarded by the session's mutex.
  // Request body not yet taken by the library: the writer's pieces as given (moved, not copied),
  // the first one taken up to `out_pos`.
  std::deque<std::string> out;
  std::size_t out_pos = 0;
  std::size_t out_bytes = 0;
  bool out_ended = false;
  bool out_deferred = false;
  unsigned status = 0;
  std::vector<Header> headers;
  bool head_done = false;
  // Body bytes received; those before `in_pos` were read already. Reading moves the offset and the
  // buffer is compacted only when the read part outweighs the rest, so a large backlog is not
  // shifted for every chunk taken off its front.
  std::string in;
  std::size_t in_pos = 0;
  std::size_t unread() const { return in.size() - in_pos; }
  bool arrived = false;  // body bytes came in the read being parsed; its reader is woken once after it
  // The body's announced length and the bytes of it that came, read or not.
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  // How many unread bytes the waiting reader asked for: fewer do not wake it, unless the windows
  // leave the peer no room to send the rest.
  std::size_t wake_at = 1;
  bool closed = false;
  std::uint32_t error_code = 0;
  std::string failure;  // set when the connection failed under the stream
  bool any_answer = false;
  // When the library last took body bytes of this stream, or its waiting body last began: with
  // none taken for the session's stall limit the body has stalled.
  std::chrono::steady_clock::time_point taken_at = std::chrono::steady_clock::now();
  Doorbell answer_bell;  // head, body bytes, end
  Doorbell send_bell;    // room in `out`
};

struct H2Session::Impl {
  std::mutex mutex;
  nghttp2_session* session = nullptr;
  std::optional<TlsStream> stream;
  asio::strand<asio::any_io_executor> strand;
  // Set from posting a flush until it starts: another thread's request joins the one posted.
  std::atomic<bool> flush_posted{false};
  // On the strand only: the frames gathered in this turn and how many of them are sealed, the
  // records the TLS object made (and anything it answered while reading) not yet sent, the
  // records of the write in flight, and whether one is.
  std::string out;
  std::size_t out_sealed = 0;
  std::string sealed;
  std::string sending;
  // On the strand only: what the reader took off the socket for the TLS object.
  RawInput input;
  bool writing = false;
  // The last gather stopped at its bound with the library wanting to send more.
  bool more = false;
  bool shut = false;
  std::map<std::int32_t, std::shared_ptr<H2StreamState>> streams;
  // Streams given body bytes by the read being parsed. A stream leaves `streams` only under this
  // mutex and its H2Stream outlives that, so the pointers stay valid until they are rung.
  std::vector<H2StreamState*> arrived;
  std::atomic<bool> dead{false};
  std::atomic<bool> goaway{false};
  // A stream's body stalled here: no new streams, and the connection ends with its last stream.
  std::atomic<bool> retired{false};
  std::optional<std::chrono::milliseconds> stall_limit;
  H2WindowMode mode = H2WindowMode::Fixed;
  BdpEstimator estimator;
  H2Windows announced;
  // On the strand only: the socket's receive low-water mark, the reads that completed, whether one
  // is waiting, and the timer that lowers a raised mark the peer stopped short of (a stream reset
  // or ended early), with the reads it saw when armed.
  ReceiveLowWater low_water;
  std::uint64_t reads = 0;
  bool waiting = false;
  asio::steady_timer guard;
  bool guard_armed = false;
  std::uint64_t guard_reads = 0;

  explicit Impl(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), guard(strand) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  // Points the TLS object's output at `sealed` and its input at `input`, which starts with what
  // the handshake read past its end and the stream's engine still holds. The object owns the BIOs
  // from here on.
  bool take_over_tls() { return ::quarn::http::detail::take_over_tls(stream->native_handle(), sealed, input); }

  // Under the mutex: the next `n` gathered bytes as records in `sealed`.
  void seal(std::size_t n) {
    SSL* ssl = stream->native_handle();
    const std::size_t end = out_sealed + n;
    while (out_sealed < end) {
      ERR_clear_error();
      std::size_t done = 0;
      if (SSL_write_ex(ssl, out.data() + out_sealed, end - out_sealed, &done) <= 0) {
        // A TLS object that refuses to write without saying why has been shut down.
        const auto code = static_cast<int>(ERR_get_error());
        const boost::system::error_code ec = code ? boost::system::error_code(code, asio::error::get_ssl_category())
                                                  : boost::system::error_code(asio::error::broken_pipe);
        fail_all("send: " + ec.message());
        return;
      }
      out_sealed += done;
    }
  }

  // On the strand, under the mutex, with no write in flight: as much of `sealed` as the socket
  // takes without waiting. Each record leaves as soon as it is sealed, so the peer deciphers it
  // while the next is made; what the socket leaves waits for a write.
  void send_now() {
    auto& socket = stream->next_layer().socket();
    while (!writing && !dead && !sealed.empty()) {
      boost::system::error_code ec;
      const std::size_t n = socket.write_some(asio::buffer(sealed), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return;
      if (ec) {
        fail_all("send: " + ec.message());
        return;
      }
      if (n == sealed.size()) sealed.clear();
      else sealed.erase(0, n);
    }
  }

  // Under the mutex: the records in `input` deciphered and given to the library, until the TLS
  // object wants more bytes. False once the connection failed (or ended).
  bool decipher(std::string& plain) {
    SSL* ssl = stream->native_handle();
    while (!dead) {
      ERR_clear_error();
      std::size_t got = 0;
      if (SSL_read_ex(ssl, plain.data(), plain.size(), &got) > 0) {
        const auto used = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(plain.data()), got);
        if (used < 0) {
          fail_all(fmt::format("receive: {}", nghttp2_strerror(static_cast<int>(used))));
          return false;
        }
        continue;
      }
      if (SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ && !input.error) return true;
      // A close without close_notify reads as a truncated stream: either way the peer is gone.
      const auto ec = tls_read_error(ssl, input);
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) fail_all("receive: connection closed");
      else fail_all("receive: " + ec.message());
      return false;
    }
    return false;
  }

  // Under the mutex: whether what `st` holds is worth its reader's wake-up. A reader that asked for
  // more than has come sleeps through a read that brought only a record or two, the common case
  // behind a server that writes one record at a time, unless the peer cannot send the rest
  // without a WINDOW_UPDATE, which only the reader's taking of bytes can bring.
  bool worth_waking(const H2StreamState& st) const {
    const std::size_t unread = st.unread();
    if (unread >= st.wake_at || st.closed) return true;
    const std::int32_t room = std::min(nghttp2_session_get_stream_local_window_size(session, st.id),
                                       nghttp2_session_get_local_window_size(session));
    return room < 0 || static_cast<std::size_t>(room) < st.wake_at - unread;
  }

  // Under the mutex: how many body bytes the peer is sure to send, as far as the windows let it:
  // the rest of each body of known length that has begun to come. A peer may still reset a stream
  // or end the connection instead, which the guard's timer catches.
  std::size_t certain_body() const {
    if (dead) return 0;
    const std::int32_t connection_room = nghttp2_session_get_local_window_size(session);
    if (connection_room <= 0) return 0;
    std::uint64_t sum = 0;
    for (const auto& [id, st] : streams) {
      if (st->closed || !st->length || st->received == 0 || *st->length <= st->received) continue;
      const std::int32_t room = nghttp2_session_get_stream_local_window_size(session, id);
      if (room > 0) sum += std::min<std::uint64_t>(*st->length - st->received, static_cast<std::uint64_t>(room));
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(sum, static_cast<std::uint64_t>(connection_room)));
  }

  // Under the mutex: every open stream learns that the connection is gone.
  void fail_all(const std::string& why) {
    dead = true;
    for (auto& [id, st] : streams) {
      st->closed = true;
      st->failure = why;
      st->answer_bell.ring();
      st->send_bell.ring();
    }
    streams.clear();
  }

  void grow_windows(H2Windows next) {
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, next.stream}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, 1);
    nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(next.connection));
    announced = next;
  }

  static H2StreamState* state_of(nghttp2_session* s, std::int32_t id) {
    return static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }

  static int on_header(nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* st = state_of(s, frame->hd.stream_id);
    if (!st || st->head_done) return 0;  // trailers are not kept
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      unsigned code = 0;
      for (char c : v) code = code * 10 + static_cast<unsigned>(c - '0');
      st->status = code;
      st->headers.clear();
    } else if (!n.starts_with(':')) {
      st->headers.push_back({std::string(n), std::string(v)});
    }
    st->any_answer = true;
    return 0;
  }

  static int on_frame_recv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS) {
      auto* st = state_of(s, frame->hd.stream_id);
      if (st && !st->head_done && st->status >= 200) {
        st->head_done = true;
        st->length = content_length(st->headers);
        st->answer_bell.ring();
      }
    } else if (frame->hd.type == NGHTTP2_PING && (frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      if (self->mode == H2WindowMode::Adaptive) {
        std::uint64_t waiting = 0;
        for (const auto& [id, st] : self->streams) waiting = std::max<std::uint64_t>(waiting, st->unread());
        if (auto next = self->estimator.on_ping_ack(waiting, BdpEstimator::Clock::now())) self->grow_windows(*next);
      }
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway = true;
    }
    return 0;
  }

  // Body bytes arrived on a stream that now holds `waiting` for its reader: the adaptive lane
  // counts them and may start a sample.
  void sample(nghttp2_session* s, std::size_t len, std::uint64_t waiting) {
    if (mode == H2WindowMode::Adaptive && estimator.on_data(len, waiting, BdpEstimator::Clock::now()))
      nghttp2_submit_ping(s, NGHTTP2_FLAG_NONE, nullptr);
  }

  static int on_data(nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* self = static_cast<Impl*>(user);
    auto* st = state_of(s, id);
    if (!st) {
      // A stream nobody reads any more: its bytes still count against the windows.
      self->sample(s, len, 0);
      nghttp2_session_consume(s, id, len);
      return 0;
    }
    if (st->in_pos > 0 && st->in_pos >= st->unread()) {
      st->in.erase(0, st->in_pos);
      st->in_pos = 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->received += len;
    self->sample(s, len, st->unread());
    // A record usually carries the end of one DATA frame and the start of the next: one wake-up
    // for the read, not one a frame (a second ring would be kept and wake the reader for nothing).
    if (!st->arrived) {
      st->arrived = true;
      self->arrived.push_back(st);
    }
    return 0;
  }

  static int on_close(nghttp2_session* s, std::int32_t id, std::uint32_t error_code, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return 0;
    auto st = it->second;
    st->closed = true;
    st->error_code = error_code;
    st->answer_bell.ring();
    st->send_bell.ring();
    nghttp2_session_set_stream_user_data(s, id, nullptr);
    self->streams.erase(it);
    if (self->retired && self->streams.empty()) self->fail_all("send: connection retired after a stalled body");
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                           nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2StreamState*>(source->ptr);
    std::size_t n = 0;
    while (n < length && !st->out.empty()) {
      const std::string& front = st->out.front();
      const std::size_t k = std::min(length - n, front.size() - st->out_pos);
      std::memcpy(buf + n, front.data() + st->out_pos, k);
      n += k;
      st->out_pos += k;
      if (st->out_pos == front.size()) {
        st->out.pop_front();
        st->out_pos = 0;
      }
    }
    const bool was_high = st->out_bytes >= SEND_LOW;
    st->out_bytes -= n;
    if (n > 0) st->taken_at = std::chrono::steady_clock::now();
    if (was_high && st->out_bytes < SEND_LOW) st->send_bell.ring();
    if (st->out.empty() && st->out_ended) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      st->out_deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

namespace {

void flush(std::shared_ptr<H2Session> keep, H2Session::Impl* impl);

// On the strand, under the mutex: the next bytes the library wants sent, sealed and sent a full
// record at a time as they come, and the rest at the end.
void gather(H2Session::Impl* impl) {
  impl->out.clear();
  impl->out_sealed = 0;
  impl->more = false;
  if (impl->dead) return;
  while (impl->out.size() < WRITE_GATHER && !impl->dead) {
    const std::uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(impl->session, &data);
    if (n < 0) {
      impl->fail_all(fmt::format("send: {}", nghttp2_strerror(static_cast<int>(n))));
      break;
    }
    if (n == 0) break;
    impl->out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    while (impl->out.size() - impl->out_sealed >= TLS_RECORD && !impl->dead) {
      impl->seal(TLS_RECORD);
      impl->send_now();
    }
  }
  if (impl->out.empty() && !nghttp2_session_want_read(impl->session) && !nghttp2_session_want_write(impl->session))
    impl->fail_all("receive: connection closed");
  if (impl->out.size() > impl->out_sealed && !impl->dead) impl->seal(impl->out.size() - impl->out_sealed);
  impl->send_now();
  impl->more = impl->out.size() >= WRITE_GATHER && !impl->dead;
}

// On the strand, with no write in flight: writes the records the socket did not take at once, or
// shuts a dead connection (the reader then ends on the closed socket). The write holds the session
// until it completes; records made meanwhile wait in `sealed` for the next.
void write_gathered(const std::shared_ptr<H2Session>& keep, H2Session::Impl* impl) {
  if (impl->dead) impl->sealed.clear();
  if (impl->sealed.empty()) {
    if (impl->dead && !impl->shut) {
      impl->shut = true;
      boost::system::error_code ignored;
      impl->stream->next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    }
    // The socket took a bounded gather whole and no write will complete to ask for the rest (a
    // wide window has no update coming either): the next gather runs in a later strand turn.
    if (impl->more && !impl->flush_posted.exchange(true))
      asio::post(impl->strand, [keep, impl] {
        impl->flush_posted = false;
        flush(keep, impl);
      });
    return;
  }
  impl->sending.swap(impl->sealed);
  impl->sealed.clear();
  impl->writing = true;
  auto done = [keep, impl](boost::system::error_code ec, std::size_t) mutable {
    impl->writing = false;
    if (ec) {
      std::lock_guard lock(impl->mutex);
      impl->fail_all("send: " + ec.message());
    }
    flush(std::move(keep), impl);
  };
  asio::async_write(impl->stream->next_layer().socket(), asio::buffer(impl->sending),
                    asio::bind_executor(impl->strand, std::move(done)));
}

// On the strand: starts the next write unless one is in flight; its completion flushes again.
void flush(std::shared_ptr<H2Session> keep, H2Session::Impl* impl) {
  if (impl->writing) return;
  {
    std::lock_guard lock(impl->mutex);
    gather(impl);
  }
  write_gathered(keep, impl);
}

// On the strand, with the socket's low-water mark raised: every LOW_WATER_GUARD, a reader still
// waiting without a read completed since the last check has the mark set back to one byte, which
// wakes it for what came. The peer may have reset its stream or ended it short.
void guard_low_water(const std::shared_ptr<H2Session>& keep, H2Session::Impl* impl) {
  if (impl->guard_armed) return;
  impl->guard_armed = true;
  impl->guard_reads = impl->reads;
  impl->guard.expires_after(LOW_WATER_GUARD);
  impl->guard.async_wait(asio::bind_executor(
      impl->strand, [weak = std::weak_ptr<H2Session>(keep), impl](boost::system::error_code ec) {
        auto session = weak.lock();
        if (!session) return;
        impl->guard_armed = false;
        if (ec || impl->dead || !impl->low_water.raised()) return;
        if (impl->waiting && impl->reads == impl->guard_reads)
          impl->low_water.before_wait(impl->stream->next_layer().socket(), 0);
        else guard_low_water(session, impl);
      }));
}

// Holds the session (`keep`) for as long as the connection reads: an idle connection lives on its
// own.
// Each turn deciphers what the last read took off the socket (at first, what the handshake left),
// then reads again. A read that finds bytes waiting completes at once.
asio::awaitable<void> reader_loop(std::shared_ptr<H2Session> keep, H2Session::Impl* impl) {
  std::string plain(READ_BUFFER, '\0');
  auto& in = impl->input;
  for (;;) {
    bool failed = false;
    std::size_t certain = 0;
    {
      std::lock_guard lock(impl->mutex);
      failed = !impl->decipher(plain);
      for (auto* st : impl->arrived) {
        st->arrived = false;
        if (impl->worth_waking(*st)) st->answer_bell.ring();
      }
      impl->arrived.clear();
      // What the read unblocked (window updates, SETTINGS and PING acknowledgements, the end of
      // the connection) goes out from here, without waiting for another strand turn.
      if (!impl->writing) gather(impl);
      certain = impl->certain_body();
    }
    if (!impl->writing) write_gathered(keep, impl);
    if (failed) co_return;
    // The TLS object asks for more once it has taken every byte; should a record's tail still wait,
    // it stays in front of what comes next.
    in.compact();
    // Behind a server that writes a record at a time, each read would wake for one record: it waits
    // instead for what the bodies under way are sure to bring.
    auto& socket = impl->stream->next_layer().socket();
    impl->low_water.before_wait(socket, in.still_to_come(certain));
    if (impl->low_water.raised()) guard_low_water(keep, impl);
    impl->waiting = true;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(in.data.get() + in.size, TLS_RAW_BUFFER - in.size), tok);
    impl->waiting = false;
    ++impl->reads;
    in.size += n;
    if (ec == asio::error::eof) in.eof = true;
    else if (ec) in.error = ec;
  }
}

}  // namespace

void H2Session::wake_writer() {
  if (impl_->flush_posted.exchange(true)) return;
  asio::post(impl_->strand, [self = shared_from_this()]() mutable {
    auto* impl = self->impl_.get();
    impl->flush_posted = false;
    flush(std::move(self), impl);
  });
}

H2Session::H2Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H2Session::~H2Session() = default;

Result<std::shared_ptr<H2Session>> H2Session::start(TlsStream stream, H2WindowMode mode,
                                                    const asio::any_io_executor& ex,
                                                    std::optional<std::chrono::milliseconds> stall_limit) {
  auto impl = std::make_unique<Impl>(ex);
  impl->stream.emplace(std::move(stream));
  impl->mode = mode;
  impl->stall_limit = stall_limit;
  if (!impl->take_over_tls()) return fail(ErrorKind::Other, "http/2 session: no memory for the TLS buffers");
  // Records are offered to the socket as they are made and must never block the strand.
  boost::system::error_code nbec;
  impl->stream->next_layer().socket().non_blocking(true, nbec);
  if (nbec) return fail(ErrorKind::Io, "http/2 session: " + nbec.message());
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  const int rv = nghttp2_session_client_new2(&impl->session, cbs, impl.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return fail(ErrorKind::Other, fmt::format("http/2 session: {}", nghttp2_strerror(rv)));

  const H2Windows windows = mode == H2WindowMode::Fixed ? H2_FIXED_WINDOWS : H2_ADAPTIVE_START;
  const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, windows.stream}};
  nghttp2_submit_settings(impl->session, NGHTTP2_FLAG_NONE, iv, 2);
  nghttp2_session_set_local_window_size(impl->session, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(windows.connection));
  impl->announced = windows;

  auto session = std::shared_ptr<H2Session>(new H2Session(std::move(impl)));
  auto* raw = session->impl_.get();
  asio::co_spawn(raw->strand, reader_loop(session, raw), asio::detached);
  session->wake_writer();  // the preface and the settings
  return session;
}

bool H2Session::usable() const { return !impl_->dead && !impl_->goaway && !impl_->retired; }

H2Windows H2Session::windows() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->announced;
}

void H2Session::close() {
  auto self = shared_from_this();
  asio::post(impl_->strand, [self] {
    boost::system::error_code ignored;
    self->impl_->stream->next_layer().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->impl_->stream->next_layer().socket().close(ignored);
  });
}

Result<std::unique_ptr<H2Stream>> H2Session::submit(const H2Request& r) {
  std::vector<std::string> storage;  // lower-cased names, alive until the submit copies them
  storage.reserve(r.headers.size() + 1);
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view name, std::string_view value, std::uint8_t flags) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   flags});
  };
  const std::string scheme = "https";
  add(":method", r.method, NGHTTP2_NV_FLAG_NONE);
  add(":scheme", scheme, NGHTTP2_NV_FLAG_NONE);
  add(":authority", r.authority, NGHTTP2_NV_FLAG_NONE);
  add(":path", r.path, NGHTTP2_NV_FLAG_NONE);
  std::string length;
  if (r.content_length) {
    length = std::to_string(*r.content_length);
    add("content-length", length, NGHTTP2_NV_FLAG_NONE);
  }
  for (const auto& h : r.headers) {
    storage.push_back(lower(h.name));
    if (hop_by_hop(storage.back())) continue;
    // Credentials never enter the compression tables, where a later request could probe them.
    const bool secret = storage.back() == "authorization" || storage.back() == "cookie";
    add(storage.back(), h.value, secret ? NGHTTP2_NV_FLAG_NO_INDEX : NGHTTP2_NV_FLAG_NONE);
  }
  auto st = std::make_shared<H2StreamState>();
  if (!r.has_body) st->out_ended = true;
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &Impl::read_body;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->dead || impl_->goaway) return fail(ErrorKind::Unreachable, "http/2 connection closed");
    const auto id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(),
                                           r.has_body ? &provider : nullptr, st.get());
    if (id < 0) return fail(ErrorKind::Io, fmt::format("send: {}", nghttp2_strerror(id)));
    st->id = id;
    impl_->streams.emplace(id, st);
  }
  wake_writer();
  return std::make_unique<H2Stream>(shared_from_this(), std::move(st));
}

H2Stream::H2Stream(std::shared_ptr<H2Session> session, std::shared_ptr<H2StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

H2Stream::~H2Stream() {
  auto& impl = *session_->impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (state_->closed || impl.dead) return;
    nghttp2_submit_rst_stream(impl.session, NGHTTP2_FLAG_NONE, state_->id, NGHTTP2_CANCEL);
    // Bytes that arrived unread go back to the connection window.
    if (state_->unread() > 0) nghttp2_session_consume_connection(impl.session, state_->unread());
    state_->in.clear();
    state_->in_pos = 0;
    nghttp2_session_set_stream_user_data(impl.session, state_->id, nullptr);
  }
  session_->wake_writer();
}

bool H2Stream::finished() const {
  std::lock_guard lock(session_->impl_->mutex);
  return state_->closed && state_->unread() == 0 && state_->error_code == NGHTTP2_NO_ERROR && state_->failure.empty();
}

asio::awaitable<Result<void>> H2Stream::write_body(std::string piece) {
  auto& impl = *session_->impl_;
  const bool last = piece.empty();
  for (;;) {
    bool taken = false;
    bool resumed = false;
    {
      std::lock_guard lock(impl.mutex);
      if (state_->closed) {
        // The server answered (or refused) before taking the whole body; the answer tells.
        if (!state_->failure.empty()) co_return fail(ErrorKind::Io, state_->failure);
        co_return Result<void>{};
      }
      // The whole piece goes in while there is room: it is the caller's memory already, and a
      // copy into a bounded buffer would cost more than the bound saves.
      if (last || state_->out_bytes < SEND_BUFFER) {
        // A body that had nothing waiting starts its stall clock with this piece.
        if (state_->out_bytes == 0) state_->taken_at = std::chrono::steady_clock::now();
        state_->out_bytes += piece.size();
        if (last) state_->out_ended = true;
        else state_->out.push_back(std::move(piece));
        // A stream the library still reads from needs no wake-up: its next frames go out when
        // the window or the write in flight allows.
        if (state_->out_deferred) {
          state_->out_deferred = false;
          nghttp2_session_resume_data(impl.session, state_->id);
          resumed = true;
        }
        taken = true;
      }
    }
    if (taken) {
      if (resumed) session_->wake_writer();
      co_return Result<void>{};
    }
    auto waiting = wait_sending(state_->send_bell, "send");
    if (auto woke = co_await std::move(waiting); !woke) co_return woke;
  }
}

asio::awaitable<Result<void>> H2Stream::wait_sending(Doorbell& bell, std::string_view step) {
  auto& impl = *session_->impl_;
  std::optional<std::chrono::steady_clock::duration> left;
  if (impl.stall_limit) {
    std::lock_guard lock(impl.mutex);
    if (!state_->closed && !impl.dead && state_->out_bytes > 0) {
      const auto since = std::chrono::steady_clock::now() - state_->taken_at;
      if (since >= *impl.stall_limit) {
        impl.retired = true;
        co_return std::unexpected(send_stalled(*impl.stall_limit));
      }
      left = *impl.stall_limit - since;
    }
  }
  bool rung = true;
  if (left) {
    // A ring the cut-short wait took is not lost: the caller looks at the stream again either way.
    auto bounded = quarn::detail::with_limit(*left, bell.wait());
    const auto woke = co_await std::move(bounded);
    rung = !woke || *woke;
  } else {
    rung = co_await bell.wait();
  }
  if (!rung) co_return fail(ErrorKind::Cancelled, fmt::format("{}: cancelled", step));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> H2Stream::read_head(unsigned& status, std::vector<Header>& headers, bool& refused,
                                                  bool& nothing_came) {
  auto& impl = *session_->impl_;
  for (;;) {
    {
      std::lock_guard lock(impl.mutex);
      if (state_->head_done) {
        status = state_->status;
        headers = std::move(state_->headers);
        co_return Result<void>{};
      }
      if (state_->closed) {
        refused = !state_->any_answer && state_->failure.empty() && state_->error_code == NGHTTP2_REFUSED_STREAM;
        nothing_came = !state_->any_answer && !state_->failure.empty();
        if (!state_->failure.empty()) co_return fail(ErrorKind::Io, state_->failure);
        co_return fail(ErrorKind::Io, fmt::format("receive: stream reset ({})", nghttp2_http2_strerror(state_->error_code)));
      }
    }
    auto waiting = wait_sending(state_->answer_bell, "receive");
    if (auto woke = co_await std::move(waiting); !woke) co_return woke;
  }
}

asio::awaitable<Result<void>> H2Stream::read_body(std::string& out, std::size_t limit, std::size_t at_least) {
  out.clear();
  auto& impl = *session_->impl_;
  for (;;) {
    bool update = false;
    {
      std::lock_guard lock(impl.mutex);
      state_->wake_at = std::clamp<std::size_t>(at_least, 1, limit);
      if (const std::size_t unread = state_->unread(); unread > 0 && impl.worth_waking(*state_)) {
        if (state_->in_pos == 0 && unread <= limit) {
          out.swap(state_->in);
          state_->in.clear();
        } else {
          const std::size_t n = std::min(unread, limit);
          out.assign(state_->in, state_->in_pos, n);
          state_->in_pos += n;
          if (state_->in_pos == state_->in.size()) {
            state_->in.clear();
            state_->in_pos = 0;
          }
        }
        if (!impl.dead) {
          nghttp2_session_consume(impl.session, state_->id, out.size());
          // The library queues a WINDOW_UPDATE only once half a window was taken.
          update = nghttp2_session_want_write(impl.session) != 0;
        }
      } else if (state_->closed) {
        if (!state_->failure.empty()) co_return fail(ErrorKind::Io, state_->failure);
        if (state_->error_code != NGHTTP2_NO_ERROR)
          co_return fail(ErrorKind::Io, fmt::format("receive: stream reset ({})", nghttp2_http2_strerror(state_->error_code)));
        co_return Result<void>{};
      }
    }
    if (!out.empty()) {
      if (update) session_->wake_writer();
      co_return Result<void>{};
    }
    if (!co_await state_->answer_bell.wait()) co_return fail(ErrorKind::Cancelled, "receive: cancelled");
  }
}

}  // namespace quarn::http::detail
