/*
 * Signs out in two steps, the process-wide state first and then the window's record, either on the
 * runtime's blocking pool or, without a runtime, directly on the calling thread.
 */
#include "gui/account/sign_out.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/runtime.hpp"
#include "gui/app/gui_app.hpp"
#include "signal/sign_out.hpp"

namespace quarn::gui {
namespace {

boost::asio::awaitable<void> sign_out_task(Shared<SignInState> sign_in, bool clear_hub_cache, RepaintHandle repaint) {
  auto work = [sign_in, clear_hub_cache] {
    sign_out_account(sign_in, clear_hub_cache);
    return Result<void>();
  };
  auto op = spawn_blocking(std::move(work));
  (void)co_await std::move(op);
  repaint.request();
}

}  // namespace

void sign_out_account(const Shared<SignInState>& sign_in, bool clear_hub_cache) {
  // Must come first: with the record cleared while the login was still stored, an account refresh
  // starting in between could read it under the new generation and bring the account back.
  sign_out_locally(clear_hub_cache);
  sign_in.with([](SignInState& s) {
    s.account_id.reset();
    s.name.clear();
    s.picture_url.clear();
    s.plan.clear();
    s.error.clear();
    s.status.clear();
    ++s.generation;
  });
}

void start_sign_out(GuiApp& app, bool clear_hub_cache) {
  if (!app.runtime) {
    sign_out_account(app.sign_in, clear_hub_cache);
    return;
  }
  boost::asio::co_spawn(app.runtime->executor(), sign_out_task(app.sign_in, clear_hub_cache, app.repaint),
                        boost::asio::detached);
}

}  // namespace quarn::gui
