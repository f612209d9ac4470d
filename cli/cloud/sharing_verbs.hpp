#pragma once
// The cloud verbs that hand the account's storage to other people: share links, upload portals
// with the packages received through them, and the brand shown on both pages. The request
// builders are pure and refuse bad input before anything is sent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/grammar/family_records.hpp"
#include "cloud/files.hpp"
#include "cloud/shares.hpp"
#include "core/error.hpp"

namespace quarn::cli::cloudcmd {

// The creation body: its seven members in byte order, an absent value as null.
Result<std::string> share_request(const cli::cloud::Share& verb);

// The change `edit-share` sends; members left unset stay as they are on the hub.
using ShareEdit = quarn::cloud::ShareUpdate;
// A clearing switch wins over its value, which is then not checked; fails when nothing is set.
Result<ShareEdit> edit_share_request(const cli::cloud::EditShare& verb);
// Only the members that are set, in the order of ShareEdit.
std::string encode_share_edit(const ShareEdit& edit);

// The portal creation body, members in the order the hub documents, each only when set.
Result<std::string> portal_create_request(const cli::portal::Create& verb);
// The change `portal edit` sends; fails when nothing is set.
Result<quarn::cloud::PortalPatch> portal_edit_patch(const cli::portal::Edit& verb);

// A logo checked on this side: a regular file of at most 512 KiB whose content is PNG, JPEG or WebP.
struct LogoFile {
  std::string bytes;
  std::string mime;
};
Result<LogoFile> read_logo_file(const std::filesystem::path& path);

void install_share_verbs();
void install_portal_verbs();
void install_brand_verbs();

}  // namespace quarn::cli::cloudcmd
