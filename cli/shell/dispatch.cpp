/*
 * Carries one invocation from its words to a ParseExit or a CommandEnding. run_command parses,
 * tries to unlock the profile, runs transfer_setup for the commands that open a session, then
 * awaits the arm registered at the command's variant index. One mutex guards the arm table and the
 * services; both are copied out under it and used after its release, so no coroutine suspends
 * while holding it. Arms must be registered before the lookup, or the command ends with an error.
 */
#include "cli/shell/dispatch.hpp"

#include <array>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "agent/report/usage.hpp"
#include "cli/shell/diagnostics_hooks.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/sas_prompt.hpp"
#include "core/auth/sign_in.hpp"
#include "core/display_text.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/sealed.hpp"
#include "core/settings/security_profile.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "core/version.hpp"
#include "signal/bearer.hpp"

namespace quarn::cli {

namespace asio = boost::asio;

namespace {

// Indexed by position in Command, so the order must follow its alternatives. A surplus name does
// not compile, but a forgotten one leaves an empty string at the end.
constexpr std::array<std::string_view, std::variant_size_v<Command>> COMMAND_NAMES = {
    "send", "batch", "code", "interfaces", "egress-check", "speed-check", "speedtest", "benchmark", "recv",
    "s3", "cloud", "tag", "login", "logout", "whoami", "profile-reset", "diag", "config"};

std::mutex g_mutex;
std::array<CommandArm, std::variant_size_v<Command>> g_arms;
DispatchServices g_services;

// Hands out a copy, so the lock is free while the arm runs and replacing the table entry does not
// disturb a running command.
CommandArm arm_of(std::size_t index) {
  std::lock_guard lock(g_mutex);
  return g_arms[index];
}

// The `signal` member of the active account's profile.meta.json, when it holds a non-blank text.
std::optional<std::string> profile_meta_signal() {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "profile.meta.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  auto doc = json::parse(buffer.str());
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* signal = doc->as_object()->find("signal");
  if (!signal || !signal->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*signal->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

asio::awaitable<void> default_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  // With the error redirected, a cancelled wait ends the sleep normally instead of throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<Result<void>> no_key_service(std::string) {
  co_return fail(ErrorKind::Other, "the profile-key service is not part of this build");
}

asio::awaitable<Result<std::string>> default_access_token() { co_return co_await auth::access_token(); }

// The first of the fetch and the time-out to finish; the other is left behind (the fetch may hold
// a blocking job that cannot be cancelled, and the command must not wait for it; a pending timer
// ends with the runtime).
struct UnlockRace {
  // The timer is used as a signal: its expiry lies at the end of time, so a wait on it ends when
  // one of the tasks cancels it.
  explicit UnlockRace(asio::strand<asio::any_io_executor> s) : strand(s), wake(s, asio::steady_timer::time_point::max()) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer wake;
  std::optional<Result<void>> fetched;  // set on the strand
  bool timed_out = false;
};

}  // namespace

// The metadata file is read only when the seal marker yields no URL.
std::optional<std::string> recorded_signal_url() { return read_seal_marker_signal().or_else(profile_meta_signal); }

std::string profile_signal_url() { return recorded_signal_url().value_or(std::string(DEFAULT_SIGNAL_URL)); }

std::string_view command_name(std::size_t index) {
  return index < COMMAND_NAMES.size() ? COMMAND_NAMES[index] : std::string_view("?");
}

namespace {

// Chosen at compile time by the members the record has. A record with neither path counts as not
// verbose, so a command that keeps its flag elsewhere needs a branch of its own here.
template <class T>
bool verbose_of(const T& command) {
  if constexpr (requires { command.conn.verbose; }) return command.conn.verbose;
  else if constexpr (requires { command.path_args.conn.verbose; }) return command.path_args.conn.verbose;
  else return false;
}

// Whether the command line asked for the connection's detail lines (`tag offers accept` is one
// level further down).
bool asks_verbose(const Command& command) {
  const auto of = [](const auto& c) { return verbose_of(c); };
  if (const auto* t = std::get_if<Tag>(&command)) {
    if (const auto* offers = std::get_if<tag::Offers>(&t->command); offers && offers->command)
      return std::visit(of, *offers->command);
    // Also reached by `tag offers` without a further command, where the Offers record itself is
    // asked.
    return std::visit(of, t->command);
  }
  return std::visit(of, command);
}

}  // namespace

bool needs_transfer_setup(std::size_t index) {
  return index == command_index<Send>() || index == command_index<Batch>() || index == command_index<Recv>() ||
         index == command_index<Tag>();
}

void register_command_arm(std::size_t index, CommandArm arm) {
  // An index outside the table is ignored without an error.
  if (index >= g_arms.size()) return;
  std::lock_guard lock(g_mutex);
  g_arms[index] = std::move(arm);
}

void clear_command_arms() {
  std::lock_guard lock(g_mutex);
  for (auto& a : g_arms) a = nullptr;
}

void set_dispatch_services(DispatchServices services) {
  std::lock_guard lock(g_mutex);
  g_services = std::move(services);
}

void set_profile_key_fetch(decltype(DispatchServices::fetch_profile_key) fetch) {
  std::lock_guard lock(g_mutex);
  g_services.fetch_profile_key = std::move(fetch);
}

void set_sas_question(decltype(DispatchServices::sas_question) question) {
  std::lock_guard lock(g_mutex);
  g_services.sas_question = std::move(question);
}

DispatchServices dispatch_services() {
  std::lock_guard lock(g_mutex);
  // The defaults fill this copy and not the stored services, so an empty member stays empty and a
  // later setter can still replace it.
  DispatchServices s = g_services;
  if (!s.fetch_profile_key) s.fetch_profile_key = no_key_service;
  if (!s.sleep) s.sleep = default_sleep;
  if (!s.sas_question) s.sas_question = terminal_sas_handler;
  if (!s.access_token) s.access_token = default_access_token;
  return s;
}

asio::awaitable<void> unlock_profile() {
  // Without an active account, with an unsealed profile or with the key already cached there is
  // nothing to fetch, and the command starts without a wait.
  if (!active_account() || !profile_sealed() || cached_profile_key()) co_return;
  const std::string url = profile_signal_url();
  const DispatchServices services = dispatch_services();

  auto race = std::make_shared<UnlockRace>(asio::make_strand(co_await asio::this_coro::executor));
  // The loser of the race runs on after this returns: what it uses travels in its own frame as
  // parameters, never as captures of a closure that is gone by then.
  auto fetch = [](std::shared_ptr<UnlockRace> race, DispatchServices services, std::string url) -> asio::awaitable<void> {
    auto r = co_await services.fetch_profile_key(url);
    // Both tasks run on the strand and nothing suspends between this test and the cancel, so at
    // most one outcome is recorded; the later task drops its own.
    if (race->fetched || race->timed_out) co_return;
    race->fetched = std::move(r);
    race->wake.cancel();
  };
  auto timeout = [](std::shared_ptr<UnlockRace> race, DispatchServices services) -> asio::awaitable<void> {
    co_await services.sleep(PROFILE_UNLOCK_TIMEOUT);
    if (race->fetched || race->timed_out) co_return;
    race->timed_out = true;
    race->wake.cancel();
  };
  // The fetch starts first, so an answer that is ready at once wins over a time-out that is too.
  asio::co_spawn(race->strand, fetch(race, services, url), asio::detached);
  asio::co_spawn(race->strand, timeout(race, services), asio::detached);
  // Wait on the strand, where the two tasks record their outcome.
  co_await asio::post(race->strand, asio::use_awaitable);
  // The flags are tested before each wait because a cancel wakes only a wait that is already
  // pending; an outcome recorded earlier would otherwise go unnoticed.
  while (!race->fetched && !race->timed_out) {
    boost::system::error_code ec;
    co_await race->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Tested first because fetched is empty after a time-out; once the loop has ended without one,
  // fetched holds a result and can be dereferenced.
  if (race->timed_out) {
    write_stderr("quarn: warning: profile stays locked (key fetch timed out)\n");
  } else if (!*race->fetched) {
    write_stderr(fmt::format("quarn: warning: profile stays locked ({})\n", escape_unsafe_chars(race->fetched->error().message)));
  }
}

asio::awaitable<CommandResult> transfer_setup(CommandContext& ctx) {
  const Cli& cli = ctx.cli;
  const DispatchServices services = dispatch_services();

  // Every hub dial asks the sign-in client for a fresh token.
  set_signal_token_provider([]() -> asio::awaitable<std::optional<std::string>> {
    // The services are looked up again at each call instead of captured, so a token source
    // installed later takes effect and the provider keeps no reference to this frame. A failed
    // token becomes none, not an error.
    auto token = co_await dispatch_services().access_token();
    if (!token) co_return std::nullopt;
    co_return std::move(*token);
  });

  ctx.settings = load_settings();
  // This refers into ctx.settings, which must therefore not be replaced further down.
  const AppSettings& s = *ctx.settings;
  set_verbose_lines(asks_verbose(cli.command) || env_switch("QUARN_VERBOSE"));

  // The flag beats the settings; a word that names no level leaves the standard one.
  std::optional<quarn::SecurityProfile> profile;
  if (cli.security_profile) {
    // The grammar's enum and the core's are separate types joined by their numeric code, so both
    // must number the levels alike: `paranoid` travels as 2.
    profile = static_cast<quarn::SecurityProfile>(static_cast<std::uint8_t>(*cli.security_profile));
  } else if (s.security_profile) {
    profile = parse_security_profile(*s.security_profile);
  }
  ctx.security.profile = profile.value_or(quarn::SecurityProfile::Standard);
  // The flag or the setting alone is enough to switch enforcement on; a setting of false does not
  // cancel the flag.
  ctx.security.enforce_verification = cli.require_verify || s.enforce_verification.value_or(false);
  ctx.ask = services.sas_question(cli.assume_yes);
  // Sharing is only ever switched off here: either the flag or the setting does it, and no branch
  // turns it back on.
  if (cli.no_usage_stats || s.share_usage == false) set_usage_sharing(false);
  if (cli.no_connection_diagnostics || s.share_diagnostics == false) set_diagnostics_sharing(false);

  auto diagnostics = transfer_diagnostics();
  // A setting that was never stored leaves the ledger on.
  diagnostics->set_ledger_enabled(s.diagnostics_enabled.value_or(true));
  diagnostics->set_hw_baseline(s.hw_bench);

  // Hubs without sign-in must keep working: a failed refresh is silent.
  auto token = co_await services.access_token();
  if (token) set_signal_bearer(std::move(*token));

  auto identity = make_self_signed_cert();
  // The only failure that ends the set-up; a missing token or an unknown level word lets it go on.
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  ctx.identity = std::move(*identity);
  co_return CommandResult{};
}

asio::awaitable<DispatchOutcome> run_command(std::vector<std::string> args) {
  auto parsed = parse_cli(args);
  // Help, version and usage errors leave here, before the profile, the settings or the network are
  // touched.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) co_return std::move(*exit);
  CommandContext ctx{std::move(std::get<Cli>(parsed)), std::nullopt, std::nullopt};
  // Called once the result is known. The context lives in this coroutine's frame, so the captured
  // reference holds across the awaits below.
  const auto ending = [&ctx](CommandResult result) { return CommandEnding{std::move(result), ctx.out(), ctx.usage}; };

  // Gives no result: a failure has already been printed as a warning, and the command goes on with
  // the profile locked.
  co_await unlock_profile();

  const std::size_t index = ctx.cli.command.index();
  if (needs_transfer_setup(index)) {
    auto setup = co_await transfer_setup(ctx);
    // A failed set-up ends the command before its arm is looked up.
    if (!setup) co_return ending(std::move(setup));
  }
  CommandArm arm = arm_of(index);
  if (!arm)
    co_return ending(std::unexpected(
        Error(ErrorKind::Other, fmt::format("`quarn {}` is not available in this build", command_name(index)))));
  // The arm borrows the context by reference, which holds because this coroutine waits for it to
  // finish before building the ending.
  CommandResult result = co_await arm(ctx);
  co_return ending(std::move(result));
}

}  // namespace quarn::cli
