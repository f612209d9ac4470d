#pragma once
// The settings page's Branding section for a signed-in account: the load once per visit, the
// status row until a record has come, the locked card for a plan without branding, and otherwise
// the name card, the logo card and the header preview, with the message line below.

#include <functional>
#include <string>

#include "gui/app/gui_app.hpp"
#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

inline constexpr std::size_t BRAND_NAME_MAX = 60;

// Save name is offered when the trimmed draft differs from the trimmed stored name.
bool brand_name_changed(std::string_view draft, std::string_view stored);
// The Unicode scalar values of `text` (bytes that are not UTF-8 count one each).
std::size_t scalar_count(std::string_view text);

// The plan's lock: title, body and the pricing link.
void branding_locked_notice(ItemTable& items);
// The caption and the framed box the header preview is drawn in.
void brand_preview_box(ItemTable& items, const std::function<void()>& preview);

}  // namespace quarn::gui
