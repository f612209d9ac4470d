// The firewall record, its start-up probe and its jobs over a layer that plays Windows: registry
// switches, netsh output and an elevated PowerShell that records each script and carries it out on
// a rule list. The routes start one job at a time, a job's outcome lands in the record, and a rule
// of another program is never the program's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "core/firewall.hpp"
#include "platform/firewall_os.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"
#include "webd/firewall/firewall_jobs.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegistryType;
using platform::RegistryValue;

constexpr const char* PROGRAM = "C:\\Program Files\\O'Brien\\quarnd.exe";
constexpr const char* OTHER = "C:\\Tools\\other.exe";

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out + std::string(2, '\0');
}

std::string from_utf16le(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<char>(bytes[i]));
  return out;
}

RegistryValue switch_value(std::uint32_t n) {
  std::string data;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return RegistryValue{"EnableFirewall", RegistryType::Number32, data};
}

struct FirewallRule {
  std::string direction;  // "In" or "Out"
  std::string protocol;
  std::string program;
};

// Windows as far as the probe and the jobs see it.
class WindowsLike : public platform::SystemFirewallOs {
 public:
  std::map<std::string, std::uint32_t> switches;  // key path -> EnableFirewall
  std::optional<std::string> netsh_output;
  std::optional<fs::path> program = fs::path(PROGRAM);
  int elevation_exit = 0;  // 1: the user declined
  bool carry_out = true;   // whether an elevated script changes the rules

  std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = switches.find(std::string(key));
    if (name != "EnableFirewall" || it == switches.end()) return std::nullopt;
    return switch_value(it->second);
  }
  std::optional<std::vector<RegistryValue>> registry_values(std::string_view) override {
    std::lock_guard lock(mu_);
    std::vector<RegistryValue> out;
    for (const auto& r : rules_) {
      const std::string text = "v2.31|Action=Allow|Active=TRUE|Dir=" + r.direction + "|Protocol=" +
                               (r.protocol == "UDP" ? "17" : "6") + "|App=" + r.program + "|Name=quarn|";
      out.push_back(RegistryValue{"rule", RegistryType::Text, utf16le(text)});
    }
    return out;
  }
  std::optional<fs::path> program_path() override {
    std::lock_guard lock(mu_);
    return program;
  }
  std::optional<std::string> run_capture(const platform::ProcessCommand&) override {
    std::lock_guard lock(mu_);
    ++netsh_runs_;
    return netsh_output;
  }
  // The elevated PowerShell: the script is the launcher's encoded command.
  platform::OsResult<int> run_wait(const platform::ProcessCommand& cmd) override {
    const std::string& launcher = cmd.args.back();
    const std::string mark = "'-EncodedCommand','";
    const auto at = launcher.find(mark) + mark.size();
    auto decoded = base64_decode(launcher.substr(at, launcher.find('\'', at) - at));
    const std::string script = decoded ? from_utf16le(*decoded) : "<not base64>";
    std::unique_lock lock(mu_);
    scripts_.push_back(script);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_; });
    if (elevation_exit == 0 && carry_out) run_script(script);
    return elevation_exit;
  }

  void add_rule(FirewallRule r) {
    std::lock_guard lock(mu_);
    rules_.push_back(std::move(r));
  }
  std::vector<FirewallRule> rules_of(const std::string& program) {
    std::lock_guard lock(mu_);
    std::vector<FirewallRule> out;
    for (const auto& r : rules_)
      if (r.program == program) out.push_back(r);
    return out;
  }
  int netsh_runs() {
    std::lock_guard lock(mu_);
    return netsh_runs_;
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  // Elevated scripts wait until released.
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  bool wait_scripts(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return scripts_.size() >= n; });
  }

 private:
  // What PowerShell would make of the two scripts: the rules named "quarn" of the script's $exe go,
  // and an add makes the four anew.
  void run_script(const std::string& script) {
    const std::string open = "$exe='";
    const auto start = script.find(open) + open.size();
    std::string exe;
    for (std::size_t i = start; i < script.size(); ++i) {
      if (script[i] == '\'' && i + 1 < script.size() && script[i + 1] == '\'') {
        exe.push_back('\'');
        ++i;
      } else if (script[i] == '\'') {
        break;
      } else {
        exe.push_back(script[i]);
      }
    }
    std::erase_if(rules_, [&](const FirewallRule& r) { return r.program == exe; });
    if (script.find("New-NetFirewallRule") == std::string::npos) return;
    for (const char* d : {"In", "Out"})
      for (const char* p : {"UDP", "TCP"}) rules_.push_back({d, p, exe});
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FirewallRule> rules_;
  std::vector<std::string> scripts_;
  int netsh_runs_ = 0;
  bool holding_ = false;
};

void touch_executable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::FILE* f = std::fopen(p.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ::chmod(p.c_str(), 0755);
}

class Firewall : public ::testing::Test {
 protected:
  void SetUp() override {
    touch_executable(windows() / "System32" / "netsh.exe");
    touch_executable(windows() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    platform::set_firewall_os(&os_);
  }
  void TearDown() override {
    os_.release();
    // A job still running uses the layer: wait until the record says it ended.
    wait_idle();
    platform::set_firewall_os(nullptr);
  }

  fs::path windows() const { return fs::path(dir_.path()) / "Windows"; }
  FirewallState record() {
    std::lock_guard lock(daemon_.state().firewall->lock);
    return daemon_.state().firewall->state;
  }
  std::string shown() { return daemon_.client().get("/api/firewall").body; }
  // Until no job runs, as the page polls.
  bool wait_idle() {
    for (int i = 0; i < 12000; ++i) {
      if (!record().busy) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<std::string> message_after(const std::string& route) {
    EXPECT_EQ(daemon_.client().post(route).status, 200);
    EXPECT_TRUE(wait_idle());
    return record().message;
  }

  quarn::testing::TempDir dir_{"quarn-webd-fw"};
  quarn::testing::ProcessEnv root_{"SystemRoot", (fs::path(dir_.path()) / "Windows").c_str()};
  WindowsLike os_;
  quarn::testing::InProcessDaemon daemon_;
};

std::string policy(std::string_view profile) { return firewall_profile_key(FIREWALL_GROUP_POLICY_KEY, profile); }
std::string local(std::string_view profile) { return firewall_profile_key(FIREWALL_LOCAL_POLICY_KEY, profile); }

TEST_F(Firewall, TheStartUpProbeReadsSwitchesThenNetsh) {
  const struct {
    std::string name;
    std::map<std::string, std::uint32_t> switches;
    std::optional<std::string> netsh;
    std::vector<std::string> programs;  // with rules
    bool enabled;
    bool rule;
    int netsh_runs;
  } cases[] = {
      {"all policies 0", {{policy("DomainProfile"), 0}, {policy("StandardProfile"), 0}, {policy("PublicProfile"), 0},
        {local("DomainProfile"), 1}}, "State ON", {PROGRAM}, false, true, 0},
      {"a local switch where the policy has none", {{local("StandardProfile"), 1}}, std::nullopt, {}, true, false, 0},
      {"netsh: State ON", {}, "Domain Profile Settings:\r\n---------\r\nState                                 ON\r\n",
       {OTHER}, true, false, 1},
      {"netsh: state on", {}, "  state    on  \n", {PROGRAM}, true, true, 1},
      {"netsh in another language", {}, "Zustand                               EIN\r\n", {}, false, false, 1},
      {"no netsh", {}, std::nullopt, {}, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsLike os;
    os.switches = c.switches;
    os.netsh_output = c.netsh;
    for (const auto& p : c.programs) os.add_rule({"In", "TCP", p});
    platform::set_firewall_os(&os);
    FirewallRecord rec;
    std::vector<std::string> printed;
    compute_firewall_state(rec, [&](std::string_view line) { printed.emplace_back(line); });
    EXPECT_TRUE(rec.state.checked);
    EXPECT_EQ(rec.state.enabled, c.enabled);
    EXPECT_EQ(rec.state.rule_present, c.rule);
    EXPECT_FALSE(rec.state.busy);
    EXPECT_FALSE(rec.state.message);
    EXPECT_EQ(os.netsh_runs(), c.netsh_runs);
    const bool hint = c.enabled && !c.rule;
    EXPECT_EQ(printed, hint ? std::vector<std::string>{std::string(FIREWALL_HINT)} : std::vector<std::string>{});
  }
  platform::set_firewall_os(&os_);
}

TEST_F(Firewall, OneJobAtATimeAndItsOutcomeInTheRecord) {
  EXPECT_EQ(shown(), R"({"busy":false,"checked":false,"enabled":false,"message":null,"rulePresent":false})");
  os_.add_rule({"In", "TCP", OTHER});
  os_.hold();
  const auto client = daemon_.client();
  for (const char* route : {"/api/firewall/add", "/api/firewall/add", "/api/firewall/remove"}) {
    const auto r = client.post(route, "not json", "text/plain");
    EXPECT_EQ(r.status, 200) << route;
    EXPECT_EQ(r.body, "");
  }
  ASSERT_TRUE(os_.wait_scripts(1));
  EXPECT_EQ(shown(), R"({"busy":true,"checked":false,"enabled":false,"message":null,"rulePresent":false})");
  os_.release();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(shown(),
            R"({"busy":false,"checked":false,"enabled":false,"message":"Firewall exception added.","rulePresent":true})");
  ASSERT_EQ(os_.scripts(), std::vector<std::string>{firewall_add_script(PROGRAM)});
  EXPECT_EQ(os_.rules_of(PROGRAM).size(), 4u);

  // Another add replaces the rules; a remove takes only the program's own.
  EXPECT_EQ(message_after("/api/firewall/add"), "Firewall exception added.");
  EXPECT_EQ(os_.rules_of(PROGRAM).size(), 4u);
  EXPECT_EQ(message_after("/api/firewall/remove"), "Firewall exception removed.");
  EXPECT_FALSE(record().rule_present);
  EXPECT_TRUE(os_.rules_of(PROGRAM).empty());
  EXPECT_EQ(os_.rules_of(OTHER).size(), 1u);
  EXPECT_EQ(os_.scripts().back(), firewall_remove_script(PROGRAM));
  // With nothing to remove it still succeeds once the check agrees.
  EXPECT_EQ(message_after("/api/firewall/remove"), "Firewall exception removed.");
}

TEST_F(Firewall, AFailedJobSaysWhyAndLeavesTheRuleAsItWas) {
  const struct {
    std::string name;
    std::string route;
    int elevation_exit;
    bool carry_out;
    bool program_known;
    std::string message;
  } cases[] = {
      {"declined add", "/api/firewall/add", 1, true, true,
       "Could not add firewall exception: elevation was declined or failed"},
      {"declined remove", "/api/firewall/remove", 1, true, true,
       "Could not remove firewall exception: elevation was declined or failed"},
      {"no program path", "/api/firewall/add", 0, true, false,
       "Could not add firewall exception: cannot resolve this program's path"},
      {"the rule never shows", "/api/firewall/add", 0, false, true,
       "Could not add firewall exception: the firewall rule was not added"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    os_.elevation_exit = c.elevation_exit;
    os_.carry_out = c.carry_out;
    os_.program = c.program_known ? std::optional<fs::path>(PROGRAM) : std::nullopt;
    {
      std::lock_guard lock(daemon_.state().firewall->lock);
      daemon_.state().firewall->state.rule_present = c.route.ends_with("remove");
    }
    EXPECT_EQ(message_after(c.route), c.message);
    EXPECT_EQ(record().rule_present, c.route.ends_with("remove"));
  }
  EXPECT_EQ(os_.scripts().size(), 3u);  // none without a program path
}

TEST_F(Firewall, APostWithoutTheCsrfTokenChangesNothing) {
  auto bad = daemon_.client();
  bad.csrf = "nope";
  for (const char* route : {"/api/firewall/add", "/api/firewall/remove"}) {
    const auto r = bad.post(route);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "missing or invalid CSRF token");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_FALSE(record().busy);
  EXPECT_TRUE(os_.scripts().empty());
}

// This machine's own layer: there is no Windows Firewall and no PowerShell to run.
TEST_F(Firewall, OnLinuxTheFirewallIsOffAndAJobSaysWhyItCannotRun) {
  quarn::testing::ProcessEnv no_windows("SystemRoot", nullptr);
  platform::set_firewall_os(nullptr);
  compute_firewall_state(*daemon_.state().firewall, [](std::string_view line) { ADD_FAILURE() << line; });
  EXPECT_EQ(shown(), R"({"busy":false,"checked":true,"enabled":false,"message":null,"rulePresent":false})");
  EXPECT_EQ(message_after("/api/firewall/add"), "Could not add firewall exception: powershell.exe not found in System32");
  platform::set_firewall_os(&os_);
}

}  // namespace
}  // namespace quarn::webd
