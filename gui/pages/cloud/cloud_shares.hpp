#pragma once
// The cloud page's share links: the checks of the create and edit forms, the requests they make,
// the texts of the shares table and of the mail link, the tasks against the hub and the share
// actions; then the drawing of the shares view and of the two share dialogs' bodies.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/shares.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/state/cloud_tab.hpp"
#include "gui/widgets/kit_items.hpp"
#include "gui/widgets/bodies/cloud_bodies.hpp"

namespace quarn::gui {

// The longest package name and message a link takes, in characters of the trimmed text.
inline constexpr std::size_t SHARE_NAME_MAX = 100;
inline constexpr std::size_t SHARE_MESSAGE_MAX = 255;

// Shares table geometry, in points (the columns' widths are the header row's).
inline constexpr float SHARE_ROW_HEIGHT = 28;
inline constexpr float SHARE_ROW_MARGIN_X = 4;
inline constexpr float SHARE_ROW_MARGIN_Y = 5;
// The narrowest the first column becomes on a panel too narrow for its usual 180.
inline constexpr float SHARES_FIRST_COLUMN_NARROWEST = 120;

// One expiry choice of a form: its text and the seconds it sends (none: no expiry, or unchanged).
struct SharePreset {
  std::string_view key;
  std::string_view english;
  std::optional<std::uint64_t> secs;
};
// The create form's five, "never" first; the default is "in 7 days".
inline constexpr std::array<SharePreset, 5> SHARE_CREATE_PRESETS{{
    {"cloud.expiry_never", "never", std::nullopt},
    {"cloud.expiry_1h", "in 1 hour", 3600},
    {"cloud.expiry_24h", "in 24 hours", 86400},
    {"cloud.expiry_7d", "in 7 days", 604800},
    {"cloud.expiry_30d", "in 30 days", 2592000},
}};
// The edit form's six, "(keep current)" first; "never" sends 0, which removes the expiry.
inline constexpr std::array<SharePreset, 6> SHARE_EDIT_PRESETS{{
    {"cloud.keep_current", "(keep current)", std::nullopt},
    {"cloud.expiry_never", "never", 0},
    {"cloud.expiry_1h", "in 1 hour", 3600},
    {"cloud.expiry_24h", "in 24 hours", 86400},
    {"cloud.expiry_7d", "in 7 days", 604800},
    {"cloud.expiry_30d", "in 30 days", 2592000},
}};
inline constexpr std::uint32_t SHARE_CREATE_DEFAULT_EXPIRY = 3;

// --- Checks ---

// A download limit as the forms read it: surrounding white space and one leading "+" allowed,
// then decimal digits that fit 64 bits. Blank gives no limit.
// The create form's: 0 is refused with the create form's message.
TextResult<std::optional<std::uint64_t>> share_limit_error(std::string_view text);
// The edit form's: 0 is taken (unlimited); a refusal carries the edit form's help text.
TextResult<std::optional<std::uint64_t>> share_limit_help(std::string_view text);
// The name's, else the message's, length message; none when both fit. Both trimmed first.
std::optional<std::string> check_share_texts(std::string_view name, std::string_view message);

// --- Requests ---

// What the create form sends: trimmed name and message (null when empty), the password exactly as
// typed (null when empty or white space only), the preset's seconds, the limit. Fails with the
// form's message when a check refuses; needs an open create dialog.
TextResult<quarn::cloud::ShareCreate> share_create_request(const CloudTab& tab);
// What the edit form sends: only what changed against the edited link. Needs an open edit dialog.
TextResult<quarn::cloud::ShareUpdate> share_update_request(const CloudTab& tab);

// --- Texts ---

// "never", "expired" at or past `now`, else "expires in 6d" (whole units, rounded down).
std::string share_expiry_text(std::optional<std::int64_t> expires_at, std::int64_t now);
// "{n} download(s)", or "{n} / {max} downloads" with a limit.
std::string share_downloads_text(const records::ShareInfo& share);
// The padlock and "Password", or "Anyone with link".
std::string share_access_text(bool has_password);
// The link's name when it is not blank, else its path's last component.
std::string share_headline(const records::ShareInfo& share);
// The shares table's first column for `available` points: the rest after the others; at least 180
// where that still fits the panel, else down to SHARES_FIRST_COLUMN_NARROWEST.
float shares_first_column(float available);
// The indices the list draws, in list order: revoked links only while `show_revoked` is on.
std::vector<std::size_t> shown_shares(std::span<const records::ShareInfo> shares, bool show_revoked);
// RFC 3986 percent-encoding: every byte but letters, digits and "-._~" as "%XX".
std::string mail_encode(std::string_view text);
// "mailto:?subject=…&body=…" for a created link: the form's trimmed name, else the item's name.
std::string share_mail_link(std::string_view url, std::string_view form_name, std::string_view form_message,
                            std::string_view item_name);

// --- Opening the dialogs ---

// The create dialog for a listed row with its defaults; nothing for a row that is gone.
void open_share_dialog(CloudTab& tab, std::size_t row);
// The edit dialog filled from the first listed link with `token`; nothing when none is listed.
void open_edit_share(CloudTab& tab, const std::string& token);

// --- Tasks, each answering with one message ---

// The revoke of `token` (`op_busy` set); a success is followed by one list request.
void start_revoke_share(CloudTab& tab, GuiApp& app, std::string token);
// The create request of the open dialog (`share_busy` set).
void start_create_share(CloudTab& tab, GuiApp& app, quarn::cloud::ShareCreate create);
// The edit request of the open dialog (`edit_busy` set).
void start_update_share(CloudTab& tab, GuiApp& app, std::string token, quarn::cloud::ShareUpdate update);

// Whether QUARN_GUI_ADVANCED is present (whatever its value), read on first use and kept for the
// life of the process: the cloud page then holds its "Advanced" section open.
bool gui_advanced();

// --- Drawing, inside a frame ---

// "My shares", the spinner while the list loads, then "Show revoked" and "⟳" at the right.
void draw_shares_header(CloudTab& tab, GuiApp& app, CloudSlot& slot);
// The share's expiry text in a cell of that size (points).
void draw_share_expiry_cell(ItemTable& items, float width, float height, std::optional<std::int64_t> expires_at,
                            std::int64_t now);
// The "📋" button: the link onto the clipboard at once.
void share_copy_link_button(ItemTable& items, const records::ShareInfo& share);
// The "•••" menu's entries: Open, Copy, Edit link, Revoke; a revoked link's only Copy.
void draw_share_menu(ItemTable& items, const records::ShareInfo& share, CloudSlot& slot);
// The table: header row, then the shown links striped over the drawn rows.
void draw_shares_table(CloudTab& tab, GuiApp& app, CloudSlot& slot, std::int64_t now, float first_column);
// "No share links yet." with its hint and "Browse files".
void shares_empty_state(ItemTable& items, CloudSlot& slot);
// The created link's Copy, "✉ Email…" and Close.
void share_link_actions(CloudTab& tab, ItemTable& items, CloudSlot& slot);

}  // namespace quarn::gui
