#pragma once
// The packages half of the requests page, which the portal half calls: the package-list reply and
// the poll's merge applied to the page, the package-list load, and the page actions on packages
// and portal links.

#include "gui/app/gui_app.hpp"
#include "gui/state/request_tab.hpp"

namespace quarn::gui {

void apply_package_list(RequestTab& tab, records::PackagesSince list);
void merge_package_poll(RequestTab& tab, records::PackagesSince poll);
void load_packages_job(RequestTab& tab, GuiApp& app);
// CopyLink, OpenPage, SendUploadRequest and the package deletion's three actions.
void apply_package_action(RequestTab& tab, GuiApp& app, const PageAction& action);

// The page body and the delete-package confirmation's body.
void draw_requests_body(RequestTab& tab, GuiApp& app, bool window_open, bool signed_in, PageSlot& slot);
void draw_delete_package_body(RequestTab& tab, GuiApp& app, PageSlot& slot);

}  // namespace quarn::gui
