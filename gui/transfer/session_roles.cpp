#include "gui/transfer/session_roles.hpp"

// Filled by its own work; until then the mirroring gives no seeds.

namespace quarn::gui {

boost::asio::awaitable<Result<WebSeedTable>> mirror_web_seeds(std::string, std::vector<std::pair<std::string, std::string>>) {
  co_return WebSeedTable{};
}

}  // namespace quarn::gui
