#include "gui/pages/sign_in_job.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/auth/sign_in.hpp"
#include "gui/app/app_state.hpp"

namespace quarn::gui {
namespace {

boost::asio::awaitable<void> sign_in_job(Shared<SignInState> cell, std::uint64_t generation, RepaintHandle repaint) {
  auto login = auth::browser_login(std::nullopt, false);
  Result<auth::BrowserSignIn> signed_in = co_await std::move(login);
  Result<std::string> token{std::string()};
  if (signed_in) {
    auto fetch = auth::access_token();
    token = co_await std::move(fetch);
  }
  cell.with([&](SignInState& s) {
    s.signing_in = false;
    if (s.generation != generation) return;
    if (!signed_in) {
      s.error = signed_in.error().message;
      return;
    }
    if (!token) {
      s.error = token.error().message;
      return;
    }
    const auth::SignedInProfile& p = signed_in->profile;
    s.account_id = p.subject;
    s.name = display_name(p.username, p.email);
    s.picture_url = p.picture.value_or("");
    s.plan = p.plan.value_or("");
    s.status = signed_in->action_status.value_or("");
    s.error.clear();
  });
  repaint.request();
}

}  // namespace

void spawn_sign_in(GuiApp& app) {
  const std::optional<std::uint64_t> generation = app.sign_in.with([](SignInState& s) -> std::optional<std::uint64_t> {
    if (s.signing_in) return std::nullopt;
    s.signing_in = true;
    s.status.clear();
    s.error.clear();
    return s.generation;
  });
  if (!generation || !app.runtime) return;
  boost::asio::co_spawn(app.runtime->executor(), sign_in_job(app.sign_in, *generation, app.repaint),
                        boost::asio::detached);
}

}  // namespace quarn::gui
