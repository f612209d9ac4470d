#include "agent/jobs/send_ladder.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/jobs/offer_scan.hpp"
#include "agent/jobs/receiver_left.hpp"
#include "agent/loop/pacer.hpp"
#include "agent/session/establish.hpp"
#include "agent/session/sas.hpp"
#include "core/on_strand.hpp"
#include "core/proto.hpp"
#include "nat/room.hpp"
#include "nat/route.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

ByteView reason(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

std::uint8_t transport_byte(RouteTransport t) { return t == RouteTransport::Https ? 2 : 1; }

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The send of a direct session raced against the watch of its room seat, as the host job's serve
// watches it: a receiver that left the room (killed outright mid-file) has its connection closed
// after the grace, so the ladder goes back to the room instead of waiting out the idle timeout.
// `left` tells that the watch closed it. A relayed session's seat carries its data: not watched.
asio::awaitable<Result<void>> send_watching_seat(asio::awaitable<Result<void>> sending, const EstablishedSession& session,
                                                 bool& left) {
  if (session.relayed || !session.room_seat || !session.conn) co_return co_await std::move(sending);
  auto watching = close_when_receiver_left(session.room_seat, session.conn, [&left] { left = true; });
  auto race = on_strand(std::move(sending) || std::move(watching));
  auto ended = co_await std::move(race);
  if (ended.index() == 1) co_return fail(ErrorKind::Cancelled, "transfer cancelled");
  co_return std::move(std::get<0>(ended));
}

class Ladder {
 public:
  explicit Ladder(SendLadderArgs a) : args(std::move(a)) {
    SendLadderSeams& s = args.seams;
    if (!s.sleep) s.sleep = timer_sleep;
    if (!s.now) s.now = [] { return Clock::now(); };
    if (!s.check_paths) s.check_paths = check_send_paths;
    // A step of the job's own always has someone to ask, so its "no" is the user's.
    confirm_asks = static_cast<bool>(s.confirm);
    if (!s.confirm) s.confirm = sas_step(args.security, {});
    if (!args.abort) args.abort = std::make_shared<TransferAbort>();
    if (!s.send) {
      s.send = [abort = args.abort, notice = args.notice, hashed = args.hash_progress, seeds = args.web_seeds](
                   std::vector<std::filesystem::path> paths, EstablishedSession session,
                   std::shared_ptr<ProgressMeter> progress, CompressionChoice compression) {
        SendPathsOptions options;
        options.abort = abort;
        options.notice = notice;
        options.hashing.write_progress = hashed;
        options.web_seeds = seeds;
        return send_paths(std::move(paths), std::move(session), std::move(progress), compression, std::move(options));
      };
    }
    effective = args.policy;
    hold = args.room_hold.value_or(std::chrono::seconds(60));
  }

  asio::awaitable<Result<void>> run() {
    if (args.files.empty())
      co_return std::unexpected(Error(ErrorKind::Invalid, WireErrorKind::Empty, "no files to send"));
    // A path that cannot be sent fails now, not after a receiver joined and waited for it.
    if (auto checked = args.seams.check_paths(args.files); !checked) co_return std::unexpected(checked.error());
    set_pace_rate(*args.progress, args.send_rate_cap);
    if (!args.seams.usage) {
      auto executor = co_await asio::this_coro::executor;
      args.seams.usage = [executor, url = args.signal_url](std::string label, std::shared_ptr<ProgressMeter> meter,
                                                          std::vector<RungOutcome> rungs) {
        return pending_usage_report(
            spawn_usage_report(executor, url, Role::Sender, std::move(label), std::move(meter), std::move(rungs)));
      };
    }

    for (;;) {
      ++attempt;
      emit(LadderAttempt{attempt});
      ConnectRequest request;
      request.room_code = args.room_code;
      request.pinned_fingerprint = pinned;
      request.preferred_route = std::exchange(last_route, std::nullopt);
      request.room_hold = hold;
      request.security = args.security;
      const std::optional<PreviousRoute> preferred = request.preferred_route;
      auto connect_op = args.establish(std::move(request));
      auto connected = co_await std::move(connect_op);
      if (!connected) {
        Error error = std::move(connected.error());
        if (!co_await may_retry(error)) co_return std::unexpected(std::move(error));
        continue;
      }
      hub_reached = true;
      EstablishedSession session = std::move(*connected);
      on_connected(session);

      const bool reconnected = pinned.has_value();
      LadderConnected event;
      event.sas = session.sas;
      event.quic_conn = session.conn ? session.conn->quic_connection() : nullptr;
      event.relayed = session.relayed;
      event.reconnected = reconnected;
      event.transport = transport_byte(session.transport);
      event.ipv6 = session.ipv6 == PathIpv6::Yes;
      emit(event);

      if (!reconnected) {
        SasPrompt prompt;
        prompt.sas = session.sas;
        prompt.peer_fingerprint = session.peer_fingerprint;
        prompt.room_code = args.room_code;
        prompt.identity_binding = session.identity;
        prompt.role = SAS_ROLE_SENDER;
        prompt.relayed = session.relayed ? 1 : 0;
        prompt.peer_require_verify = session.peer_require_verify ? 1 : 0;
        prompt.transport_kind = transport_byte(session.transport);
        // An interrupt while the code is asked closes this connection, so the receiver stops at
        // once instead of waiting for a connection that went quiet to time out.
        const TransferAbort::Scope asking(args.abort, AbortTarget{session.conn, {}});
        auto confirm_op = confirm_while_open(args.seams.confirm(std::move(prompt)), session.conn.get());
        auto confirmed = co_await std::move(confirm_op);
        // A prompt still reads the terminal, so a new connection would ask a second time: not retried.
        if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
        if (!*confirmed) {
          if (session.conn) session.conn->close(0, reason("SAS not confirmed"));
          co_return std::unexpected(
              Error(ErrorKind::Invalid, WireErrorKind::SasRejected,
                    sas_abort_message(SAS_ROLE_SENDER, confirm_asks)));
        }
      }
      pinned = session.peer_fingerprint;
      const PreviousRoute route{session.transport, session.relayed};
      if (!preferred || *preferred != route) last_route = route;

      clear_progress(*args.progress);
      PendingUsageReport usage = args.seams.usage(route_label(session), args.progress, session.rungs);
      bool receiver_left = false;
      auto send_op = send_watching_seat(args.seams.send(args.files, session, args.progress, args.compression), session,
                                        receiver_left);
      auto sent = co_await std::move(send_op);
      if (!sent && receiver_left)
        sent = std::unexpected(Error(ErrorKind::Closed, WireErrorKind::PeerGone,
                                     fmt::format("{} ({})", RECEIVER_LEFT_TEXT, sent.error().message)));
      if (sent) {
        auto flush_op = flush_usage_report(std::move(usage));
        co_await std::move(flush_op);
        co_return Result<void>{};
      }
      if (session.conn) session.conn->close(0, reason("transfer failed"));
      auto naming = with_hub_loss(std::move(sent.error()), session.relayed, session.room_seat);
      Error error = co_await std::move(naming);
      // The room is free for the next attempt, ours or the peer's, while we wait.
      session.room_seat.reset();
      // Dropped unflushed: the reporter learns the transfer did not complete here.
      usage = PendingUsageReport{};
      if (!co_await may_retry(error)) co_return std::unexpected(std::move(error));
    }
  }

 private:
  void emit(const ReconnectEvent& event) {
    if (args.on_event) args.on_event(event);
  }

  void on_connected(const EstablishedSession& session) {
    outage_start.reset();
    std::optional<std::chrono::nanoseconds> limit = hold;
    effective = effective_reconnect_policy(args.policy, session.peer_mobile, limit);
    if (limit) hold = *limit;
  }

  // Waits the back-off and gives true to go on, or false to give up with `error`.
  asio::awaitable<bool> may_retry(const Error& error) {
    const Clock::time_point now = args.seams.now();
    if (!outage_start) outage_start = now;
    if (args.abort->interrupted()) co_return false;
    const bool worth = worth_retrying(error, hub_reached);
    hub_reached = hub_reached || reached_the_hub(error);
    if (!worth) co_return false;
    if (effective.max_attempts - 1u < attempt) co_return false;
    if (effective.total_budget.count() != 0 && now - *outage_start >= effective.total_budget) co_return false;
    const std::chrono::milliseconds delay = backoff_delay(effective, attempt, args.seams.random);
    emit(LadderRetrying{delay, error.message, attempt, nobody_joined(error)});
    co_await args.seams.sleep(delay);
    co_return !args.abort->interrupted();
  }

  SendLadderArgs args;
  bool confirm_asks = false;
  ReconnectPolicy effective;
  std::chrono::nanoseconds hold{0};
  std::uint32_t attempt = 0;
  bool hub_reached = false;  // some attempt of this send got past the hub's connect
  std::optional<Clock::time_point> outage_start;
  std::optional<std::string> pinned;
  std::optional<PreviousRoute> last_route;
};

}  // namespace

asio::awaitable<Result<void>> reconnect_ladder(SendLadderArgs args) {
  auto ladder = std::make_shared<Ladder>(std::move(args));
  co_return co_await ladder->run();
}

}  // namespace quarn
