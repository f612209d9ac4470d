#pragma once
// The account and usage card: who is signed in with the @tag to copy (or the entry into claiming
// one), the plan and its per-file limit, the hosted storage and this month's traffic against their
// limits with a bar each, the number of share links, and Close. It draws the cloud status it is
// given; fetching it is the caller's.

#include <cstdint>
#include <optional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "signal/records/account.hpp"

namespace quarn::gui {

struct UsageCardInput {
  std::optional<std::string> display_name;  // none while signed out
  records::CloudStatus status;
  std::uint64_t max_file_bytes = 0;  // the per-file limit; 0 is unlimited
  std::optional<std::string> limit_text;  // shown for the per-file limit instead, when given
  std::uint32_t share_links = 0;
};

inline constexpr float USAGE_CARD_WIDTH = 400;  // points, at least

// The card into the current window. `open` is cleared by Close, and by the claim entry, which
// raises the claim dialog instead.
void draw_usage_card(GuiApp& app, Frame& frame, const UsageCardInput& in, bool& open);

// What a usage bar shows: the filled fraction (at least 0.008 once anything is used, at most 1)
// and its text (the percentage, after "<label> <used> · " when there is a label).
struct UsageBar {
  float fraction = 0;
  std::string text;
};
UsageBar usage_bar(std::uint64_t used, std::uint64_t limit, const std::optional<std::string>& label);
// One progress bar as usage_bar describes it; `limit` is not 0.
void draw_usage_bar(ItemTable& items, std::uint64_t used, std::uint64_t limit, const std::optional<std::string>& label);

}  // namespace quarn::gui
