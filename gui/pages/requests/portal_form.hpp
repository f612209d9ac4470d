#pragma once
// The portal dialog's texts and what the hub is sent: the form check, gigabyte texts to bytes and
// back, the expiry choices of each mode, a form filled from a stored portal, the bodies of a
// create and of a save, and the invitation mail link. Nothing here touches the network.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cloud/files.hpp"
#include "gui/state/request_tab.hpp"

namespace quarn::gui {

inline constexpr std::size_t PORTAL_NAME_MAX = 100;
inline constexpr std::size_t PORTAL_MESSAGE_MAX = 1000;
inline constexpr std::size_t PORTAL_RECIPIENTS_MAX = 1000;

// One expiry choice: its label key and what it sends as `expiresSecs` (none: the key is left out).
struct ExpiryChoice {
  std::string_view key;
  std::optional<std::uint64_t> secs;
};
inline constexpr std::array<ExpiryChoice, 4> EXPIRY_CHOICES_NEW{{
    {"cloud.expiry_never", std::nullopt},
    {"cloud.expiry_7d", 604800},
    {"cloud.expiry_30d", 2592000},
    {"request.expiry_90d", 7776000},
}};
inline constexpr std::array<ExpiryChoice, 5> EXPIRY_CHOICES_EDIT{{
    {"cloud.keep_current", std::nullopt},
    {"cloud.expiry_never", 0},
    {"cloud.expiry_7d", 604800},
    {"cloud.expiry_30d", 2592000},
    {"request.expiry_90d", 7776000},
}};
// What the index sends in that mode; nothing for an index past the list.
std::optional<std::uint64_t> expiry_secs(std::uint32_t index, bool editing);
// The label key the closed box shows: an index past the list shows the last choice.
std::string_view expiry_label_key(std::uint32_t index, bool editing);

// The first failing check as a translated text, nothing when the form may be sent.
std::optional<std::string> validate_request_form(const PortalDialog& form);

struct GbBlank {};
struct GbInvalid {};
// Blank, a byte count, or invalid; "1,5" reads as 1.5, only finite numbers above zero pass.
using GbParse = std::variant<GbBlank, std::uint64_t, GbInvalid>;
GbParse parse_gigabytes(std::string_view text);
// Two decimals with trailing zeros and point removed ("1", "1.5", "0"); empty for 0 bytes.
std::string format_gigabytes(std::uint64_t bytes);

// The dialog for editing `portal`: its texts untrimmed, the password empty, "(keep current)".
PortalDialog form_from_portal(const records::Portal& portal);
// The dialog a new portal opens with.
PortalDialog new_portal_form();

// The create request's settings; the form check has passed.
quarn::cloud::PortalPatch create_body(const PortalDialog& form);
// The members that differ from the portal the dialog edits; none when nothing differs (or the
// dialog edits no portal).
std::optional<quarn::cloud::PortalPatch> update_patch(const PortalDialog& form);

// "mailto:?subject=…&body=…" inviting someone to upload through `portal`.
std::string request_mail_link(const records::Portal& portal);

}  // namespace quarn::gui
