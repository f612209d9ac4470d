#pragma once
// The requests page's record: upload portals and the packages that came through them, the portal
// dialog and its folder picker, the confirmations, the page's message lines and load flags, and
// the hub client its jobs share. Only the frame reads and writes it; jobs own a clone of
// `result_tx` and a copy of the client, and answer with exactly one PortalMsg each.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/async/event_channel.hpp"
#include "signal/records/account.hpp"
#include "signal/records/listing.hpp"
#include "signal/records/package.hpp"
#include "signal/records/portal.hpp"

namespace quarn::gui {

// Which window takes the keyboard focus on its first frame; the window resets it after use.
enum class RequestFocus : std::uint8_t { None, PortalDialog, DeletePortal, DeletePackage };

// The portal dialog's mode: closed, a new portal, or editing a copy of the portal as listed.
struct DialogClosed {};
struct DialogNew {};
struct DialogEdit {
  records::Portal portal;
};
using DialogMode = std::variant<DialogClosed, DialogNew, DialogEdit>;

struct PortalDialog {
  DialogMode mode;
  std::string name, dest_path, message, password, recipients;
  std::string max_package_gb, daily_cap_gb;  // gigabyte texts; empty: the hub's default
  std::optional<std::string> form_error;     // the last failed save
  std::uint32_t expiry = 0;                  // index into the mode's expiry choices
  bool require_email = false;
  bool clear_password = false;
  bool saving = false;

  bool open() const { return !std::holds_alternative<DialogClosed>(mode); }
  bool editing() const { return std::holds_alternative<DialogEdit>(mode); }
  const records::Portal* edited() const {
    const auto* e = std::get_if<DialogEdit>(&mode);
    return e ? &e->portal : nullptr;
  }
};

// The destination-folder browser: `path` relative to the storage root, no slashes at its ends.
struct FolderPicker {
  std::string path;
  std::vector<std::string> folders;
  std::optional<std::string> error;
  bool loading = false;
};

// --- Job results, one per finished job ---

namespace portal_msg {
using quarn::cloud::CloudResult;
struct Status { CloudResult<records::CloudStatus> result; };
struct Portals { CloudResult<std::vector<records::Portal>> result; };
struct PortalAdded { CloudResult<records::PortalCreated> result; };
struct Changed { CloudResult<std::string> result; };  // the confirmation, translated by the job
struct Packages { CloudResult<records::PackagesSince> result; };
struct Poll { CloudResult<records::PackagesSince> result; bool full = false; };
// None: the package's content went with it; a folder: the package was kept there.
struct PackageDeleted { CloudResult<std::optional<std::string>> result; };
struct Folders { std::string path; CloudResult<std::vector<records::Entry>> result; };
}  // namespace portal_msg

using PortalMsg = std::variant<portal_msg::Status, portal_msg::Portals, portal_msg::PortalAdded, portal_msg::Changed,
                               portal_msg::Packages, portal_msg::Poll, portal_msg::PackageDeleted,
                               portal_msg::Folders>;
static_assert(std::variant_size_v<PortalMsg> == 8);

using PortalSender = EventChannel<PortalMsg>::Sender;

// --- The frame's one user action, carried out after drawing ---

namespace page_act {
struct ShowPortals {};
struct ShowPackages {};
struct Retry {};
struct Refresh {};
struct DismissMessages {};
struct ToggleShowDeleted {};
struct NewPortal {};
struct EditPortal { std::string token; };
struct SaveDialog {};
struct CancelDialog {};
struct OpenFolderPicker {};
struct BrowseFolder { std::string path; };
struct ChooseFolder {};
struct ClosePicker {};
struct AskDeletePortal { std::string token; };
struct ConfirmDeletePortal {};
struct CancelDeletePortal {};
struct SetEnabled { std::string token; bool enabled = false; };
struct DuplicatePortal { std::string token; };
struct CopyLink { std::string url; };
struct OpenPage { std::string url; };
struct SendUploadRequest { std::string token; };
struct AskDeletePackage { std::string id; };
struct ConfirmDeletePackage {};
struct CancelDeletePackage {};
struct OpenCloudFolder { std::string path; };
struct SignIn {};
}  // namespace page_act

using PageAction =
    std::variant<page_act::ShowPortals, page_act::ShowPackages, page_act::Retry, page_act::Refresh,
                 page_act::DismissMessages, page_act::ToggleShowDeleted, page_act::NewPortal, page_act::EditPortal,
                 page_act::SaveDialog, page_act::CancelDialog, page_act::OpenFolderPicker, page_act::BrowseFolder,
                 page_act::ChooseFolder, page_act::ClosePicker, page_act::AskDeletePortal,
                 page_act::ConfirmDeletePortal, page_act::CancelDeletePortal, page_act::SetEnabled,
                 page_act::DuplicatePortal, page_act::CopyLink, page_act::OpenPage, page_act::SendUploadRequest,
                 page_act::AskDeletePackage, page_act::ConfirmDeletePackage, page_act::CancelDeletePackage,
                 page_act::OpenCloudFolder, page_act::SignIn>;
static_assert(std::variant_size_v<PageAction> == 27);

// The frame's pending action; a later writer replaces an earlier one.
using PageSlot = std::optional<PageAction>;

// What the page asks of the application core: a sign-in, or a storage folder to open.
struct NavSignIn {};
struct NavOpenFolder { std::string path; };
using RequestNav = std::variant<NavSignIn, NavOpenFolder>;

struct RequestTab {
  using Instant = std::chrono::steady_clock::time_point;

  // A fresh record with its own channel.
  RequestTab() : result_rx(std::make_unique<EventChannel<PortalMsg>>()), result_tx(result_rx->sender()) {}

  std::optional<std::int64_t> notify_after;
  std::optional<std::int64_t> since;
  std::optional<records::Portal> portal_to_delete;
  std::optional<records::Package> package_to_delete;
  PortalDialog dialog;
  std::optional<Instant> last_auto_load;
  std::optional<Instant> last_poll;
  std::optional<FolderPicker> folder_picker;
  std::optional<quarn::cloud::CloudClient> client;
  std::string client_url;  // the signalling URL `client` was built for
  std::optional<records::CloudStatus> status;
  std::set<std::string> seen_packages;
  std::vector<records::Portal> portals;
  std::vector<records::Package> packages;
  std::vector<std::string> new_package_ids;
  std::vector<records::Package> notify_queue;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  std::optional<std::string> info;
  std::optional<std::string> link_note;
  bool sign_in_rejected = false;
  bool status_loading = false;
  bool portals_loading = false;
  bool packages_loading = false;
  bool portals_loaded = false;
  bool packages_loaded = false;
  bool busy = false;
  bool poll_running = false;
  bool show_deleted = false;
  bool packages_tab = false;
  RequestFocus focus_request = RequestFocus::None;

  // Jobs hold clones of `result_tx`; only the frame reads `result_rx`.
  std::unique_ptr<EventChannel<PortalMsg>> result_rx;
  PortalSender result_tx;
};

}  // namespace quarn::gui
