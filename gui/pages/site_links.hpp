#pragma once
// Links from the pages to web addresses: opened in the browser only over https (http only towards
// this machine), and mail links, through one opener that tests replace.

#include <functional>
#include <string>
#include <string_view>

#include "gui/widgets/kit_items.hpp"

namespace quarn::gui {

using LinkOpener = std::function<void(const std::string& url)>;

// Replaces the opener (empty: the system browser again); gives the one it replaced.
LinkOpener set_link_opener(LinkOpener opener);

// Opens `url` when browser_link_allowed says it may; whether it was handed to the opener.
bool open_link(std::string_view url);

// Hands a "mailto:" target to the same opener (the system's mail program); whether it did.
bool open_mail_link(std::string_view target);

// A link-coloured label that shows a pointing hand on hover and opens `url` when clicked.
void link_label(ItemTable& items, std::string_view key, std::string_view text, const std::string& url);

}  // namespace quarn::gui
