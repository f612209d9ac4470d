#pragma once
// What the application record holds for the signed-in account and its settings file: the state
// built once before the first frame, and the same per-account parts built again when the account
// changes.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

// Fills a fresh record: the stored sign-in, the room code, the Downloads folder, the interfaces,
// the settings (applied, and their text kept as written), the start page, the hub's token
// provider, the update check when asked for and the plan refresh on the runtime.
void construct_app_state(GuiApp& app);

// The start page a QUARN_GUI_PAGE value asks for (trimmed, ASCII case ignored); an unknown value
// changes nothing.
void apply_start_page(GuiApp& app, std::string_view value);

// The user name, with the e-mail in angle brackets when there is one that differs from it.
std::string display_name(const std::string& username, const std::optional<std::string>& email);

// Rebuilds the per-account parts of the record for `account` (none: signed out); a running
// transfer, the window's navigation and the room code stay. Writes nothing back.
void reset_account_state(GuiApp& app, std::optional<std::string> account);

// The frame's check: the active account is not the one the state was built for, or its profile
// key has been cached since.
bool account_changed(const GuiApp& app);

// Refreshes the access token, then copies the stored sign-in's plan into the cell; a failed
// refresh changes nothing.
boost::asio::awaitable<void> refresh_account_plan(Shared<SignInState> sign_in);

}  // namespace quarn::gui
