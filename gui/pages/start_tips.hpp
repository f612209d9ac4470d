#pragma once
// The start page's two small cards, how a transfer works and how to make it fast, each with a link
// to a page of the product site.

#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

void start_how_panel(ItemTable& items);
void start_tips_panel(ItemTable& items);

}  // namespace quarn::gui
