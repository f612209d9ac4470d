#include "gui/app/update_notices.hpp"

#include <charconv>
#include <cstdint>
#include <utility>
#include <variant>

#include "gui/app/update_check.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/update/version_text.hpp"
#include "signal/limits.hpp"

namespace quarn::gui {
namespace {

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

template <class T>
std::optional<T> whole_number(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '-') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::string fill_text(std::string_view key, std::string_view name, std::string_view value) {
  const std::pair<std::string_view, std::string_view> args[] = {{name, value}};
  return fill_placeholders(translate(key), args);
}

}  // namespace

std::optional<std::string> grace_sentence(std::string_view hard_after, std::chrono::system_clock::time_point now) {
  const std::string_view t = trim_space(hard_after);
  if (t.size() < 10) return std::nullopt;
  // The eleventh byte must begin a character: no UTF-8 continuation byte.
  if (t.size() > 10 && (static_cast<unsigned char>(t[10]) & 0xC0) == 0x80) return std::nullopt;
  std::string_view date = t.substr(0, 10);
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dash = date.find('-');
    if (i < 2 && dash == std::string_view::npos) return std::nullopt;
    parts[i] = date.substr(0, dash);
    date = dash == std::string_view::npos ? std::string_view{} : date.substr(dash + 1);
  }
  const auto year = whole_number<std::int64_t>(parts[0]);
  const auto month = whole_number<std::uint32_t>(parts[1]);
  const auto day = whole_number<std::uint32_t>(parts[2]);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (since_epoch < 0) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day) - since_epoch / 86400;
  if (days <= 0) return translate("update.grace_today");
  return fill_text("update.grace_days", "n", std::to_string(days));
}

void queue_update_notices(GuiApp& app, std::chrono::system_clock::time_point now) {
  if (!app.update_notice_shown) {
    app.update_state.with([&](const UpdateState& s) {
      if (const auto* offer = std::get_if<UpdateAvailable>(&s)) {
        app.notices.push_back(fill_text("update.notice", "version", offer->version));
        app.update_notice_shown = true;
      }
    });
  }
  if (!app.required_notice_shown) {
    if (const auto refusal = upgrade_notice()) {
      const std::string min = refusal->min_app.empty() ? translate("update.required_latest") : refusal->min_app;
      app.notices.push_back(fill_text("update.required", "min", min));
      app.required_notice_shown = true;
      request_update_check(app);
    }
  }
  if (!app.advised_notice_shown && !app.required_notice_shown) {
    const auto limits = last_limits();
    if (limits && !limits->min_app.empty() && is_newer_version(limits->min_app)) {
      std::string message = limits->notice.empty() ? fill_text("update.advised", "min", limits->min_app) : limits->notice;
      if (auto grace = grace_sentence(limits->hard_after, now)) message += " " + *grace;
      app.notices.push_back(std::move(message));
      app.advised_notice_shown = true;
      request_update_check(app);
    }
  }
}

void show_update_notices(GuiApp& app, Frame& frame) {
  queue_update_notices(app);
  if (app.close_requested.copy()) frame.request_close = true;
}

}  // namespace quarn::gui
