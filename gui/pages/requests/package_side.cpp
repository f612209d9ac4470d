#include "gui/pages/requests/package_side.hpp"

namespace quarn::gui {

void apply_package_list(RequestTab&, records::PackagesSince) {}
void merge_package_poll(RequestTab&, records::PackagesSince) {}
void load_packages_job(RequestTab&, GuiApp&) {}
void apply_package_action(RequestTab&, GuiApp&, const PageAction&) {}

}  // namespace quarn::gui
