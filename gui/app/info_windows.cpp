/*
 * Draws the frame loop's small windows: the peer speed test, the account and usage card, and two
 * that are passed on to their own drawing code. Each is called with the application record and
 * returns at once, or hands on, according to state kept there. The speed test's opener sets that
 * state up, each frame's draw moves it from running to finished by reading the progress meter, and
 * closing clears it for the next opening.
 */
#include "gui/app/info_windows.hpp"

#include <chrono>

#include "core/clock.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/connection_window.hpp"
#include "gui/pages/firewall_views.hpp"
#include "gui/pages/speedtest/peer_speedtest.hpp"
#include "gui/pages/usage_card.hpp"
#include "gui/security/modal_frame.hpp"
#include "gui/transfer/peer_info.hpp"
#include "transport/quic_connection.hpp"

namespace quarn::gui {

using namespace std::chrono_literals;

namespace {

constexpr auto NO_START_AFTER = 6s;
constexpr auto WINDOW_REPAINT = 100ms;

// Only A to Z change, whatever the locale; other bytes, UTF-8 sequences included, pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The page the transfer was started from wins over the page on view, so browsing elsewhere does
// not change the side: with transfer_page PAGE_SEND and page PAGE_CLOUD this is still true.
bool sender_side(const GuiApp& app) {
  const std::uint8_t side = app.transfer_page != PAGE_NONE ? app.transfer_page : app.page;
  return side == PAGE_SEND;
}

}  // namespace

// Not a plain read: it records that a run was seen and moves the window to Finished, so it has to
// be called each frame while the window shows. With no window or no meter it returns the defaults.
SpeedtestWindowValues speedtest_window_values(GuiApp& app, Instant now) {
  SpeedtestWindowValues out;
  if (!app.speedtest_window || !app.progress) return out;
  const ProgressMeter& meter = *app.progress;
  out.running = meter.speedtest_running.load();
  if (out.running) {
    app.speedtest_seen_running = true;
    out.value = *app.speedtest_window == SpeedtestWindow::Running ? app.rate_meter.rate_ewma : app.speedtest_result;
  } else if (*app.speedtest_window == SpeedtestWindow::Finished) {
    out.value = app.speedtest_result;
  } else {
    const std::int64_t counter = meter.speedtest_bps.load();
    // A result counts only after a run was seen here and the counter has left its opening value,
    // so an earlier test's figure is not shown as new. With baseline 0 and counter 12500000 after
    // a run, the window finishes at 12500000.
    if (app.speedtest_seen_running && counter != app.speedtest_baseline) {
      app.speedtest_window = SpeedtestWindow::Finished;
      app.speedtest_result = static_cast<double>(counter);
      out.value = app.speedtest_result;
    }
  }
  // Strictly more than 6 s: at exactly 6 s it is still false. A run that starts late sets the seen
  // flag above, which turns this off again.
  out.no_start = *app.speedtest_window == SpeedtestWindow::Running && !app.speedtest_seen_running &&
                 app.speedtest_opened_at && now - *app.speedtest_opened_at > NO_START_AFTER;
  return out;
}

void open_speedtest_window(GuiApp& app) {
  if (!app.progress) return;
  start_peer_info(app);
  app.speedtest_window = SpeedtestWindow::Running;
  app.speedtest_opened_at = app_clock().mono_now();
  // The baseline has to be read before the new run publishes its result, or that result would look
  // like the old one.
  app.speedtest_baseline = app.progress->speedtest_bps.load();
  app.speedtest_result = 0;
  app.speedtest_seen_running = false;
  app.speedtest_label = app.peer_test_info && app.peer_test_info->peer_address ? *app.peer_test_info->peer_address : "";
}

// A limit in bytes from the hub wins over the plan's name, and 0 there means no limit. An unknown
// or empty plan gives none rather than a guess.
std::optional<std::string> account_limit_text(std::optional<std::uint64_t> hub_max_bytes, std::string_view plan) {
  if (hub_max_bytes) {
    if (*hub_max_bytes == 0) return translate_or("plan.unlimited", "unlimited");
    // Clamped before the cast, since a value above INT64_MAX would turn negative.
    return format_bytes(static_cast<std::int64_t>(std::min<std::uint64_t>(*hub_max_bytes, INT64_MAX)));
  }
  const std::string tier = ascii_lower(plan);
  if (tier == "free") return "500 MB";
  if (tier == "basic" || tier == "premium" || tier == "max") return "unlimited";
  return std::nullopt;
}

void speedtest_window(GuiApp& app, Frame&) {
  if (!app.speedtest_window) return;
  const SpeedtestWindowValues v = speedtest_window_values(app, app_clock().mono_now());
  std::optional<std::uint32_t> rtt;
  app.transfer.with([&](const SessionStatus& s) {
    if (s.connection) rtt = peer_rtt_ms(s.connection->path_stats().smoothed_rtt_ns);
  });
  PeerPanelInput in;
  in.rate = v.value;
  in.finished = *app.speedtest_window == SpeedtestWindow::Finished;
  in.data_flowing = v.running;
  in.peer_too_old = v.no_start;
  in.started_here = sender_side(app);
  in.rtt_ms = rtt;
  if (app.peer_test_info) {
    in.own.name = app.peer_test_info->public_ip.copy();
    in.own.address = app.peer_test_info->location.copy();
    in.peer.address = app.peer_test_info->peer_location.copy();
  }
  if (!app.speedtest_label.empty()) in.peer.name = app.speedtest_label;
  bool close_requested = false;
  const ModalLook look{"speedtest", translate_or("speedtest.title", "Speed test"), 170, true};
  const ModalOutcome out =
      modal_frame(app, look, [&] { draw_peer_speedtest_panel(app.items, in, close_requested, &app.repaint); });
  // Only a run still in flight gets the cancel request, and the window's state is cleared without
  // waiting for it to end.
  if (out.escapes > 0 || out.closed || close_requested) {
    // A run still going is asked to stop; it ends by itself.
    if (*app.speedtest_window == SpeedtestWindow::Running && app.progress && app.progress->speedtest_running.load())
      app.progress->speedtest_cancel.store(true);
    app.speedtest_window.reset();
    app.speedtest_opened_at.reset();
    app.speedtest_seen_running = false;
    app.speedtest_label.clear();
    app.speedtest_result = 0;
    return;
  }
  // Keeps frames coming without user input; the live rate and the 6 s check move only when a frame
  // is drawn.
  app.repaint.request_after(WINDOW_REPAINT);
}

void account_window(GuiApp& app, Frame& frame) {
  if (!app.account_window_open) return;
  const auto who = app.sign_in.with([](const SignInState& s) {
    return std::pair{s.account_id ? std::optional(s.name) : std::nullopt, s.plan};
  });
  UsageCardInput in;
  in.display_name = who.first;
  if (app.cloud.status) in.status = *app.cloud.status;
  // The sign-in's plan only fills a gap: a plan named by the cloud status stays.
  if (in.status.plan.empty()) in.status.plan = who.second;
  in.share_links = static_cast<std::uint32_t>(app.cloud.shares.size());
  in.limit_text = account_limit_text(std::nullopt, who.second);
  bool open = true;
  const ModalLook look{"account", translate_or("cloud.account_title", "Account & usage"), 170, true};
  const ModalOutcome out = modal_frame(app, look, [&] { draw_usage_card(app, frame, in, open); });
  if (out.escapes > 0 || out.closed || !open) app.account_window_open = false;
}

void firewall_window(GuiApp& app, Frame&) { draw_firewall_window(app); }
void connection_window(GuiApp& app, Frame&) { draw_connection_window(app); }

}  // namespace quarn::gui
