#include "cloud/quic_upload.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cloud/quic_config.hpp"
#include "cloud/request.hpp"
#include "core/json_writer.hpp"
#include "core/notices.hpp"
#include "core/on_strand.hpp"
#include "core/runtime.hpp"
#include "transport/quic_connection.hpp"
#include "transport/quic_endpoint.hpp"

namespace quarn::cloud {

namespace asio = boost::asio;

namespace {

void debug_line(bool on, const std::string& line) {
  if (on) write_notice(line + "\n");
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes everything, one accepted piece after another. With `kept`, the stream sends from `data`
// itself and holds `kept` (which owns it) until the peer has acknowledged it, instead of copying.
asio::awaitable<bool> write_all(QuicSendStream& send, std::string_view data, std::shared_ptr<const void> kept = nullptr) {
  while (!data.empty()) {
    auto wrote = co_await send.write_kept(bytes_of(data), kept);
    if (!wrote || *wrote == 0) co_return false;
    data.remove_prefix(*wrote);
  }
  co_return true;
}

// The reply to the end of the stream; none on a failure or past the limit.
asio::awaitable<std::optional<std::string>> read_reply(QuicRecvStream& recv) {
  std::string out;
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto got = co_await recv.read(buf);
    if (!got) co_return std::nullopt;
    if (*got == 0) co_return out;
    if (out.size() + *got > QUIC_REPLY_LIMIT) co_return std::nullopt;
    out.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
}

// Gives the close a moment to reach the hub; at most 2 s.
asio::awaitable<void> wait_closed(std::shared_ptr<QuicConnection> conn) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(2));
  auto closing = conn->closed();
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto race = on_strand(std::move(closing) || std::move(expiry));
  (void)co_await std::move(race);
}

struct Info {
  bool enabled = false;
  std::string addr;
  std::string cert;
};

json::JsonResult<Info> decode_info(const json::Value& v) {
  static constexpr std::string_view F[] = {"enabled", "addr", "certSha256"};
  if (!v.is_object())
    return json::json_fail(json::ErrorCode::InvalidType, "invalid type: " + json::describe(v) + ", expected struct Info");
  auto r = json::RecordReader::open(v, "Info", F, 1);
  if (!r) return std::unexpected(std::move(r.error()));
  Info info;
  r->boolean(0, info.enabled).text(1, info.addr).text(2, info.cert);
  if (auto done = r->finish(); !done) return std::unexpected(std::move(done.error()));
  return info;
}

}  // namespace

asio::awaitable<Result<SocketAddress>> resolve_first_address(std::string addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) co_return fail(ErrorKind::Invalid, "no port in " + addr);
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto lookup = [host, port]() -> Result<SocketAddress> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
      return fail(ErrorKind::Unreachable, ::gai_strerror(rc));
    SocketAddress first = found ? SocketAddress(found->ai_addr, found->ai_addrlen) : SocketAddress{};
    ::freeaddrinfo(found);
    if (first.empty()) return fail(ErrorKind::Unreachable, "no address");
    return first;
  };
  auto resolving = spawn_blocking(std::move(lookup));
  co_return co_await std::move(resolving);
}

std::string encode_quic_stream_header(std::string_view remote_path, std::uint64_t size, std::string_view token) {
  std::string text;
  json::Writer(text).begin_object().key("path").string(remote_path).key("size").integer(size).key("token").string(token).end_object();
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + text;
}

CloudResult<void> quic_verdict(const json::Value& reply) {
  const json::Object* obj = reply.as_object();
  const json::Value* ok = obj ? obj->find("ok") : nullptr;
  if (ok && ok->as_bool() && *ok->as_bool()) return {};
  const json::Value* status = obj ? obj->find("status") : nullptr;
  const json::Value* error = obj ? obj->find("error") : nullptr;
  const std::uint64_t code = status && status->as_uint() ? *status->as_uint() : 500;
  std::string text = error && error->as_string() ? *error->as_string() : std::string();
  // A plane that names no reason (or an empty one) still gives the user a sentence to read.
  if (text.empty()) text = "upload failed";
  if (code == 401) return std::unexpected(CloudError::not_signed_in(std::move(text)));
  // The figures travel beside the text; a plane that sends none leaves them at zero.
  const auto figure = [&](std::string_view name) -> std::uint64_t {
    const json::Value* v = obj ? obj->find(name) : nullptr;
    return v && v->as_uint() ? *v->as_uint() : 0;
  };
  if (code == 429) {
    const json::Value* kind = obj ? obj->find("kind") : nullptr;
    return std::unexpected(CloudError::traffic_limit(kind && kind->as_string() ? *kind->as_string() : "traffic",
                                                     figure("used"), figure("limit")));
  }
  if (code == 507) return std::unexpected(CloudError::storage_quota(figure("used"), figure("limit")));
  return std::unexpected(CloudError::message(ErrorKind::Other, std::move(text)));
}

asio::awaitable<CloudResult<QuicUploadOutcome>> quic_upload(CloudClient client, UploadSource source, std::string remote_path,
                                                           std::uint64_t size, std::shared_ptr<const UploadProgress> progress,
                                                           QuicResolve resolve) {
  constexpr auto UNAVAILABLE = QuicUploadOutcome::Unavailable;
  const bool debug_env = env_flag("QUARN_CLOUD_QUIC_DEBUG");
  if (!client.token) co_return std::unexpected(CloudError::not_signed_in("no sign-in"));
  auto token = co_await client.token();
  if (!token) co_return std::unexpected(CloudError::token_failure(token.error()));

  // Through the checked request path: the token in the header goes only to a plane whose
  // certificate a trusted answer named.
  http::StreamRequest r;
  r.url = client.base_url + "/quic-info";
  auto reply = co_await cloud_request(client, std::move(r));
  if (!reply) {
    debug_line(debug_env, "quic: quic-info fetch: " + reply.error().display());
    co_return UNAVAILABLE;
  }
  auto info = decode_info(*reply);
  if (!info) {
    debug_line(debug_env, "quic: quic-info fetch: bad response: " + info.error().text());
    co_return UNAVAILABLE;
  }
  if (!info->enabled || info->addr.empty() || info->cert.empty()) {
    debug_line(debug_env, fmt::format("quic: not enabled (enabled={} addr='{}')", info->enabled, info->addr));
    co_return UNAVAILABLE;
  }
  auto resolving = resolve ? resolve(info->addr) : resolve_first_address(info->addr);
  auto peer = co_await std::move(resolving);
  if (!peer) co_return UNAVAILABLE;
  const bool debug = env_flag("QUARN_CLOUD_QUIC_DEBUG");

  const auto ex = co_await asio::this_coro::executor;
  auto endpoint = make_quic_endpoint(ex);
  if (!endpoint) {
    debug_line(debug, "quic: endpoint bind: " + endpoint.error().message);
    co_return UNAVAILABLE;
  }
  auto config = cloud_quic_client_config(info->cert, client.cipher);
  if (!config) {
    debug_line(debug, "quic: TLS provider config lacks a QUIC initial suite");
    co_return UNAVAILABLE;
  }
  std::shared_ptr<const QuicClientConfig> pinned = *config;
  auto connecting = (*endpoint)->connect(*peer, pinned);
  auto conn = co_await std::move(connecting);
  if (!conn) {
    debug_line(debug, "quic: handshake: " + conn.error().message);
    co_return QuicUploadOutcome::Failed;
  }
  // A hub that refuses the upload answers and stops the stream before the body is through: the
  // write fails, and what it said is read as a refusal. Only a reply after the whole body can be
  // a success.
  struct Reply {
    std::string text;
    bool whole_body = false;
  };
  // Named, not a temporary: g++ 12 destroys temporaries inside a co_await expression twice.
  auto send_file = [&]() -> asio::awaitable<std::optional<Reply>> {
    auto stream = co_await (*conn)->open_bi();
    if (!stream) co_return std::nullopt;
    auto stopped = [&]() -> asio::awaitable<std::optional<Reply>> {
      auto reading = read_reply(*stream->recv);
      auto reply = co_await std::move(reading);
      if (!reply) co_return std::nullopt;
      co_return Reply{std::move(*reply), false};
    };
    const std::string header = encode_quic_stream_header(remote_path, size, *token);
    if (!co_await write_all(*stream->send, header)) {
      auto early = stopped();
      co_return co_await std::move(early);
    }
    // Chunks already in memory are read here, with no hand-off to the pool and back; from one
    // that is not (or that a write-back holds for a moment), the next POOL_RUN come from the pool,
    // then memory is tried again.
    constexpr std::size_t POOL_RUN = 64;  // 8 MiB
    std::uint64_t sent = 0;
    std::size_t pool_chunks = 0;
    while (sent < size) {
      const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(size - sent, QUIC_UPLOAD_CHUNK));
      SourcePieces cached;
      if (pool_chunks == 0) cached = read_cached_pieces(source, sent, len, len);
      Result<std::string> chunk;
      if (!cached.empty()) {
        chunk = std::move(cached.front());
      } else {
        pool_chunks = pool_chunks == 0 ? POOL_RUN : pool_chunks - 1;
        auto reading = read_source_range(source, sent, len);
        chunk = co_await std::move(reading);
      }
      if (!chunk) co_return std::nullopt;
      auto held = std::make_shared<const std::string>(std::move(*chunk));
      if (!co_await write_all(*stream->send, *held, held)) {
        auto early = stopped();
        co_return co_await std::move(early);
      }
      sent += len;
      if (progress) (*progress)(sent, size);
    }
    if (auto finished = co_await stream->send->finish(); !finished) {
      auto early = stopped();
      co_return co_await std::move(early);
    }
    auto reply = co_await read_reply(*stream->recv);
    if (!reply) co_return std::nullopt;
    co_return Reply{std::move(*reply), true};
  };
  // On the endpoint's strand, where its packets are handled: each write and the packets it makes
  // stay on one thread, however many the runtime has.
  auto sending = on_strand((*endpoint)->executor(), send_file());
  auto outcome = co_await std::move(sending);
  (*conn)->close(0, bytes_of("done"));
  auto closing = wait_closed(*conn);
  co_await std::move(closing);
  if (!outcome) co_return QuicUploadOutcome::Failed;

  auto parsed = json::parse(outcome->text);
  const json::Value verdict = parsed ? std::move(*parsed) : json::Value();
  if (auto ok = quic_verdict(verdict); !ok) co_return std::unexpected(std::move(ok.error()));
  if (!outcome->whole_body) co_return QuicUploadOutcome::Failed;
  if (progress) (*progress)(size, size);
  record_protocol(client, std::string(QUIC_PROTOCOL_LABEL));
  co_return QuicUploadOutcome::Done;
}

}  // namespace quarn::cloud
