#include "cli/commands/receive.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/command_line/cli_receive.hpp"
#include "agent/command_line/selection_totals.hpp"
#include "agent/command_line/transfer_abort.hpp"
#include "agent/ledger/ledger_route.hpp"
#include "agent/report/usage.hpp"
#include "agent/sink/sink.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/printer.hpp"
#include "cli/shell/sas_prompt_slots.hpp"
#include "cli/tag/tag_services.hpp"
#include "core/display_text.hpp"
#include "core/proto.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "nat/room.hpp"
#include "nat/route.hpp"

namespace quarn::cli {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_seams_mutex;
ReceiveSeams g_seams;

ByteView reason(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

asio::awaitable<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

ReceiveSeams filled_receive_seams(ReceiveSeams s) {
  ReceiveSeams global;
  {
    std::lock_guard lock(g_seams_mutex);
    global = g_seams;
  }
  if (!s.establish) s.establish = std::move(global.establish);
  if (!s.make_loop) s.make_loop = std::move(global.make_loop);
  if (!s.confirm) s.confirm = std::move(global.confirm);
  if (!s.sleep) s.sleep = std::move(global.sleep);
  if (!s.now) s.now = std::move(global.now);
  if (!s.random) s.random = std::move(global.random);
  if (!s.usage) s.usage = std::move(global.usage);
  if (!s.flush_usage) s.flush_usage = std::move(global.flush_usage);
  if (!s.report) s.report = std::move(global.report);
  if (!s.printer) s.printer = std::move(global.printer);

  if (!s.establish) s.establish = [](EstablishRequest r) { return establish_session(std::move(r)); };
  if (!s.make_loop) s.make_loop = cli_receive_loop_for;
  if (!s.confirm) s.confirm = confirm_sas;
  if (!s.sleep) s.sleep = timer_sleep;
  if (!s.now) s.now = [] { return Clock::now(); };
  if (!s.flush_usage) s.flush_usage = flush_usage_report;
  if (!s.report) s.report = report_connection_status;
  if (!s.printer) {
    s.printer = [](asio::any_io_executor executor, std::shared_ptr<const ProgressMeter> meter,
                   std::string label) -> std::function<void()> {
      auto handle = std::make_shared<std::optional<PrinterHandle>>(
          spawn_progress_printer(executor, std::move(meter), std::move(label), Role::Receiver));
      return [handle] { stop_progress_printer(*handle); };
    };
  }
  return s;
}

namespace {

RouteTransport status_transport(quarn::RouteTransport t) {
  return t == quarn::RouteTransport::Https ? RouteTransport::Https : RouteTransport::Quic;
}

SasPrompt sas_prompt_of(const EstablishedSession& session, const std::string& room_code) {
  SasPrompt p;
  p.sas = session.sas;
  p.peer_fingerprint = session.peer_fingerprint;
  p.room_code = room_code;
  p.identity_binding = session.identity;
  p.role = SAS_ROLE_RECEIVER;
  p.relayed = session.relayed ? 1 : 0;
  p.peer_require_verify = session.peer_require_verify ? 1 : 0;
  p.transport_kind = session.transport == quarn::RouteTransport::Https ? 2 : 1;
  return p;
}

void close_session(const EstablishedSession& session, std::string_view why) {
  if (session.conn) session.conn->close(0, reason(why));
}

// Whether the established session can be resumed after a loss: the peer announced itself as a
// client that comes back (a mobile peer), so a loss is worth a long patient wait.
bool resumable(const EstablishedSession& session) { return session.peer_mobile; }

class Driver {
 public:
  Driver(ReceiveRequest r, ReceiveSeams s) : req_(std::move(r)), seams_(filled_receive_seams(std::move(s))) {
    policy_ = req_.policy;
    wait_ = req_.options.signal_timeout;
  }

  asio::awaitable<Result<ReceiveOutcome>> run() {
    if (!seams_.usage) {
      auto executor = co_await asio::this_coro::executor;
      seams_.usage = [executor](std::string url, std::string label, std::shared_ptr<ProgressMeter> meter,
                                std::vector<RungOutcome> rungs) {
        return pending_usage_report(spawn_usage_report(executor, std::move(url), Role::Receiver, std::move(label),
                                                       std::move(meter), std::move(rungs)));
      };
    }
    ReceiveLoop loop = seams_.make_loop(req_.target);

    for (;;) {
      ++attempt_;
      seams_.report(conn_status::Connecting{attempt_});

      EstablishRequest request;
      request.options = req_.options;
      request.options.signal_timeout = wait_.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(DEFAULT_PEER_WAIT));
      request.signal_url = req_.signal_url;
      request.room_code = req_.room_code;
      request.identity = req_.identity;
      request.role = Role::Receiver;
      request.previous = previous_;
      request.pinned_fingerprint = fingerprint_;
      auto establishing = seams_.establish(std::move(request));
      auto established = co_await std::move(establishing);
      if (!established) {
        Error error = std::move(established.error());
        if (!co_await may_retry(error)) co_return std::unexpected(std::move(error));
        continue;
      }
      hub_reached_ = true;
      EstablishedSession session = std::move(*established);
      if (fingerprint_ && session.peer_fingerprint != *fingerprint_) {
        // The set-up checks this itself; a session that slipped through still never carries data.
        close_session(session, "peer fingerprint changed");
        co_return fail(ErrorKind::Auth, fingerprint_changed_text(*fingerprint_, session.peer_fingerprint));
      }

      outage_start_.reset();
      if (resumable(session)) apply_resumable();
      const bool reconnected = fingerprint_.has_value();
      if (!fingerprint_) fingerprint_ = session.peer_fingerprint;
      previous_ = PreviousRoute{session.transport, session.relayed};

      conn_status::Connected connected;
      connected.transport = status_transport(session.transport);
      connected.relayed = session.relayed;
      connected.reconnected = reconnected;
      connected.ipv6 = session.ipv6 == PathIpv6::Yes;
      connected.sas = session.sas;
      seams_.report(connected);

      SasPrompt prompt = sas_prompt_of(session, req_.room_code);
      auto confirming = confirm_while_open(seams_.confirm(std::move(prompt)), session.conn.get());
      auto confirmed = co_await std::move(confirming);
      // A prompt still reads the terminal, so a new connection would ask a second time: not retried.
      if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
      if (!*confirmed) {
        close_session(session, "SAS not confirmed");
        co_return fail(ErrorKind::Invalid, sas_abort_message(SAS_ROLE_RECEIVER));
      }

      const std::string label = route_label(session);
      clear_progress(*req_.progress);
      // LAN mode has no hub: nothing may reach the signalling address, not even the usage report.
      const std::string hub = req_.options.lan ? std::string() : req_.signal_url;
      PendingUsageReport usage = seams_.usage(hub, label, req_.progress, session.rungs);

      std::shared_ptr<const DataConn> conn = session.conn;
      std::shared_ptr<const SignalClient> seat = session.room_seat;
      const bool relayed = session.relayed;
      auto receiving = loop(std::move(session), req_.progress);
      ReceiveLoopResult received = co_await std::move(receiving);
      if (received) co_return ReceiveOutcome{std::move(*received), std::move(usage)};

      if (conn) conn->close(0, reason("transfer failed"));
      // Dropped unflushed: the reporter learns the transfer did not complete on this connection.
      usage = PendingUsageReport{};
      Error error = with_hub_loss(std::move(received.error()), relayed, seat);
      seat.reset();  // the room is free for the next attempt
      if (!co_await may_retry(error)) co_return std::unexpected(std::move(error));
    }
  }

 private:
  void apply_resumable() {
    if (policy_ == receive_default_policy()) policy_ = receive_resumable_policy();
    if (policy_.total_budget.count() != 0) {
      const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(policy_.total_budget);
      if (!wait_ || *wait_ < budget) wait_ = budget;
    }
  }

  // Waits the back-off and gives true to try again, or false to end with `error`.
  asio::awaitable<bool> may_retry(const Error& error) {
    const Clock::time_point now = seams_.now();
    if (!outage_start_) outage_start_ = now;
    if (transfer_interrupted()) co_return false;
    const bool worth = worth_retrying(error, hub_reached_);
    hub_reached_ = hub_reached_ || reached_the_hub(error);
    if (!worth) co_return false;
    if (policy_.max_attempts != 0 && attempt_ >= policy_.max_attempts) co_return false;
    if (policy_.total_budget.count() != 0 && now - *outage_start_ >= policy_.total_budget) co_return false;
    const std::chrono::milliseconds delay = backoff_delay(policy_, attempt_, seams_.random);
    conn_status::Lost lost{attempt_, error.message, static_cast<double>(delay.count()) / 1000.0, fingerprint_.has_value()};
    if (nobody_joined(error)) lost.waited_at.emplace(req_.room_code, req_.signal_url);
    seams_.report(std::move(lost));
    co_await seams_.sleep(delay);
    co_return true;
  }

  ReceiveRequest req_;
  ReceiveSeams seams_;
  ReconnectPolicy policy_;
  std::optional<std::chrono::milliseconds> wait_;
  std::uint32_t attempt_ = 0;
  bool hub_reached_ = false;  // some attempt of this run got past the hub's connect
  std::optional<Clock::time_point> outage_start_;
  std::optional<std::string> fingerprint_;
  std::optional<PreviousRoute> previous_;
};

}  // namespace

ReconnectPolicy receive_default_policy() { return standard_reconnect_policy(); }

ReconnectPolicy receive_resumable_policy() {
  return ReconnectPolicy{std::chrono::seconds(1), std::chrono::seconds(20), std::chrono::seconds(900), 0};
}

SelectMode recv_selection(const Recv& args) {
  if (args.pick) return SelectPick{};
  if (!args.files.empty()) {
    SelectListed listed;
    for (std::size_t i : args.files) {
      // An index beyond 32 bits names no catalog entry; the loop drops it like any other stray index.
      listed.indices.push_back(i > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                            : static_cast<std::uint32_t>(i));
    }
    return listed;
  }
  return SelectAll{};
}

Result<std::filesystem::path> recv_destination(const Recv& args, const std::optional<AppSettings>& settings) {
  if (args.out) return std::filesystem::path(*args.out);
  // The download folder the GUI and `quarn config set out_dir` chose; blanks alone choose nothing.
  if (settings && settings->out_dir && !trim_white_space(*settings->out_dir).empty())
    return std::filesystem::path(*settings->out_dir);
  std::string dir = default_download_dir();
  // Never fall back to the working folder: received names must land where the user expects.
  if (dir.empty())
    return fail(ErrorKind::NotFound, "no download folder (neither USERPROFILE nor HOME is set) — pass --out");
  return std::filesystem::path(std::move(dir));
}

std::optional<std::string> listed_out_of_range(const SelectMode& selection, std::size_t offered) {
  const auto* listed = std::get_if<SelectListed>(&selection);
  if (!listed) return std::nullopt;
  for (std::uint32_t i : listed->indices) {
    if (i < offered) continue;
    if (offered == 0) return fmt::format("no file selected: --files {} is out of range; the sender offers no file", i);
    return fmt::format("no file selected: --files {} is out of range; the sender offers {} file(s), indices 0 to {}", i,
                       offered, offered - 1);
  }
  return std::nullopt;
}

namespace {

// `--files` naming an index the catalog does not have is the user's mistake: the receive ends with
// a usage error, and the sender learns that nothing was selected.
std::function<std::optional<std::string>(const std::vector<FileManifest>&)> listed_selection_check(SelectMode selection) {
  if (!std::holds_alternative<SelectListed>(selection)) return {};
  return [selection = std::move(selection)](const std::vector<FileManifest>& files) {
    std::optional<std::string> refused = listed_out_of_range(selection, files.size());
    if (refused) mark_usage_failure();
    return refused;
  };
}

}  // namespace

ReceiveLoop cli_receive_loop_for(const ReceiveTarget& target) {
  auto saved = std::make_shared<SavedSelection>();
  auto finished = std::make_shared<FinishedFiles>();
  std::shared_ptr<FileSink> sink = std::make_shared<FolderSink>(target.destination);
  SelectStep select =
      target.every_file ? all_files_select_step(saved, finished) : files_select_step(saved, target.selection, finished);
  return [sink, finished, select, web_seed = target.web_seed, selection = target.selection](
             EstablishedSession session, std::shared_ptr<ProgressMeter> progress) -> asio::awaitable<ReceiveLoopResult> {
    CliReceiveSession s;
    s.route = ledger_route(session);
    s.conn = std::move(session.conn);
    s.sas = std::move(session.sas);
    s.peer_fingerprint = std::move(session.peer_fingerprint);
    s.transport = session.transport == quarn::RouteTransport::Https ? 2 : 1;
    CliReceiveOptions options;
    options.web_seed_override = web_seed;
    options.check_selection = listed_selection_check(selection);
    auto receiving = cli_receive_loop(std::move(s), sink, select, finished, std::move(progress), std::move(options));
    co_return co_await std::move(receiving);
  };
}

void set_receive_seams(ReceiveSeams seams) {
  std::lock_guard lock(g_seams_mutex);
  g_seams = std::move(seams);
}

asio::awaitable<Result<ReceiveOutcome>> receive_with_reconnect(ReceiveRequest request, ReceiveSeams seams) {
  auto driver = std::make_shared<Driver>(std::move(request), std::move(seams));
  co_return co_await driver->run();
}

}  // namespace quarn::cli
