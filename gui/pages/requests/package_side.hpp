#pragma once
// The packages half of the requests page, which the portal half calls: the package-list reply and
// the poll's merge applied to the page, the package jobs, and the page actions on packages and
// portal links.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"
#include "gui/shell/frame.hpp"
#include "gui/state/request_tab.hpp"

namespace quarn::gui {

// A full list: the baseline and the cursor set when they are still unset, the list replaced and
// sorted newest first.
void apply_package_list(RequestTab& tab, records::PackagesSince list);
// An incremental poll: the cursor moved, packages completed after the baseline announced once,
// each package replacing its row or appended, the list sorted again.
void merge_package_poll(RequestTab& tab, records::PackagesSince poll);

// `completedAt` when the upload finished, else `createdAt`: what the list is sorted by, newest
// first, and what the Received column shows.
std::int64_t package_sort_key(const records::Package& package);
// The sender as the card, the cell and the summary name it: the trimmed name, else the trimmed
// e-mail address, else "anonymous".
std::string package_sender(const records::Package& package);
// The delete confirmation's name: the package name when not blank, else the trimmed sender name,
// else the trimmed e-mail address, else "(untitled)".
std::string package_display_name(const records::Package& package);

// The activity page's received packages: the first `most` complete ones, in list order.
inline constexpr std::size_t RECEIVED_SUMMARY_MOST = 5;
std::vector<const records::Package*> received_for_summary(const std::vector<records::Package>& packages,
                                                          std::size_t most = RECEIVED_SUMMARY_MOST);

// "{n} files, {size}" for the files and bytes received (the card's body and the summary's line).
std::string package_files_text(const records::Package& package);

// Guarded by `packages_loading`: every package (since 0).
void load_packages_job(RequestTab& tab, GuiApp& app);
// Guarded by `poll_running`: the packages since `cursor`, or every package (a full list) without
// one.
void watch_packages_job(RequestTab& tab, GuiApp& app, std::optional<std::int64_t> cursor);
// The package's folder and then its record. A folder that cannot be this package's own (see
// package_folder_deletable) is refused before any request, with the error line saying so.
void delete_package_job(RequestTab& tab, GuiApp& app, const records::Package& package);

// CopyLink, OpenPage, SendUploadRequest and the package deletion's three actions.
void apply_package_action(RequestTab& tab, GuiApp& app, Frame& frame, const PageAction& action);

// The page body and the delete-package confirmation's body.
void draw_requests_body(RequestTab& tab, GuiApp& app, bool window_open, bool signed_in, PageSlot& slot);
void draw_delete_package_body(RequestTab& tab, GuiApp& app, PageSlot& slot);

}  // namespace quarn::gui
