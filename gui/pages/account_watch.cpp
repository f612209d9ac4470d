/*
 * Runs the account refresh in two ways: as one long task that the caller awaits, and as a single
 * tick spawned whenever the refused sign-in listener fires. Both work on the same shared sign-in
 * record and key fetch.
 */
#include "gui/pages/account_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/auth/sign_in.hpp"
#include "gui/account/account_refresh.hpp"

namespace quarn::gui {

void watch_refused_sign_ins(boost::asio::any_io_executor executor, RepaintHandle repaint, Shared<SignInState> sign_in,
                            Shared<ProfileKeyFetch> profile_key_fetch) {
  // The lambda holds its own copies of the executor and handles, because it outlives this call.
  auth::set_sign_in_refused_listener([executor, repaint, sign_in, profile_key_fetch] {
    boost::asio::co_spawn(executor, account_refresh_tick(sign_in, profile_key_fetch, repaint), boost::asio::detached);
  });
}

boost::asio::awaitable<void> watch_account(RepaintHandle repaint, Shared<SignInState> sign_in,
                                           Shared<ProfileKeyFetch> profile_key_fetch) {
  auto refresh = account_refresh_task(std::move(sign_in), std::move(profile_key_fetch), std::move(repaint));
  co_await std::move(refresh);
}

}  // namespace quarn::gui
