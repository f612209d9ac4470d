// One file uploaded on a cloud QUIC stream: the token and the destination checked, the size booked,
// the body read from the stream (never past its declared size) into the same body writer as the
// direct upload, and one JSON reply. Statuses follow each failure's kind, never its text.
#include <fmt/core.h>

#include "core/digest.hpp"
#include "core/httpd/status.hpp"
#include "core/large_buffer.hpp"
#include "signal-server/auth/auth.hpp"
#include "signal-server/cloud/cloud_accounting.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/planes/cloud_quic.hpp"
#include "signal-server/cloud/cloud_upload.hpp"
#include "signal-server/cloud/detail/cloud_body_writer.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/base/hub_log.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/state/hub_state.hpp"
#include "transport/io_error.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view LOG_TARGET = "quarn_signal_server::cloud";
constexpr std::size_t STREAM_READ_BYTES = 512 * 1024;

struct Refusal {
  std::uint16_t status = 500;
  std::string text;
  // A quota or traffic refusal's figures, also as members of the reply, so the client can show them
  // without reading the text.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> figures;
  std::string kind;
};

// The booking's refusal as this plane words it: the figures in the text and beside it.
Refusal booking_refusal(const CloudError& error) {
  if (const auto* quota = error.as<CloudError::QuotaExceeded>())
    return {507, fmt::format("quota exceeded: {} of {} bytes used", quota->used, quota->limit),
            std::pair{quota->used, quota->limit}, {}};
  if (const auto* traffic = error.as<CloudError::TrafficExceeded>())
    return {429, fmt::format("{} exceeded: {} of {} bytes used this month", traffic->kind, traffic->used, traffic->limit),
            std::pair{traffic->used, traffic->limit}, traffic->kind};
  if (const auto* bad = error.as<CloudError::BadRequest>()) return {400, bad->message};
  if (const auto* gone = error.as<CloudError::Gone>()) return {410, gone->message};
  if (const auto* refused = error.as<CloudError::Refused>()) return {static_cast<std::uint16_t>(httpd::status_for(refused->error)), refused->error.message};
  if (const auto* password = error.as<CloudError::PasswordRefused>()) return {401, password->message};
  if (const auto* busy = error.as<CloudError::Busy>()) return {static_cast<std::uint16_t>(httpd::status_for(busy->error)), busy->error.message};
  return {500, error.as<CloudError::Internal>()->error.message};
}

Refusal body_refusal(const BodyFailure& failure) {
  switch (failure.step) {
    case BodyFailure::Step::TooLong: return {400, "body exceeds the declared size"};
    case BodyFailure::Step::TooShort: return {400, "body shorter than the declared size"};
    case BodyFailure::Step::Read: return {500, "read: " + failure.error.message};
    case BodyFailure::Step::Store: break;
  }
  return {500, failure.error.message};
}

// The stream's bytes up to `size`, read straight into the pieces it gives; what follows `size` is
// never read. An early end of the stream ends the body. A piece stays below the program's mmap
// threshold, so its memory comes back from the heap already mapped instead of a fresh mapping
// whose pages fault in one by one.
quarn::http::BodySource stream_body(std::shared_ptr<QuicRecvStream> recv, std::uint64_t size) {
  auto left = std::make_shared<std::uint64_t>(size);
  return [recv = std::move(recv), left]() -> asio::awaitable<Result<std::string>> {
    if (*left == 0) co_return std::string();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*left, STREAM_READ_BYTES));
    // Sized without zero-filling: the read writes the bytes it counts, and the rest is cut off.
    std::string piece;
    resize_for_overwrite(piece, want);
    auto n = co_await recv->read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(piece.data()), want));
    if (!n) co_return std::unexpected(to_error(n.error()));
    *left -= *n;
    piece.resize(*n);
    co_return piece;
  };
}

}  // namespace

asio::awaitable<Result<void>> cloud_quic_upload(std::string token, std::string path, std::uint64_t size,
                                                QuicSendStream& send, std::shared_ptr<QuicRecvStream> recv,
                                                const HubState& state) {
  auto verify = verify_bearer_token(state.auth_state, std::move(token));
  auto claims = co_await std::move(verify);
  if (!claims) {
    const std::string message = "invalid token: " + claims.error().message;
    co_return co_await reply_error(send, 401, message);
  }
  if (claims->sub.empty()) co_return co_await reply_error(send, 401, "token has no subject");
  const Plan plan = quarn::auth::parse_plan(claims->plan);
  if (!state.cloud_store) co_return co_await reply_error(send, 503, "cloud storage is not configured");
  std::shared_ptr<const CloudConfig> config = state.cloud_store;
  auto clean = validate_cloud_path(path, false);
  if (!clean) co_return co_await reply_error(send, 400, clean.error().message);
  // A plan limit is no server error.
  if (plan == Plan::Free) co_return co_await reply_error(send, 403, FREE_PLAN_TEXT);
  if (size == 0) co_return co_await reply_error(send, 400, "size must be > 0");
  const std::string& sub = claims->sub;
  const std::string key = cloud_object_key(sub, *clean);
  // The probe refuses a broken store before anything is booked; the replaced size is read again
  // when the object is committed.
  auto probe = co_await stored_size(*config, key);
  if (!probe) co_return co_await reply_error(send, 500, probe.error().as<CloudError::Internal>()->error.message);
  const std::string month = traffic_month();
  // The owner's uploads a dead run left are given back before this one books, as on the HTTPS
  // lanes: a hub and client killed mid-body would otherwise leave the account holding the file
  // twice until the first sweep.
  co_await reclaim_interrupted_uploads(*config, sub);
  // The mark first: the booking's row is taken for abandoned only once this run is gone.
  if (auto marked = co_await hold_run_mark(*config); !marked)
    co_return co_await reply_error(send, 500, marked.error().as<CloudError::Internal>()->error.message);
  std::string id = random_hex_id();
  // Named, not temporaries: g++ 12 destroys temporaries inside a co_await expression twice.
  auto reserving = reserve_upload_quota(*config, sub, plan, plan_limits(*config, plan), month, size,
                                        PendingBooking{id, config->uploads->run_id});
  auto booked = co_await std::move(reserving);
  if (!booked) {
    const Refusal refusal = booking_refusal(booked.error());
    json::Object figures;
    if (!refusal.kind.empty()) figures.set("kind", refusal.kind);
    if (refusal.figures) {
      figures.set("limit", refusal.figures->second);
      figures.set("used", refusal.figures->first);
    }
    co_return co_await reply_error(send, refusal.status, refusal.text, std::move(figures));
  }
  auto booking = co_await open_body_booking(*config, std::move(id), sub, month, size, std::nullopt);
  if (!booking) co_return co_await reply_error(send, 500, booking_refusal(booking.error()).text);
  quarn::http::BodySource body = stream_body(std::move(recv), size);
  std::uint64_t received = 0;
  auto stored = co_await write_upload_body(*config, sub, key, size, body, received, &*booking);
  // This plane gives the whole booking back on a failure, the month's traffic too.
  const std::optional<std::uint64_t> refund_kept = stored ? std::nullopt : std::optional<std::uint64_t>(0);
  auto closed = close_body_booking(*config, std::move(*booking), refund_kept);
  co_await std::move(closed);
  if (!stored) {
    const Refusal refusal = body_refusal(stored.error());
    co_return co_await reply_error(send, refusal.status, refusal.text);
  }
  const std::string user = short_hash_hex(sub);
  log_event(LogLevel::Info, "cloud_upload_quic",
            {{"event", std::string_view("cloud_upload_quic")},
             {"user", std::string_view(user)},
             {"bytes", size},
             {"plan", quarn::auth::plan_name(plan)}},
            LOG_TARGET);
  json::Object ok;
  ok.set("ok", true);
  ok.set("size", size);
  const json::Value reply(std::move(ok));
  co_return co_await write_json_reply(send, reply);
}

}  // namespace quarn::hub
