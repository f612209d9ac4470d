// The start-up sequence with recorders in place of the outside world: the order of the steps, what
// ends start-up where, and the switches published from the environment and the settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/bench/bench_report.hpp"
#include "core/json.hpp"
#include "tests/support/process.hpp"
#include "webd/shell/startup.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;

// Each service records its name (and what it was given, where that matters) in `calls`.
struct Recorder {
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  std::map<std::string, std::string, std::less<>> env;
  AppSettings settings;
  // Just success or failure matters here: on success the bind service hands out its own
  // UniqueFd(-1), and on failure it copies this error.
  Result<UniqueFd> bind_result = UniqueFd(-1);
  ProbeOutcome probe;
  std::optional<std::string> token = std::nullopt;
  std::string download_dir;
  int tokens_made = 0;

  // The returned lambdas hold a pointer to this recorder, so it must stay in place and outlive any
  // Startup that keeps them. The tests declare the recorder before the Startup for that order of
  // destruction.
  StartupServices services() {
    StartupServices s;
    // A local helper, so the services capture it by value; a reference to it would dangle once
    // this function returns.
    auto note = [this](std::string name) { calls.push_back(std::move(name)); };
    s.print = [this](std::string_view line) { lines.emplace_back(line); };
    s.env = [this](std::string_view name) -> std::optional<std::string> {
      // The map's std::less<> comparator lets find take the string_view without building a string
      // first.
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    s.init_tls = [note] { note("init_tls"); };
    s.create_running_marker = [note] { note("running_marker"); };
    s.open_stored_account = [note] { note("open_stored_account"); };
    s.install_bearer_provider = [note] { note("bearer_provider"); };
    s.start_firewall_thread = [note](std::shared_ptr<FirewallRecord>) { note("firewall_thread"); };
    s.start_embedded_hub = [note](const DaemonArgs&) -> Result<std::string> {
      note("embedded_hub");
      return std::string("ws://127.0.0.1:8080/ws");
    };
    // Always signed in, so the profile-key step has a reason to run. This service, like
    // load_settings and random_token, leaves no entry in `calls`.
    s.signed_in = [] { return true; };
    s.fetch_profile_key = [note](const std::string& url, std::shared_ptr<AsyncMutex>) { note("profile_key:" + url); };
    s.load_settings = [this] { return settings; };
    s.set_usage_sharing = [note](bool on) { note(std::string("usage:") + (on ? "on" : "off")); };
    s.set_diagnostics_sharing = [note](bool on) { note(std::string("diagnostics:") + (on ? "on" : "off")); };
    s.set_ledger_enabled = [note](bool on) { note(std::string("ledger:") + (on ? "on" : "off")); };
    s.access_token = [this, note] {
      note("access_token");
      return token;
    };
    s.set_signal_bearer = [note](std::string t) { note("bearer:" + t); };
    // Numbered tokens show the order of the draws: the first is "random-1", the second "random-2".
    s.random_token = [this] { return "random-" + std::to_string(++tokens_made); };
    s.default_download_dir = [this] { return download_dir; };
    s.start_tag_supervisor = [note](const AppState&) { note("tag_supervisor"); };
    s.build_router = [note](const AppState&) -> std::shared_ptr<const WebRouter> {
      note("router");
      return nullptr;
    };
    s.bind = [this, note](const std::string& addr) {
      note("bind:" + addr);
      if (!bind_result) return Result<UniqueFd>(std::unexpected(bind_result.error()));
      return Result<UniqueFd>(UniqueFd(-1));
    };
    s.config_dir = [] { return std::optional<fs::path>("/cfg"); };
    s.probe = [this, note](const std::string& addr, const std::optional<fs::path>&) {
      note("probe:" + addr);
      return probe;
    };
    s.staging_dir = [] { return fs::path("/staging"); };
    s.clear_staging = [note](const fs::path&) -> std::optional<std::string> {
      note("clear_staging");
      return std::nullopt;
    };
    // Joined to the "/cfg" from config_dir, this gives the /cfg/webd-token path that start-up
    // prints.
    s.write_token_file = [note](const fs::path& dir, std::string_view t) -> Result<fs::path> {
      note("token_file:" + std::string(t));
      return dir / "webd-token";
    };
    s.open_browser = [note](const std::string& url) { note("browser:" + url); };
    // Returns at once with success, where a real server would keep running, so run_startup comes
    // back with its status.
    s.serve = [note](UniqueFd, std::shared_ptr<const WebRouter>) -> Result<void> {
      note("serve");
      return {};
    };
    return s;
  }

  // Runs the whole sequence on a fresh Startup and, when asked, moves it out afterwards so a test
  // can look at the state it built.
  int run(std::vector<std::string> argv, Startup* out = nullptr) {
    Startup startup;
    startup.services = services();
    startup.argv = std::move(argv);
    const int status = run_startup(startup);
    if (out) *out = std::move(startup);
    return status;
  }
};

std::size_t index_of(const std::vector<std::string>& calls, std::string_view prefix) {
  auto it = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
  return static_cast<std::size_t>(it - calls.begin());
}

TEST(Startup, StepTableInOrder) {
  const auto steps = startup_steps();
  ASSERT_EQ(steps.size(), 29u);
  // Step numbers start at 1 while the table is indexed from 0, so steps[5] is step 6. A step added
  // or taken out shifts every later index checked below.
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].number, static_cast<int>(i + 1));
  EXPECT_EQ(steps[5].name, "command_line");
  EXPECT_EQ(steps[11].name, "cipher_figures");
  EXPECT_EQ(steps[12].name, "signal_bearer");
  EXPECT_EQ(steps[22].name, "bind");
  EXPECT_EQ(steps[23].name, "busy_port");
  EXPECT_EQ(steps[26].name, "token_file");
  EXPECT_EQ(steps[27].name, "browser");
  EXPECT_EQ(steps[28].name, "serve");
}

TEST(Startup, FullSequenceOrder) {
  Recorder r;
  r.token = "hub-token";
  // The spaces around the value are trimmed: "  local-tok " reaches the token file, the browser
  // URL and the state as "local-tok".
  r.env = {{"QUARN_WEBD_TOKEN", "  local-tok "}};
  Startup s;
  ASSERT_EQ(r.run({"--embed-signal"}, &s), 0);
  // The whole list is compared, so an extra call fails the test as surely as a missing or
  // misplaced one. There is no probe entry, since the bind succeeded.
  const std::vector<std::string> expected{
      "init_tls",
      "running_marker",
      "open_stored_account",
      "bearer_provider",
      "firewall_thread",
      "embedded_hub",
      "profile_key:ws://127.0.0.1:8080/ws",
      "usage:on",
      "diagnostics:on",
      "ledger:on",
      "access_token",
      "bearer:hub-token",
      "tag_supervisor",
      "router",
      "bind:127.0.0.1:7777",
      "clear_staging",
      "token_file:local-tok",
      "browser:http://127.0.0.1:7777/?token=local-tok",
      "serve",
  };
  EXPECT_EQ(r.calls, expected);
  ASSERT_TRUE(s.state);
  // The address is the one the embedded hub service returned, and it is also the one the
  // profile-key fetch was given.
  EXPECT_EQ(s.state->signal_url, "ws://127.0.0.1:8080/ws");
  EXPECT_EQ(*s.state->local_token, "local-tok");
  // The first random token drawn goes to the CSRF value, because the local token came from the
  // environment. Had a local token been drawn before it, this would be "random-2".
  EXPECT_EQ(s.state->csrf_token, "random-1");
  EXPECT_TRUE(s.state->allowed_hosts->empty());
  const std::vector<std::string> lines{
      "quarn web UI on http://127.0.0.1:7777/  (quarnd's own HTTP/1.1 server)",
      "quarnd: local access token in /cfg/webd-token",
      "quarnd: authorized entry point (carries this session's token): http://127.0.0.1:7777/?token=local-tok",
  };
  EXPECT_EQ(r.lines, lines);
}

TEST(Startup, WhereStartUpEnds) {
  {
    SCOPED_TRACE("help, after the running marker and the sign-in store");
    Recorder r;
    // The odd address "x:1" raises no complaint: help ends the run with status 0 before any bind.
    // The five calls come from steps ahead of the command line, so they happen whatever the
    // arguments say.
    EXPECT_EQ(r.run({"--addr", "x:1", "-h"}), 0);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"init_tls", "running_marker", "open_stored_account",
                                                 "bearer_provider", "firewall_thread"}));
    EXPECT_EQ(r.lines, std::vector<std::string>{std::string(DAEMON_USAGE)});
  }
  {
    SCOPED_TRACE("a refused command line ends at its step with status 2");
    Recorder r;
    // A bad command line gives status 2, while the later failures in this test give 1. The reason
    // is printed before the usage text; help prints the usage alone.
    EXPECT_EQ(r.run({"--addr", "127.0.0.1:1", "--max-conns", "3"}), 2);
    EXPECT_EQ(r.calls, (std::vector<std::string>{"init_tls", "running_marker", "open_stored_account",
                                                 "bearer_provider", "firewall_thread"}));
    EXPECT_EQ(r.lines, (std::vector<std::string>{"quarnd: unknown option --max-conns", std::string(DAEMON_USAGE)}));
  }
  {
    SCOPED_TRACE("a refused address binds nothing");
    Recorder r;
    EXPECT_EQ(r.run({"--addr", "0.0.0.0:7777"}), 1);
    EXPECT_EQ(index_of(r.calls, "bind"), r.calls.size());
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_TRUE(r.lines[0].starts_with("quarnd: refusing to bind non-loopback address 0.0.0.0:7777 without"));
  }
  {
    SCOPED_TRACE("an allowed exposed address warns and opens no browser");
    Recorder r;
    // Naming allowed hosts is what lets the exposed address through, unlike the case above. The
    // list is split at commas, trimmed and lower-cased, and empty items are dropped, so " Box.LAN
    // ,, " leaves the single entry "box.lan".
    r.env = {{"QUARN_WEBD_ALLOWED_HOSTS", " Box.LAN ,, "}};
    Startup s;
    EXPECT_EQ(r.run({"--addr", "0.0.0.0:7777"}, &s), 0);
    EXPECT_EQ(*s.state->allowed_hosts, std::vector<std::string>{"box.lan"});
    EXPECT_EQ(index_of(r.calls, "browser"), r.calls.size());
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.starts_with("quarnd: warning: "); }),
              1);
  }
  {
    SCOPED_TRACE("another bind failure");
    Recorder r;
    // The kind is Io and not Conflict, so start-up reports the failure at once without probing who
    // holds the port.
    r.bind_result = fail(ErrorKind::Io, "Permission denied (os error 13)");
    EXPECT_EQ(r.run({}), 1);
    EXPECT_EQ(r.lines.back(), "quarnd: cannot bind 127.0.0.1:7777: Permission denied (os error 13)");
    EXPECT_EQ(index_of(r.calls, "probe"), r.calls.size());
  }
  {
    SCOPED_TRACE("serving fails");
    Recorder r;
    Startup s;
    // Recorder::run fills in its own services, so this case prepares the Startup by hand to
    // replace `serve` after the others are set. With no argv the defaults apply.
    s.services = r.services();
    s.services.serve = [](UniqueFd, std::shared_ptr<const WebRouter>) -> Result<void> {
      return fail(ErrorKind::Io, "accept: boom");
    };
    EXPECT_EQ(run_startup(s), 1);
    EXPECT_EQ(r.lines.back(), "quarnd: server error: accept: boom");
  }
}

TEST(Startup, BusyPort) {
  // The Conflict kind marks a busy port and leads to the probe. The text is just carried into the
  // message when the holder is something else.
  const Error in_use(ErrorKind::Conflict, "Address already in use (os error 98)");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    ProbeOutcome probe;
    int status;
    std::string line;
    // The URL the browser must get; none means the probe has to be the last call.
    std::optional<std::string> opened;
  };
  const Case cases[] = {
      {"a daemon with a token opens its entry URL", {}, {Holder::Daemon, "their-tok"}, 0,
       "quarnd: already running at http://127.0.0.1:7777/ — opening the browser",
       "http://127.0.0.1:7777/?token=their-tok"},
      {"a daemon without a token file opens the base URL", {}, {Holder::Daemon, std::nullopt}, 0,
       "quarnd: already running at http://127.0.0.1:7777/ — opening the browser", "http://127.0.0.1:7777/"},
      {"no-open only prints", {"--no-open"}, {Holder::Daemon, "their-tok"}, 0,
       "quarnd: already running at http://127.0.0.1:7777/", std::nullopt},
      {"something else", {}, {Holder::Other, "their-tok"}, 1,
       "quarnd: cannot bind 127.0.0.1:7777: Address already in use (os error 98) (the port is in use by something "
       "that does not look like quarnd)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    r.bind_result = std::unexpected(in_use);
    // The last case also supplies "their-tok", which must have no effect, since a holder that is
    // not a daemon gets no browser visit.
    r.probe = c.probe;
    EXPECT_EQ(r.run(c.argv), c.status);
    EXPECT_EQ(r.lines.back(), c.line);
    EXPECT_EQ(r.calls.back(), c.opened ? "browser:" + *c.opened : "probe:127.0.0.1:7777");
    // The running daemon's token file stays as it is, and nothing is served or cleared.
    for (const char* never : {"token_file", "clear_staging", "serve"})
      EXPECT_EQ(index_of(r.calls, never), r.calls.size()) << never;
  }
}

TEST(Startup, SeedsTheGrantedFolders) {
  quarn::testing::TempDir root("webd-startup");
  // Resolving the temp path first makes the expected folders match whether or not start-up
  // resolves links itself.
  const fs::path base = fs::canonical(root.path());
  const fs::path home = base / "home";
  fs::create_directories(home / "Downloads");
  fs::create_directories(home / "cloud");
  Recorder r;
  r.env = {{"HOME", home.string()}};
  r.download_dir = (home / "Downloads").string();
  r.settings.out_dir = home.string();
  r.settings.cloud_dest_dir = " " + (home / "cloud").string() + " ";
  r.settings.s3_dest_dir = "/";
  Startup s;
  ASSERT_EQ(r.run({}, &s), 0);
  EXPECT_EQ(s.state->download_dir, home / "Downloads");
  // Four folders are offered and two are granted. The home folder itself and "/" are left out as
  // too broad, while the cloud folder is accepted once its surrounding spaces are trimmed.
  EXPECT_EQ(s.state->granted_dirs->value, (std::set<fs::path>{home / "Downloads", home / "cloud"}));
  // The step let go of the lock.
  EXPECT_TRUE(s.state->granted_dirs->lock.try_lock());

  // HOME is the home folder; a Windows profile variable means nothing here.
  fs::create_directories(base / "profile");
  Recorder other;
  // The two variables name different folders. If USERPROFILE were taken as the home, the out_dir
  // below would look like an ordinary folder and be granted, and the set would not be empty.
  other.env = {{"HOME", home.string()}, {"USERPROFILE", (base / "profile").string()}};
  other.settings.out_dir = home.string();
  Startup t;
  ASSERT_EQ(other.run({}, &t), 0);
  EXPECT_TRUE(t.state->granted_dirs->value.empty());
}

TEST(Startup, ConsentFlags) {
  struct Case {
    // Unset and empty are separate inputs, and so are a setting that was not stored and one stored
    // as false.
    std::optional<std::string> env;
    std::optional<bool> setting;
    const char* published;
  };
  // The variable is looked at first: "false", "0", "no" and "off" refuse even over a true setting,
  // and other readable text such as "yes" agrees even over a false one. An empty or unset
  // variable, or one that is not valid UTF-8 like "\xff", leaves the choice to the setting. With
  // no setting either, the answer is on.
  const Case cases[] = {
      {"False", false, "usage:on"},  // compared as is: only the lower-case word refuses
      {"false", true, "usage:off"},  {"0", std::nullopt, "usage:off"}, {"no", true, "usage:off"},
      {"off", true, "usage:off"},    {"yes", false, "usage:on"},       {"", false, "usage:off"},
      {"", std::nullopt, "usage:on"}, {std::nullopt, false, "usage:off"}, {std::nullopt, std::nullopt, "usage:on"},
      {"\xff", false, "usage:off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    Recorder r;
    if (c.env) r.env["QUARN_SHARE_USAGE"] = *c.env;
    r.settings.share_usage = c.setting;
    r.run({});
    EXPECT_LT(index_of(r.calls, c.published), r.calls.size());
    // Each row is also put to consent_flag directly, so the function and the switch published by
    // the full sequence must agree.
    EXPECT_EQ(consent_flag(c.env ? std::optional<std::string_view>(*c.env) : std::nullopt, c.setting),
              std::string_view(c.published) == "usage:on");
  }
  Recorder r;
  // The variable and the stored setting both refuse here, and the diagnostics and ledger switches
  // must both be published as off.
  r.env["QUARN_SHARE_DIAGNOSTICS"] = "off";
  r.settings.diagnostics_enabled = false;
  r.run({});
  EXPECT_LT(index_of(r.calls, "diagnostics:off"), r.calls.size());
  EXPECT_LT(index_of(r.calls, "ledger:off"), r.calls.size());
}

TEST(Startup, CipherFiguresReachTheState) {
  const auto bench = [](double aes, std::optional<double> chacha) {
    BenchReport report;
    report.crypto_bps = aes;
    report.crypto_chacha_bps = chacha;
    // Encoding and parsing again gives the report the JSON form in which the settings hold it, so
    // the test goes through the real decoding.
    return *json::parse(encode_bench_report(report));
  };
  struct Figures {
    const char* name;
    std::optional<json::Value> hw_bench;
    // None and zeros differ: none means no report with both rates was seen, while zeros mean both
    // were there but could not be used.
    std::optional<CipherFigures> figures;
  };
  // In the second row the AES rate of 0 is not positive, so the sound ChaCha20 rate of 3e9 is
  // dropped with it and the result is {0, 0}. A missing ChaCha20 rate gives none instead. A
  // setting that is no benchmark at all is passed over and start-up goes on.
  const Figures figures[] = {
      {"both rates", bench(4e9, 3e9), CipherFigures{4e9, 3e9}},
      {"an unusable rate gives zeros", bench(0, 3e9), CipherFigures{0, 0}},
      {"no ChaCha20 stage", bench(4e9, std::nullopt), std::nullopt},
      {"no benchmark", std::nullopt, std::nullopt},
      {"not a benchmark", json::Value("x"), std::nullopt},
  };
  for (const auto& f : figures) {
    SCOPED_TRACE(f.name);
    Recorder r;
    r.settings.hw_bench = f.hw_bench;
    Startup s;
    r.run({}, &s);
    EXPECT_EQ(s.cipher_figures, f.figures);
    ASSERT_TRUE(s.state);
    EXPECT_EQ(s.state->cipher_figures->get(), f.figures) << "the state each transfer's options are filled from";
  }
}

}  // namespace
}  // namespace quarn::webd
