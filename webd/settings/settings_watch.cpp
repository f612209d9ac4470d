#include "webd/settings/settings_watch.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/ledger/ledger.hpp"
#include "agent/report/usage.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "core/shared_json_file.hpp"
#include "core/userdirs.hpp"
#include "webd/events/event_stream.hpp"

namespace quarn::webd {

namespace asio = boost::asio;

namespace {

// The stamp of the active account's settings file (the account may change while the daemon runs).
std::optional<FileStamp> settings_stamp() {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  return file_stamp(*dir / SETTINGS_FILE_NAME);
}

}  // namespace

void apply_live_settings(const AppSettings& s) {
  if (s.share_usage) set_usage_sharing(*s.share_usage);
  if (s.share_diagnostics) set_diagnostics_sharing(*s.share_diagnostics);
  // Off also drops the rows held in memory.
  set_ledger_enabled(s.diagnostics_enabled.value_or(true));
}

void announce_file_notices(const AppState& state) {
  // Held weakly: the listener is the process's and outlives the daemon's records at exit.
  set_damaged_file_notice_listener([sessions = std::weak_ptr<SessionsState>(state.sessions)] {
    auto held = sessions.lock();
    if (!held) return;
    AppState to_pages;  // the broadcast needs only the pages' channel
    to_pages.sessions = std::move(held);
    (void)broadcast_event(to_pages, WsEvent(progress_event("file-notices", "", "notices")));
  });
}

asio::awaitable<void> run_settings_watch() {
  auto executor = co_await asio::this_coro::executor;
  // Start-up applied the file as it stood then.
  std::optional<FileStamp> seen = settings_stamp();
  for (;;) {
    asio::steady_timer timer(executor, std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::optional<FileStamp> now = settings_stamp();
    if (now == seen) continue;
    seen = now;
    auto read = []() -> Result<AppSettings> { return load_settings(); };
    auto op = spawn_blocking(std::move(read));
    auto settings = co_await std::move(op);
    if (settings) apply_live_settings(*settings);
  }
}

}  // namespace quarn::webd
