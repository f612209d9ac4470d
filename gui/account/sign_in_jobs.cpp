#include "gui/account/sign_in_jobs.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/auth/plan.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/runtime.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/i18n/i18n.hpp"
#include "signal/bearer.hpp"

namespace quarn::gui {
namespace {

// The provider's texts for the user land in the status line while this job's generation holds,
// never on standard error; the other seams (the browser, the waits) stay as they are.
void route_prompts(const Shared<SignInState>& cell, std::uint64_t generation, const RepaintHandle& repaint) {
  auth::SignInSeams seams = auth::sign_in_seams();
  seams.write_prompt = [cell, generation, repaint](std::string_view text) {
    const bool shown = cell.with([&](SignInState& s) {
      if (s.generation != generation || !s.signing_in) return false;
      std::string_view line = text;
      while (line.ends_with('\n')) line.remove_suffix(1);
      if (!s.status.empty()) s.status += '\n';
      s.status += line;
      return true;
    });
    if (shown) repaint.request();
  };
  auth::set_sign_in_seams(std::move(seams));
}

}  // namespace

std::string two_factor_outcome(const std::optional<std::string>& action_status) {
  if (action_status == "success") return translate_or("settings.twofa_done", "Two-factor authentication is set up.");
  if (action_status == "cancelled")
    return translate_or("settings.twofa_cancelled", "Two-factor setup was cancelled \u2014 nothing changed.");
  return translate_or("settings.twofa_unknown", "Two-factor setup finished \u2014 check your account.");
}

std::optional<std::uint64_t> claim_account_job(const Shared<SignInState>& cell) {
  return cell.with([](SignInState& s) -> std::optional<std::uint64_t> {
    if (s.signing_in) return std::nullopt;
    s.signing_in = true;
    s.status.clear();
    s.error.clear();
    // A new generation: an account check that read the store before this job began would
    // otherwise land after it and undo the sign-in it never saw.
    return ++s.generation;
  });
}

boost::asio::awaitable<void> account_job(AccountJob kind, std::string hub, Shared<SignInState> cell,
                                         std::uint64_t generation, RepaintHandle repaint) {
  route_prompts(cell, generation, repaint);
  std::optional<std::string> action;
  if (kind == AccountJob::TwoFactor) action = std::string(TOTP_ACTION);
  auto login = auth::browser_login(std::move(action), false, std::move(hub));
  Result<auth::BrowserSignIn> signed_in = co_await std::move(login);
  if (signed_in) {
    // A hub connection carries the new token; without one the account still shows as signed in.
    auto fetch = auth::access_token();
    Result<std::string> token = co_await std::move(fetch);
    if (token) set_signal_bearer(std::move(*token));
  }
  const bool stale = cell.with([&](SignInState& s) {
    s.signing_in = false;
    if (s.generation != generation) return true;
    if (!signed_in) {
      s.status.clear();
      s.error = signed_in.error().message;
      return false;
    }
    const auth::SignedInProfile& p = signed_in->profile;
    s.account_id = p.subject;
    s.name = auth::display_name(p.username, p.email);
    s.picture_url = p.picture.value_or("");
    s.plan = p.plan.value_or("");
    s.error.clear();
    s.status = kind == AccountJob::TwoFactor ? two_factor_outcome(signed_in->action_status) : std::string();
    return false;
  });
  if (stale && signed_in) {
    // The sign-out came after this sign-in was stored, so it wins.
    auto undo = [subject = signed_in->profile.subject] { return auth::undo_sign_in(subject); };
    auto op = spawn_blocking(std::move(undo));
    (void)co_await std::move(op);
    set_signal_bearer(std::nullopt);
  }
  repaint.request();
}

void start_account_job(GuiApp& app, AccountJob kind) {
  if (!app.runtime) return;
  const std::optional<std::uint64_t> generation = claim_account_job(app.sign_in);
  if (!generation) return;
  boost::asio::co_spawn(app.runtime->executor(),
                        account_job(kind, app.signal_url, app.sign_in, *generation, app.repaint),
                        boost::asio::detached);
}

}  // namespace quarn::gui
