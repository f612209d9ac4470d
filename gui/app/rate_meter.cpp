/*
 * Turns state kept in GuiApp between frames into what the window shows, so a step that finds
 * nothing due or changed returns early. The overloads that take a Frame supply the app clock or
 * the real download and leave the decisions to the other overload. The meter gathers samples while
 * the session is connected; the first step that sees it done or failed fixes duration and average,
 * which then stand until a connected step clears the duration.
 */
#include "gui/app/rate_meter.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "agent/report/progress.hpp"
#include "core/clock.hpp"
#include "gui/account/avatar_download.hpp"

namespace quarn::gui {
namespace {

// Yields 0 rather than a negative span when the instants are equal or reversed, so callers test
// the result before dividing by it.
double seconds_between(Instant from, Instant to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

}  // namespace

void step_rate_meter(RateMeter& m, std::uint8_t state, std::uint64_t total, std::uint64_t done, Instant now) {
  if (state == SESSION_DONE || state == SESSION_FAILED) {
    // Later frames in the same end state must not stretch the duration, so only the first one
    // records it.
    if (!m.rate_started_at || m.rate_final_secs) return;
    const double secs = seconds_between(*m.rate_started_at, now);
    m.rate_final_secs = secs;
    // Bytes already done when the meter started do not count: from 100 MB to 500 MB in 20 s gives
    // 20 MB/s, not 25.
    const double moved = done > m.rate_start_bytes ? static_cast<double>(done - m.rate_start_bytes) : 0.0;
    m.rate_average = secs > 0 ? moved / secs : 0.0;
    return;
  }
  if (state != SESSION_CONNECTED) return;
  m.rate_final_secs.reset();
  // Without a total the start is forgotten, so timing begins at the first connected step that has
  // one.
  if (total == 0) {
    m.rate_started_at.reset();
    m.rate_samples.clear();
    m.rate_ewma = 0;
    return;
  }
  if (!m.rate_started_at) {
    m.rate_started_at = now;
    m.rate_start_bytes = done;
    m.rate_samples.clear();
    m.rate_ewma = 0;
  }
  m.rate_samples.emplace_back(now, done);
  // Two samples stay even when both are old, or a long gap between frames would leave a span of 0.
  // With samples at 0, 12 and 24 s, the first goes and the speed covers 12 s.
  if (m.rate_samples.size() >= 3)
    while (m.rate_samples.size() > 2 && now - m.rate_samples.front().first > RATE_WINDOW) m.rate_samples.pop_front();
  const auto [oldest_at, oldest_bytes] = m.rate_samples.front();
  const double span = seconds_between(oldest_at, now);
  // Too short a span leaves the previous speed standing.
  if (span < RATE_MIN_SPAN_SECS) return;
  // A counter that went backwards counts as no movement. With 30 MB over 10 s the speed is 3 MB/s,
  // and an earlier average of 2 becomes 0.8 * 2 + 0.2 * 3 = 2.2.
  const double speed = done > oldest_bytes ? static_cast<double>(done - oldest_bytes) / span : 0.0;
  // Nothing moved over the whole window: the transfer stopped, and so does its speed (a weighting
  // of it alone would only ever near 0).
  m.rate_ewma = speed <= 0 ? 0.0 : m.rate_ewma <= 0 ? speed : 0.8 * m.rate_ewma + 0.2 * speed;
}

void update_rate_meter(GuiApp& app, Frame&) {
  const auto [state, fanout_bytes, counts] = app.transfer.with(
      [](const SessionStatus& s) { return std::tuple(s.state, s.fanout_bytes, s.counts); });
  std::uint64_t total = counts.total_bytes;
  std::uint64_t done = counts.done_bytes;
  // A fan-out host's receivers each have their own record: its rate is what it delivers to all.
  if (fanout_bytes) total = done = *fanout_bytes;
  step_rate_meter(app.rate_meter, state, total, done, app_clock().mono_now());
}

void refresh_interfaces(GuiApp& app, Instant now) {
  if (app.interfaces_refreshed_at && now - *app.interfaces_refreshed_at < INTERFACE_REFRESH) return;
  if (app.interface_source) app.interfaces = app.interface_source();
  app.interfaces_refreshed_at = now;
}

void refresh_interfaces(GuiApp& app, Frame&) { refresh_interfaces(app, app_clock().mono_now()); }

void reload_avatar(GuiApp& app, const std::function<void(std::string url)>& start) {
  const std::string picture = app.sign_in.with([](const SignInState& s) { return s.picture_url; });
  const std::optional<std::string> wanted = picture.empty() ? std::nullopt : std::optional(picture);
  const bool same = app.avatar_url.with([&](std::optional<std::string>& url) {
    if (url == wanted) return true;
    url = wanted;
    return false;
  });
  if (same) return;
  // Emptied before the download starts, so the old picture does not stay up meanwhile and the new
  // one is not wiped.
  app.avatar_texture.set(std::nullopt);
  if (wanted && start) start(*wanted);
}

void reload_avatar(GuiApp& app, Frame&) {
  reload_avatar(app, [&app](std::string url) {
    download_avatar(app.runtime->executor(), app.avatar_url, app.avatar_texture, app.repaint, std::move(url));
  });
}

}  // namespace quarn::gui
