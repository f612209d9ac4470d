#include "gui/transfer/session_roles.hpp"

// The roles are filled by their own work; until then a fan-out start gives no job, and the
// mirroring gives no seeds.

namespace quarn::gui {

std::shared_ptr<jobs::JobHandle> run_fanout_host(SessionRequest, const boost::asio::any_io_executor&) { return nullptr; }

boost::asio::awaitable<Result<WebSeedTable>> mirror_web_seeds(std::string, std::vector<std::pair<std::string, std::string>>) {
  co_return WebSeedTable{};
}

}  // namespace quarn::gui
