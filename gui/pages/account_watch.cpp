#include "gui/pages/account_watch.hpp"

namespace quarn::gui {

boost::asio::awaitable<void> watch_account(RepaintHandle, Shared<SignInState>, Shared<ProfileKeyFetch>) { co_return; }

}  // namespace quarn::gui
