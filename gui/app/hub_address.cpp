#include "gui/app/hub_address.hpp"

namespace quarn::gui {

std::optional<std::string> normalize_signal_url(std::string_view) { return std::nullopt; }

}  // namespace quarn::gui
