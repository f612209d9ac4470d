// The dispatcher: parsing first, the profile unlock, and the transfer set-up's precedence rules.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/report/usage.hpp"
#include "agent/session/sas.hpp"
#include "cli/commands/connect_options.hpp"
#include "cli/shell/diagnostics_hooks.hpp"
#include "cli/shell/dispatch.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/sas_prompt.hpp"
#include "core/runtime.hpp"
#include "core/settings/security_profile.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/version.hpp"
#include "signal/bearer.hpp"

namespace quarn::cli {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends whole command lines through run_command while the key fetch, the clock, the security-code
// question and the access token are replaced by recorders. A line is parsed first, then a locked
// profile is unlocked, then the commands that need it get the transfer set-up, and last the
// registered arm runs and notes in seen_ what it was given. A refused line ends as ParseExit,
// everything else as CommandEnding. Arms, services, sharing switches and the bearer are
// process-wide, so SetUp and TearDown both reset them. seen_ and calls_ last for a whole test,
// across several runs.
class RecordingDiagnostics final : public TransferDiagnostics {
 public:
  // Stays empty until the switch is called, so a test can tell "never touched" from "set to
  // false".
  std::optional<bool> ledger;
  // Two levels: the outer one says whether the call was made, the inner one what it passed. An
  // empty inner value means the baseline was cleared.
  std::optional<std::optional<json::Value>> baseline;
  void set_ledger_enabled(bool on) override { ledger = on; }
  void set_hw_baseline(const std::optional<json::Value>& v) override { baseline = v; }
  std::optional<Bottleneck> bottleneck_verdict(const ProgressMeter&, double, Role) override { return std::nullopt; }
};

// What an arm saw when it ran.
struct Seen {
  bool ran = false;
  bool json = false;
  bool has_settings = false;
  bool has_identity = false;
  quarn::SecurityProfile profile = quarn::SecurityProfile::Standard;
  bool verification = false;
  // These two start as true and are overwritten by each arm run, so a check for false proves that
  // the arm saw a switch turned off.
  bool usage = true;
  bool diagnostics = true;
};

struct Calls {
  // Held while fetch_urls and sleeps grow, since the fetch and the time-out it races may run on
  // different runtime threads.
  std::mutex m;
  std::vector<std::string> fetch_urls;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<bool> sas_hooks;
  int tokens = 0;
};

// Holds the recorders and the helpers that write the on-disk state (settings, sealed marker) the
// dispatcher reads.
class Dispatch : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    // Starts from no arms at all, so only the commands registered below, or by the test itself,
    // can run.
    clear_command_arms();
    set_transfer_diagnostics(diag_);
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    set_signal_bearer(std::nullopt);
    install_services([](std::string) -> asio::awaitable<Result<void>> { co_return Result<void>{}; });
    // One arm serves both commands and copies out of the context whatever the tests check, because
    // the context belongs to that invocation.
    auto arm = [this](CommandContext& ctx) -> asio::awaitable<CommandResult> {
      seen_.ran = true;
      seen_.json = ctx.out().json();
      seen_.has_settings = ctx.settings.has_value();
      seen_.has_identity = ctx.identity.has_value() && !ctx.identity->fingerprint.empty();
      seen_.profile = ctx.security.profile;
      seen_.verification = ctx.security.verification_required();
      // The sharing switches are process-wide and not part of the context, so they are read here,
      // while the command is running.
      seen_.usage = usage_sharing();
      seen_.diagnostics = diagnostics_sharing();
      co_return CommandResult{};
    };
    // One command of each kind: send goes through the transfer set-up and code does not.
    register_command_arm<Send>(arm);
    register_command_arm<Code>(arm);
  }
  void TearDown() override {
    clear_command_arms();
    // The installed services capture this fixture, so they are dropped before it goes away.
    set_dispatch_services({});
    set_transfer_diagnostics(nullptr);
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    // A transfer command leaves a token provider behind; without this reset it would carry over
    // into the next test.
    set_signal_token_provider(nullptr);
    set_signal_bearer(std::nullopt);
    LocalStateTest::TearDown();
  }

  using Fetch = std::function<asio::awaitable<Result<void>>(std::string)>;
  // `question`: what the set-up gives each command as its security-code question.
  void install_services(Fetch fetch, bool immediate_timeout = true, SasHandler question = {}) {
    DispatchServices s;
    // The URL is noted before the test's own fetch runs, so a fetch that never answers is recorded
    // as well.
    s.fetch_profile_key = [this, fetch](std::string url) -> asio::awaitable<Result<void>> {
      {
        // The lock covers only this block and is released before the co_await, because a coroutine
        // may resume on another thread than the one that locked the mutex.
        std::lock_guard lock(calls_.m);
        calls_.fetch_urls.push_back(url);
      }
      co_return co_await fetch(url);
    };
    // The virtual clock: the time-out elapses as soon as it is armed.
    if (immediate_timeout) {
      // Notes the requested length and returns at once. The default fetch is ready just as fast,
      // and the tests that expect no warning depend on the fetch winning that tie.
      s.sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
        std::lock_guard lock(calls_.m);
        calls_.sleeps.push_back(d);
        co_return;
      };
    } else {
      // With a time-out that never fires, only the fetch can end the race, so its own message must
      // be the one reported.
      s.sleep = [](std::chrono::milliseconds) -> asio::awaitable<void> { co_await never(); };
    }
    // Records the flag for each command that asks, which is true when --yes was given, and hands
    // back the test's question, empty by default.
    s.sas_question = [this, question](bool yes) {
      calls_.sas_hooks.push_back(yes);
      return question;
    };
    // Reads token_ at the time of the call, so a test can change the answer between two runs
    // without installing the services again.
    s.access_token = [this]() -> asio::awaitable<Result<std::string>> {
      ++calls_.tokens;
      co_return token_;
    };
    set_dispatch_services(std::move(s));
  }

  // Waits on a timer set to the latest possible time, so it ends only by cancellation.
  // redirect_error puts that into ec, so the coroutine then ends normally instead of throwing.
  static asio::awaitable<void> never() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Takes the arguments without a program name, runs the full dispatcher and returns its outcome.
  // Standard error is always captured, and handed over only if err is given.
  DispatchOutcome run(std::vector<std::string> args, std::string* err = nullptr) {
    ::testing::internal::CaptureStderr();
    Runtime rt(2);
    auto f = asio::co_spawn(rt.executor(), run_command(std::move(args)), asio::use_future);
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    auto out = f.get();
    const std::string text = ::testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return out;
  }

  // The settings file sits in the state root and not in the account folder, so it applies with
  // nobody signed in.
  void write_settings(const std::string& doc) { quarn::test::write_bytes(root() / "gui_settings.json", doc); }

  // An active account whose profile is sealed and whose key is not cached.
  void locked_account(const std::string& marker_signal) {
    set_active_account("alice");
    std::filesystem::create_directories(account_dir());
    // The marker is what makes the profile count as sealed. An empty marker_signal writes an empty
    // signal value, which sends the unlock on to its next source for the URL.
    quarn::test::write_bytes(account_dir() / ".sealed",
                             R"({"gen":1,"signal":")" + marker_signal + R"(","v":1})");
  }

  // Shared with the dispatcher, which calls it during a run, while the test reads the recorded
  // values afterwards.
  std::shared_ptr<RecordingDiagnostics> diag_ = std::make_shared<RecordingDiagnostics>();
  Seen seen_;
  Calls calls_;
  // The default is a refusal, as for a signed-out user. Transfer commands must still succeed with
  // it, and the precedence test relies on that.
  Result<std::string> token_ = fail(ErrorKind::Other, "not signed in — run `quarn login`");
};

// A refused command line holds the other alternative, so get_if gives null and this returns false
// instead of throwing.
bool succeeded(const DispatchOutcome& o) {
  const auto* r = std::get_if<CommandEnding>(&o);
  return r && r->result.has_value();
}

TEST_F(Dispatch, CommandIndicesFollowTheDeclarationOrder) {
  EXPECT_EQ(command_name(command_index<Send>()), "send");
  EXPECT_EQ(command_name(command_index<EgressCheck>()), "egress-check");
  EXPECT_EQ(command_name(command_index<ProfileReset>()), "profile-reset");
  EXPECT_EQ(command_name(command_index<Config>()), "config");
  // Walks every alternative of the variant, so a newly added command is checked too: it must need
  // no transfer set-up unless it is one of these four names.
  for (std::size_t i = 0; i < std::variant_size_v<Command>; ++i) {
    const auto name = command_name(i);
    EXPECT_EQ(needs_transfer_setup(i), name == "send" || name == "batch" || name == "recv" || name == "tag") << name;
  }
}

TEST_F(Dispatch, AnUnregisteredCommandFailsWithItsName) {
  // The command is known to the parser but has no arm, since SetUp registers only send and code.
  auto o = run({"whoami"});
  ASSERT_TRUE(std::holds_alternative<CommandEnding>(o));
  EXPECT_EQ(std::get<CommandEnding>(o).result.error().message, "`quarn whoami` is not available in this build");
}

// One command's --json and usage mark reach its own ending, and never the next command's.
TEST_F(Dispatch, TheOutputModeAndTheUsageMarkBelongToOneInvocation) {
  // Replaces the arm from SetUp for this test. One arm gives both outcomes: with --json it fails
  // through the usage mark, without it succeeds and leaves the mark unset.
  register_command_arm<Code>([](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    if (ctx.cli.json) co_return ctx.usage.failure(Error(ErrorKind::Invalid, "refused"));
    co_return CommandResult{};
  });
  const auto refused = run({"--json", "code"});
  const auto passed = run({"code"});
  ASSERT_TRUE(std::holds_alternative<CommandEnding>(refused));
  ASSERT_TRUE(std::holds_alternative<CommandEnding>(passed));
  // Both endings are examined only after both commands have run, so anything the second run
  // changed in the first one's ending would show.
  const CommandEnding& r = std::get<CommandEnding>(refused);
  const CommandEnding& p = std::get<CommandEnding>(passed);
  EXPECT_TRUE(r.out.json());
  EXPECT_TRUE(r.usage.is_set());
  EXPECT_FALSE(r.result);
  EXPECT_FALSE(p.out.json());
  EXPECT_FALSE(p.usage.is_set());
  EXPECT_TRUE(p.result);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The same error is reported twice, once with each ending's own output and mark. The status
  // therefore depends on the mark alone: usage for the first, plain failure for the second.
  const int refused_status = report_failure(r.result.error(), r.out, r.usage);
  const int other_status = report_failure(r.result.error(), p.out, p.usage);
  const std::string out = ::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused_status, EXIT_USAGE);
  EXPECT_EQ(other_status, EXIT_FAILURE_STATUS);
  // The error was made with kind Invalid but is printed as Usage because of the mark. The second
  // report adds nothing here, as its output isn't in JSON mode.
  EXPECT_EQ(out, R"({"event":"error","kind":"Usage","message":"refused","transient":false})" "\n");
}

TEST_F(Dispatch, ARefusedCommandLineEndsBeforeTheUnlock) {
  // A locked account would cause a key fetch as soon as the unlock started, so an empty fetch_urls
  // shows that parsing came first.
  locked_account("wss://marker.example/ws");
  std::string err;
  auto o = run({"--no-such-option", "code"}, &err);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(o));
  EXPECT_EQ(std::get<ParseExit>(o).status, 2);
  EXPECT_TRUE(calls_.fetch_urls.empty());
  // For a refused line run_command prints nothing itself; the caller gets the status, 2, in the
  // ParseExit.
  EXPECT_EQ(err, "");
  EXPECT_FALSE(seen_.ran);
}

TEST_F(Dispatch, JsonAppliesToEveryCommand) {
  ASSERT_TRUE(succeeded(run({"--json", "code"})));
  EXPECT_TRUE(seen_.json);
  // The second run, without the flag, proves that JSON mode does not stick to the process.
  ASSERT_TRUE(succeeded(run({"code"})));
  EXPECT_FALSE(seen_.json);
}

TEST_F(Dispatch, UnlockOnlyForALockedProfile) {
  std::string err;
  ASSERT_TRUE(succeeded(run({"code"}, &err)));  // signed out
  EXPECT_TRUE(calls_.fetch_urls.empty());

  set_active_account("alice");  // signed in, not sealed
  ASSERT_TRUE(succeeded(run({"code"}, &err)));
  EXPECT_TRUE(calls_.fetch_urls.empty());

  // The third state: the marker exists, but sign_in has cached the key, so there is nothing to
  // fetch. The empty err also shows that no warning was printed.
  sign_in("alice");  // sealed, but the key is cached
  quarn::test::write_bytes(account_dir() / ".sealed", R"({"gen":3,"signal":"","v":1})");
  ASSERT_TRUE(succeeded(run({"code"}, &err)));
  EXPECT_TRUE(calls_.fetch_urls.empty());
  EXPECT_EQ(err, "");
}

TEST_F(Dispatch, UnlockAsksTheRecordedKeyService) {
  locked_account("wss://marker.example/ws");
  // The metadata is in place from the first run on, so that run proves the marker's URL wins over
  // it.
  quarn::test::write_bytes(account_dir() / "profile.meta.json", R"({"signal":"wss://meta.example/ws","v":1})");
  std::string err;
  ASSERT_TRUE(succeeded(run({"code"}, &err)));
  EXPECT_EQ(err, "");

  // Rewrites the marker without a URL while the metadata stays, then the metadata is removed as
  // well. Each step takes away the source that answered before.
  locked_account("");  // no URL in the marker: the profile's metadata
  ASSERT_TRUE(succeeded(run({"code"}, &err)));
  std::filesystem::remove(account_dir() / "profile.meta.json");
  ASSERT_TRUE(succeeded(run({"code"}, &err)));  // neither: the built-in hub
  // Exactly one fetch per run, in order: marker, metadata, built-in default.
  EXPECT_EQ(calls_.fetch_urls,
            (std::vector<std::string>{"wss://marker.example/ws", "wss://meta.example/ws", DEFAULT_SIGNAL_URL}));
  EXPECT_TRUE(seen_.ran);
}

TEST_F(Dispatch, AKeyFetchThatNeverAnswersTimesOutAfterFiveSecondsAndTheCommandGoesOn) {
  locked_account("wss://marker.example/ws");
  // The fetch hangs for good and the replaced clock returns at once, so the time-out path runs
  // without a real wait of five seconds.
  install_services([](std::string) -> asio::awaitable<Result<void>> {
    co_await never();
    co_return Result<void>{};
  });
  std::string err;
  ASSERT_TRUE(succeeded(run({"code"}, &err)));
  EXPECT_EQ(err, "quarn: warning: profile stays locked (key fetch timed out)\n");
  // One sleep of 5000 ms was requested; the virtual clock checks the length that real users would
  // wait.
  EXPECT_EQ(calls_.sleeps, (std::vector<std::chrono::milliseconds>{5000ms}));
  EXPECT_TRUE(seen_.ran);
}

TEST_F(Dispatch, AFailingKeyFetchWarnsWithItsMessage) {
  locked_account("wss://marker.example/ws");
  install_services(
      [](std::string) -> asio::awaitable<Result<void>> {
        // The warning puts this text in parentheses as it is, even though it contains a pair of
        // its own.
        co_return fail(ErrorKind::Other, "bad profile key length (7)");
      },
      /*immediate_timeout=*/false);
  std::string err;
  ASSERT_TRUE(succeeded(run({"code"}, &err)));
  EXPECT_EQ(err, "quarn: warning: profile stays locked (bad profile key length (7))\n");
  EXPECT_TRUE(seen_.ran);
}

// The fetch wins and the unlock returns; the time-out it raced wakes a moment later and must end
// on what its own frame holds (the sanitizers see any read of the unlock's freed state).
TEST_F(Dispatch, TheTimeOutThatLostTheRaceEndsOnItsOwnAfterTheUnlockReturned) {
  locked_account("wss://marker.example/ws");
  install_services([](std::string) -> asio::awaitable<Result<void>> { co_return fail(ErrorKind::Other, "refused"); });
  // Starts from the services just installed and changes only the sleep, so the fetch that fails at
  // once stays in place.
  DispatchServices s = dispatch_services();
  // Shared with the sleep's lambda, because the sleeper sets it after unlock_profile has already
  // returned.
  auto woke = std::make_shared<std::promise<void>>();
  auto woken = woke->get_future();
  s.sleep = [woke](std::chrono::milliseconds) -> asio::awaitable<void> {
    // 100 ms is long enough for the failing fetch to win and short enough to keep the test quick.
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    woke->set_value();
  };
  set_dispatch_services(std::move(s));
  ::testing::internal::CaptureStderr();
  {
    // The runtime is the test's own and outlives the unlock, so the losing time-out still has
    // threads to wake up on.
    Runtime rt(2);
    auto unlocked = asio::co_spawn(rt.executor(), unlock_profile(), asio::use_future);
    ASSERT_EQ(unlocked.wait_for(60s), std::future_status::ready);
    unlocked.get();
    // Waits for the loser to wake before the runtime ends; otherwise the late wake-up under test
    // might never happen.
    EXPECT_EQ(woken.wait_for(60s), std::future_status::ready);
    // The woken task's last steps run on the runtime's threads, which its end joins.
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "quarn: warning: profile stays locked (refused)\n");
}

TEST_F(Dispatch, CommandsWithoutTheTransferSetUpTouchNoTransferSettings) {
  // Every value here differs from its default and the flags below do too, so one read too many in
  // a plain command would change a field checked afterwards.
  write_settings(R"({"share_usage":false,"share_diagnostics":false,"security_profile":"paranoid",)"
                 R"("enforce_verification":true,"diagnostics_enabled":false})");
  ASSERT_TRUE(succeeded(run({"--no-usage-stats", "--require-verify", "code"})));
  EXPECT_FALSE(seen_.has_settings);
  EXPECT_FALSE(seen_.has_identity);
  EXPECT_TRUE(seen_.usage);
  EXPECT_TRUE(seen_.diagnostics);
  EXPECT_FALSE(seen_.verification);
  EXPECT_EQ(seen_.profile, quarn::SecurityProfile::Standard);
  // Checks that the optional is empty, meaning the ledger switch was not called at all, which is
  // stricter than checking its value.
  EXPECT_FALSE(diag_->ledger);
  EXPECT_FALSE(diag_->baseline);
  EXPECT_TRUE(calls_.sas_hooks.empty());
  EXPECT_EQ(calls_.tokens, 0);
}

struct SetupCase {
  const char* name;
  std::string settings;
  std::vector<std::string> flags;
  quarn::SecurityProfile profile;
  // diagnostics is the sharing of connection diagnostics and ledger the local ledger switch. They
  // come from separate settings, share_diagnostics and diagnostics_enabled, and don't affect each
  // other.
  bool verification, usage, diagnostics, ledger;
};

TEST_F(Dispatch, TransferSetUpPrecedence) {
  using P = quarn::SecurityProfile;
  // A --security-profile flag replaces the setting. Verification is on if the flag, the setting or
  // the paranoid level asks for it, and sharing is off if either the flag or the setting turns it
  // off. "Paranoid " with its trailing space does not parse, so the level stays Standard.
  const SetupCase cases[] = {
      {"defaults", "{}", {}, P::Standard, false, true, true, true},
      {"settings profile", R"({"security_profile":"simple"})", {}, P::Simple, false, true, true, true},
      {"flag beats settings", R"({"security_profile":"simple"})", {"--security-profile", "paranoid"}, P::Paranoid,
       true, true, true, true},
      {"unparsable setting keeps the default", R"({"security_profile":"Paranoid "})", {}, P::Standard, false, true,
       true, true},
      {"enforce_verification", R"({"enforce_verification":true})", {}, P::Standard, true, true, true, true},
      {"--require-verify", R"({"enforce_verification":false})", {"--require-verify"}, P::Standard, true, true, true,
       true},
      {"--no-usage-stats beats share_usage", R"({"share_usage":true})", {"--no-usage-stats"}, P::Standard, false,
       false, true, true},
      {"share_usage false", R"({"share_usage":false})", {}, P::Standard, false, false, true, true},
      {"--no-connection-diagnostics beats share_diagnostics", R"({"share_diagnostics":true})",
       {"--no-connection-diagnostics"}, P::Standard, false, true, false, true},
      {"share_diagnostics false", R"({"share_diagnostics":false})", {}, P::Standard, false, true, false, true},
      {"ledger off", R"({"diagnostics_enabled":false})", {}, P::Standard, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are process-wide, so they are turned on again before each case; one left off
    // by an earlier case could make a later one pass or fail wrongly.
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    write_settings(c.settings);
    std::vector<std::string> args = c.flags;
    // The flags are global options and therefore stand before the subcommand.
    args.insert(args.end(), {"send", "file.txt"});
    ASSERT_TRUE(succeeded(run(args)));
    EXPECT_TRUE(seen_.has_settings);
    EXPECT_TRUE(seen_.has_identity);
    EXPECT_EQ(seen_.profile, c.profile);
    EXPECT_EQ(seen_.verification, c.verification);
    EXPECT_EQ(seen_.usage, c.usage);
    EXPECT_EQ(seen_.diagnostics, c.diagnostics);
    // Compares an optional with a bool, so the check fails on a wrong value and also when the
    // switch was never called.
    EXPECT_EQ(diag_->ledger, c.ledger);
  }
}

// Two commands of one process, one under paranoid and one under simple, each with a receive job
// still to run when the other has been set up: each job takes its own command's level, so the
// paranoid one asks its question for the code and the simple one goes on without asking.
TEST_F(Dispatch, EachCommandsJobKeepsItsOwnLevel) {
  // Shared by both commands' questions and counted atomically, since the handler may run on
  // another thread than the test.
  auto asked = std::make_shared<std::atomic<int>>(0);
  install_services(
      [](std::string) -> asio::awaitable<Result<void>> { co_return Result<void>{}; }, true,
      [asked](SasPrompt) -> asio::awaitable<bool> {
        ++*asked;
        co_return true;
      });
  std::vector<CommandContext> commands;
  register_command_arm<Recv>([&commands](CommandContext& ctx) -> asio::awaitable<CommandResult> {
    // Keeps a copy of the context, because the jobs below run after both commands have ended.
    commands.push_back(ctx);
    co_return CommandResult{};
  });
  ASSERT_TRUE(succeeded(run({"--security-profile", "paranoid", "recv", "--code", "levels-paranoid-room"})));
  ASSERT_TRUE(succeeded(run({"--security-profile", "simple", "recv", "--code", "levels-simple-room"})));
  ASSERT_EQ(commands.size(), 2u);

  struct Lane {
    const char* name;
    int asks;
  };
  // Same order as the two runs above: index 0 is the paranoid command and must ask once, index 1
  // the simple one and must not ask.
  const Lane lanes[] = {{"paranoid", 1}, {"simple", 0}};
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(lanes[i].name);
    const CommandContext& ctx = commands[i];
    ASSERT_TRUE(ctx.settings);
    // The job's options and its security-code step, made as the receive command makes them.
    const ConnArgs& conn = std::get<Recv>(ctx.cli.command).path_args.conn;
    // Built from the command's saved context after both set-ups are done. If the level were read
    // from process-wide state, both jobs would get the simple level of the later command.
    const SecurityOptions security = build_connect_options(conn, *ctx.settings, ctx.security).connect.security;
    SasPrompt prompt;
    prompt.sas = "13572468";
    // Room and fingerprint differ between the two lanes, so a confirmation in the first can't
    // answer for the second.
    prompt.room_code = std::string("levels-") + lanes[i].name + "-room";
    prompt.peer_fingerprint = std::string("fp-levels-") + lanes[i].name;
    prompt.role = SAS_ROLE_RECEIVER;
    // The counter runs on across both lanes, so each lane checks the difference and not the total.
    const int before = asked->load();
    asio::io_context io;
    auto confirmed = asio::co_spawn(io, job_sas_step(ctx.ask, security)(prompt), asio::use_future);
    // Runs the job on this thread and returns once no work is left, so the get() below does not
    // block.
    io.run();
    // Both jobs confirm, the paranoid one because the question answered true and the simple one
    // without asking. Only the count tells them apart.
    EXPECT_TRUE(confirmed.get());
    EXPECT_EQ(asked->load() - before, lanes[i].asks);
  }
}

TEST_F(Dispatch, TransferSetUpPassesTheBaselineTheHookAndTheBearer) {
  // The saved benchmark is passed on as the inner value of hw_bench, unchanged: the hook must
  // receive {"mib":64}.
  write_settings(R"({"hw_bench":{"mib":64}})");
  token_ = std::string("tok-1");
  ASSERT_TRUE(succeeded(run({"--yes", "send", "f"})));
  ASSERT_TRUE(diag_->baseline && *diag_->baseline);
  EXPECT_EQ(json::to_string(**diag_->baseline), R"({"mib":64})");
  // One entry for the one command, true because of --yes.
  EXPECT_EQ(calls_.sas_hooks, std::vector<bool>{true});
  EXPECT_EQ(signal_bearer(), "tok-1");
  ASSERT_TRUE(signal_token_provider());

  // A refused refresh is silent and leaves the command without a bearer.
  set_signal_bearer(std::nullopt);
  write_settings("{}");
  token_ = fail(ErrorKind::Other, "session expired (invalid_grant) — run `quarn login`");
  std::string err;
  ASSERT_TRUE(succeeded(run({"send", "f"}, &err)));
  EXPECT_EQ(err, "");
  EXPECT_EQ(signal_bearer(), std::nullopt);
  // The outer optional is still set from the first run, so the inner one is the real check:
  // without hw_bench in the settings the baseline is passed as empty.
  ASSERT_TRUE(diag_->baseline);
  EXPECT_FALSE(*diag_->baseline);  // cleared
  EXPECT_EQ(calls_.sas_hooks, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quarn::cli
