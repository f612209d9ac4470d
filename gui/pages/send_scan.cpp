#include "gui/pages/send_scan.hpp"

namespace quarn::gui {

void scan_send_catalog(GuiApp&, std::vector<std::string>) {}

}  // namespace quarn::gui
