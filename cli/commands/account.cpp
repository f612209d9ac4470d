#include "cli/commands/account.hpp"

#include <optional>
#include <string>

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/auth/plan.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/display_text.hpp"
#include "core/runtime.hpp"
#include "core/settings/settings.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "signal/limits.hpp"

namespace quarn::cli {

namespace {

namespace asio = boost::asio;

std::string who(const auth::SignedInProfile& p) { return auth::display_name(p.username, p.email); }

// The line after a two-factor set-up; the status comes from the redirect, so it is shown escaped.
std::string setup_status_line(const auth::BrowserSignIn& r) {
  const std::string name = who(r.profile);
  if (!r.action_status) return fmt::format("Signed in as {} — the server didn't report a 2FA setup status.\n", name);
  if (*r.action_status == "success") return fmt::format("Two-factor authentication is set up for {}.\n", name);
  if (*r.action_status == "cancelled") return "Two-factor setup was cancelled — nothing changed.\n";
  return fmt::format("Two-factor setup ended with status \"{}\" (signed in as {}).\n",
                     escape_unsafe_chars(*r.action_status), name);
}

std::string_view max_file_size(auth::Plan plan) { return plan == auth::Plan::Free ? "500 MB" : "unlimited"; }

// The `signal` setting where the user set it; read before the sign-in makes the account's own folder
// the one settings come from.
std::optional<std::string> configured_signal() {
  const AppSettings settings = load_settings();
  if (!settings.signal) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*settings.signal);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Where the profile key is fetched: the hub given with --signal, else the one the account's profile
// records (its key is kept there), else the configured one, else the built-in one.
std::string key_hub(const std::string& given, const std::optional<std::string>& configured) {
  if (!given.empty() && given != DEFAULT_SIGNAL_URL) return given;
  if (auto recorded = recorded_signal_url()) return *recorded;
  return configured.value_or(std::string(DEFAULT_SIGNAL_URL));
}

// The hub the sign-in is for, whose provider it goes to: the one given with --signal, else the
// configured one, else the built-in one.
std::string sign_in_hub(const std::string& given, const std::optional<std::string>& configured) {
  if (!given.empty() && given != DEFAULT_SIGNAL_URL) return given;
  return configured.value_or(std::string(DEFAULT_SIGNAL_URL));
}

}  // namespace

asio::awaitable<CommandResult> run_login(Login options) {
  const std::optional<std::string> configured = configured_signal();
  std::string hub = sign_in_hub(options.signal, configured);
  if (options.setup_2fa) {
    std::optional<std::string> action("CONFIGURE_TOTP");
    auto r = co_await auth::browser_login(std::move(action), options.google, std::move(hub));
    if (!r) co_return CommandResult(std::unexpected(r.error()));
    write_stdout(setup_status_line(*r));
    co_return CommandResult();
  }
  Result<auth::SignedInProfile> profile = fail(ErrorKind::Other, "no sign-in");
  if (options.device) {
    profile = co_await auth::device_sign_in(std::move(hub));
  } else {
    auto r = co_await auth::browser_login(std::nullopt, options.google, std::move(hub));
    profile = r ? Result<auth::SignedInProfile>(std::move(r->profile)) : std::unexpected(std::move(r.error()));
  }
  if (!profile) co_return CommandResult(std::unexpected(profile.error()));
  write_stdout(fmt::format("Signed in as {}\n", who(*profile)));
  // Unseal (or seal) this account's profile now, waiting as long as the key service takes.
  auto fetch = dispatch_services().fetch_profile_key;
  std::string url = key_hub(options.signal, configured);
  auto fetched = co_await fetch(std::move(url));
  if (!fetched) write_stderr(fmt::format("quarn: note: {}\n", escape_unsafe_chars(fetched.error().message)));
  co_return CommandResult();
}

asio::awaitable<CommandResult> run_logout() {
  auto out = co_await spawn_blocking([] { return auth::sign_out(); });
  if (!out) co_return CommandResult(std::unexpected(out.error()));
  reset_signal_cache();
  write_stdout("Signed out.\n");
  co_return CommandResult();
}

asio::awaitable<CommandResult> run_whoami() {
  auto token = co_await dispatch_services().access_token();
  if (!token) {
    write_stderr(fmt::format(
        "warning: session refresh failed — transfers via the public signaling server will be rejected.\n  {}\n",
        token.error().message));
  }
  auto stored = co_await spawn_blocking([] { return auth::load_stored_login(); });
  if (!stored) co_return CommandResult(std::unexpected(stored.error()));
  if (!*stored) {
    write_stdout("Not signed in. Run `quarn login`.\n");
    co_return CommandResult();
  }
  const auth::Stored& s = **stored;
  const auth::Plan plan = auth::parse_plan(s.plan);
  write_stdout(fmt::format("{}\nplan: {} (max file size: {})\n", auth::display_name(s.username, s.email),
                           auth::plan_name(plan), max_file_size(plan)));
  co_return CommandResult();
}

}  // namespace quarn::cli
