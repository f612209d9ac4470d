#include "gui/account/account_refresh.hpp"

#include <optional>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/auth/account.hpp"
#include "core/auth/token_store.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "core/settings/settings.hpp"
#include "core/shared_json_file.hpp"
#include "core/userdirs.hpp"
#include "gui/app/app_state.hpp"

namespace quarn::gui {

namespace {

// The active account's settings file as it stands now (blocking); none without a folder or a file.
Result<std::optional<FileStamp>> settings_file_stamp() {
  const auto dir = user_config_dir();
  if (!dir) return std::optional<FileStamp>{};
  return file_stamp(*dir / SETTINGS_FILE_NAME);
}

}  // namespace

boost::asio::awaitable<void> account_refresh_tick(Shared<SignInState> sign_in, Shared<ProfileKeyFetch> profile_key_fetch,
                                                  RepaintHandle repaint, StoredLoginReader reader) {
  const std::optional<std::uint64_t> generation = sign_in.with([](const SignInState& s) -> std::optional<std::uint64_t> {
    if (s.signing_in) return std::nullopt;
    return s.generation;
  });
  if (!generation) co_return;
  if (!reader) reader = [] { return auth::load_signed_in_login(); };
  auto read = spawn_blocking(std::move(reader));
  Result<std::optional<auth::Stored>> stored = co_await std::move(read);
  // A store that cannot be read changes nothing; the next tick asks again.
  if (!stored) co_return;

  bool changed = false;
  const bool applied = sign_in.with([&](SignInState& s) {
    if (s.signing_in || s.generation != *generation) return false;
    if (!*stored) {
      if (!s.account_id) return true;
      s.account_id.reset();
      s.name.clear();
      s.picture_url.clear();
      s.plan.clear();
      changed = true;
      return true;
    }
    const auth::Stored& rec = **stored;
    if (s.account_id == rec.subject) return true;
    s.account_id = rec.subject;
    s.name = display_name(rec.username, rec.email);
    s.picture_url = rec.picture.value_or("");
    s.plan = rec.plan.value_or("");
    changed = true;
    return true;
  });
  if (changed) {
    // The frame reloads the per-account state for the process's active account.
    const std::string subject = *stored ? (**stored).subject : std::string();
    auto open = run_blocking([subject] { auth::open_account_profile(subject); });
    (void)co_await std::move(open);
    repaint.request();
  }
  if (!applied || !*stored) co_return;

  auto sealed_op = spawn_blocking([]() -> Result<bool> { return profile_sealed(); });
  const Result<bool> sealed = co_await std::move(sealed_op);
  const bool retry = profile_key_fetch.with([&](ProfileKeyFetch& f) {
    const bool again = f.phase == ProfileKeyFetch::Phase::Failed ||
                       (f.phase == ProfileKeyFetch::Phase::NoKey && sealed && *sealed);
    if (again) f = ProfileKeyFetch{};
    return again;
  });
  if (retry) repaint.request();
}

boost::asio::awaitable<void> account_refresh_task(Shared<SignInState> sign_in, Shared<ProfileKeyFetch> profile_key_fetch,
                                                  RepaintHandle repaint, std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<std::optional<FileStamp>> settings_seen;
  for (;;) {
    auto tick = account_refresh_tick(sign_in, profile_key_fetch, repaint);
    co_await std::move(tick);
    // A window nobody touches draws no frame, so it would go on showing settings another program
    // has since changed: a changed settings file asks for the frame that takes the change in.
    auto stat = spawn_blocking(settings_file_stamp);
    const Result<std::optional<FileStamp>> stamp = co_await std::move(stat);
    if (stamp) {
      if (settings_seen && *settings_seen != *stamp) repaint.request();
      settings_seen = *stamp;
    }
    // Ticks missed while a check took longer are not made up: the next check is a period away.
    timer.expires_after(period);
    boost::system::error_code ec;
    auto wait = timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_await std::move(wait);
    if (ec) co_return;
  }
}

}  // namespace quarn::gui
