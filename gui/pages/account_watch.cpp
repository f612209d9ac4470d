#include "gui/pages/account_watch.hpp"

#include "gui/account/account_refresh.hpp"

namespace quarn::gui {

boost::asio::awaitable<void> watch_account(RepaintHandle repaint, Shared<SignInState> sign_in,
                                           Shared<ProfileKeyFetch> profile_key_fetch) {
  auto refresh = account_refresh_task(std::move(sign_in), std::move(profile_key_fetch), std::move(repaint));
  co_await std::move(refresh);
}

}  // namespace quarn::gui
