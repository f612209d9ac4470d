// The firewall status and the rule jobs over a stand-in for Windows: its registry switches, the
// rule list the rule check reads, netsh's state report, and a PowerShell that carries out the rule
// scripts it is handed as the firewall cmdlets would.
#include "gui/firewall/firewall_rule.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/firewall.hpp"
#include "core/text.hpp"
#include "gui/i18n/i18n.hpp"
#include "platform/firewall_os.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegistryType;
using platform::RegistryValue;

constexpr const char* THIS_PROGRAM = "C:\\Program Files\\Quarn\\quarn.exe";
constexpr const char* OTHER_PROGRAM = "C:\\Tools\\Other\\quarn.exe";

// --- PowerShell's reading of single-quoted strings ---

// The five characters PowerShell takes as a single quote.
constexpr std::string_view PS_QUOTES[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};

std::size_t ps_quote_at(std::string_view s, std::size_t i) {
  for (std::string_view q : PS_QUOTES)
    if (s.substr(i).starts_with(q)) return q.size();
  return 0;
}

struct PsLiteral {
  std::size_t at = 0;  // where its opening quote stands
  std::string text;
};

// Any quote opens a literal; inside it two quotes in a row stand for the second, one alone closes
// it. The literals in order, or none when one is left open.
std::optional<std::vector<PsLiteral>> ps_literals(std::string_view script) {
  std::vector<PsLiteral> out;
  std::size_t i = 0;
  while (i < script.size()) {
    std::size_t q = ps_quote_at(script, i);
    if (q == 0) {
      ++i;
      continue;
    }
    PsLiteral lit{i, {}};
    i += q;
    for (;;) {
      if (i >= script.size()) return std::nullopt;
      q = ps_quote_at(script, i);
      if (q == 0) {
        lit.text.push_back(script[i++]);
        continue;
      }
      const std::size_t second = ps_quote_at(script, i + q);
      if (second == 0) {
        i += q;
        break;
      }
      lit.text.append(script.substr(i + q, second));
      i += q + second;
    }
    out.push_back(std::move(lit));
  }
  return out;
}

// The literal assigned by `<name>=` in the script.
std::optional<std::string> ps_assigned(std::string_view script, std::string_view name) {
  const auto lits = ps_literals(script);
  const std::size_t at = script.find(std::string(name) + "=");
  if (!lits || at == std::string_view::npos) return std::nullopt;
  for (const PsLiteral& l : *lits)
    if (l.at == at + name.size() + 1) return l.text;
  return std::nullopt;
}

std::string utf16le_of(std::string_view utf8) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint32_t cp = static_cast<std::uint32_t>(next_code_point(utf8, i));
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string utf8_of_utf16le(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    std::uint32_t u = bytes[i] | (bytes[i + 1] << 8);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const std::uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string fw_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// --- The stand-in ---

struct FirewallRule {
  std::string name, group, direction, protocol, program, action, profile;
  auto operator<=>(const FirewallRule&) const = default;
};

FirewallRule quarn_rule(std::string program, std::string direction, std::string protocol) {
  return {"quarn", "quarn", std::move(direction), std::move(protocol), std::move(program), "Allow", "Any"};
}

std::vector<FirewallRule> four_rules(const std::string& program) {
  std::vector<FirewallRule> out;
  for (const char* d : {"Inbound", "Outbound"})
    for (const char* p : {"UDP", "TCP"}) out.push_back(quarn_rule(program, d, p));
  std::ranges::sort(out);
  return out;
}

class StandInWindows : public platform::SystemFirewallOs {
 public:
  std::map<std::string, std::uint32_t> switches;  // key path -> its "EnableFirewall"
  std::vector<std::string> switch_reads;
  std::optional<std::string> netsh_state;  // what "netsh advfirewall show allprofiles state" prints
  std::optional<fs::path> program = fs::path(THIS_PROGRAM);
  std::vector<FirewallRule> rules;
  bool elevation_refused = false;
  bool cmdlets_work = true;  // false: the script runs and the rule list stays as it was
  std::vector<std::string> scripts;

  std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name) override {
    switch_reads.emplace_back(key);
    const auto it = switches.find(std::string(key));
    if (name != "EnableFirewall" || it == switches.end()) return std::nullopt;
    std::string data;
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((it->second >> (8 * i)) & 0xFF));
    return RegistryValue{"EnableFirewall", RegistryType::Number32, data};
  }

  // The rule list as the firewall stores it: one text value per rule.
  std::optional<std::vector<RegistryValue>> registry_values(std::string_view key) override {
    if (key != std::string(FIREWALL_LOCAL_POLICY_KEY) + "\\FirewallRules") return std::nullopt;
    std::vector<RegistryValue> out;
    for (const FirewallRule& r : rules) {
      const std::string text = "v2.31|Action=" + r.action + "|Active=TRUE|Dir=" + (r.direction == "Inbound" ? "In" : "Out") +
                               "|Protocol=" + (r.protocol == "UDP" ? "17" : "6") + "|Profile=" + r.profile +
                               "|App=" + r.program + "|Name=" + r.name + "|EmbedCtxt=" + r.group + "|";
      out.push_back(RegistryValue{"{rule}", RegistryType::Text, utf16le_of(text) + std::string(2, '\0')});
    }
    return out;
  }

  std::optional<fs::path> program_path() override { return program; }

  std::optional<std::string> run_capture(const platform::ProcessCommand& cmd) override {
    if (cmd.args == std::vector<std::string>{"advfirewall", "show", "allprofiles", "state"}) return netsh_state;
    return std::nullopt;
  }

  // The hidden PowerShell that starts the elevated one with the encoded script.
  platform::OsResult<int> run_wait(const platform::ProcessCommand& cmd) override {
    EXPECT_EQ(cmd.args.size(), 6u);
    if (cmd.args.size() != 6) return 1;
    const std::string& launcher = cmd.args[5];
    EXPECT_NE(launcher.find("-Verb RunAs"), std::string::npos);
    const auto lits = ps_literals(launcher);
    EXPECT_TRUE(lits) << launcher;
    if (!lits) return 1;
    auto it = std::ranges::find(*lits, std::string("-EncodedCommand"), &PsLiteral::text);
    EXPECT_TRUE(it != lits->end() && it + 1 != lits->end());
    if (it == lits->end() || it + 1 == lits->end()) return 1;
    const auto bytes = base64_decode((it + 1)->text);
    EXPECT_TRUE(bytes);
    if (!bytes) return 1;
    scripts.push_back(utf8_of_utf16le(*bytes));
    if (elevation_refused) return 1;
    if (cmdlets_work) run_script(scripts.back());
    return 0;
  }

  std::vector<FirewallRule> rules_of(std::string_view exe) const {
    std::vector<FirewallRule> out;
    for (const FirewallRule& r : rules)
      if (r.program == exe) out.push_back(r);
    std::ranges::sort(out);
    return out;
  }

 private:
  // What the cmdlets do with the two scripts: the matching rules removed, then the new ones made.
  void run_script(const std::string& script) {
    ASSERT_TRUE(script.starts_with("$ErrorActionPreference='Stop';")) << script;
    const auto exe = ps_assigned(script, "$exe");
    ASSERT_TRUE(exe) << script;
    if (script.find("Remove-NetFirewallRule") != std::string::npos) {
      // Get-NetFirewallRule -DisplayName 'quarn', its program expanded and compared with -eq,
      // which ignores case.
      ASSERT_NE(script.find("Get-NetFirewallRule -DisplayName 'quarn'"), std::string::npos);
      ASSERT_NE(script.find("ExpandEnvironmentVariables($prog) -eq $exe"), std::string::npos);
      std::erase_if(rules, [&](const FirewallRule& r) {
        const auto expanded = expand_environment(r.program);
        return r.name == "quarn" && expanded && fw_lower(*expanded) == fw_lower(*exe);
      });
    }
    const std::size_t made = script.find("New-NetFirewallRule");
    if (made == std::string::npos) return;
    std::map<std::string, std::vector<std::string>> loops;
    const std::regex loop(R"(foreach\(\$(\w+) in ((?:'\w+',?)+)\))");
    for (std::sregex_iterator m(script.begin(), script.end(), loop), end; m != end; ++m) {
      const auto values = ps_literals((*m)[2].str());
      ASSERT_TRUE(values);
      for (const PsLiteral& l : *values) loops[(*m)[1].str()].push_back(l.text);
    }
    std::map<std::string, std::string> params;
    const std::string call = script.substr(made, script.find('|', made) - made);
    const std::regex param(R"(-(\w+) ('[^']*'|\$\w+|\w+))");
    for (std::sregex_iterator m(call.begin(), call.end(), param), end; m != end; ++m) params[(*m)[1].str()] = (*m)[2].str();
    ASSERT_EQ(loops.size(), 2u) << script;
    const auto value = [&](const std::string& v, const std::map<std::string, std::string>& vars) {
      if (v.starts_with('$')) return v == "$exe" ? *exe : vars.at(v.substr(1));
      return v.starts_with('\'') ? v.substr(1, v.size() - 2) : v;
    };
    for (const std::string& a : loops.begin()->second) {
      for (const std::string& b : std::next(loops.begin())->second) {
        const std::map<std::string, std::string> vars = {{loops.begin()->first, a}, {std::next(loops.begin())->first, b}};
        rules.push_back({value(params["DisplayName"], vars), value(params["Group"], vars),
                         value(params["Direction"], vars), value(params["Protocol"], vars),
                         value(params["Program"], vars), value(params["Action"], vars), value(params["Profile"], vars)});
      }
    }
  }
};

void place_tool(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).put('\n');
  ::chmod(p.c_str(), 0755);
}

class FirewallRuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    place_tool(windows_ / "System32" / "netsh.exe");
    place_tool(windows_ / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    platform::set_firewall_os(&os_);
    set_app_clock(&clock_);
    set_language("en");
  }
  void TearDown() override {
    platform::set_firewall_os(nullptr);
    set_app_clock(nullptr);
  }

  FirewallState run(void (*job)(Shared<FirewallState>), FirewallState start = {.checked = true, .adding = true}) {
    Shared<FirewallState> cell(std::move(start));
    job(cell);
    return cell.copy();
  }

  quarn::testing::TempDir dir_{"quarn-gui-fw"};
  fs::path windows_ = fs::path(dir_.path()) / "Windows";
  quarn::testing::ProcessEnv root_env_{"SystemRoot", windows_.c_str()};
  StandInWindows os_;
  testing::FakeClock clock_;
};

std::string switch_key(std::string_view policy, std::string_view profile) { return firewall_profile_key(policy, profile); }

TEST_F(FirewallRuleTest, StartUpCheckWalksTheProfilesThenAsksNetsh) {
  const std::string group_domain = switch_key(FIREWALL_GROUP_POLICY_KEY, "DomainProfile");
  const std::string local_domain = switch_key(FIREWALL_LOCAL_POLICY_KEY, "DomainProfile");
  const std::string local_public = switch_key(FIREWALL_LOCAL_POLICY_KEY, "PublicProfile");
  struct Case {
    const char* name;
    std::map<std::string, std::uint32_t> switches;
    std::optional<std::string> netsh;
    bool on;
    std::vector<std::string> read;  // the switches read, in order
  };
  const std::vector<std::string> all_six = {
      group_domain, local_domain, switch_key(FIREWALL_GROUP_POLICY_KEY, "StandardProfile"),
      switch_key(FIREWALL_LOCAL_POLICY_KEY, "StandardProfile"), switch_key(FIREWALL_GROUP_POLICY_KEY, "PublicProfile"),
      local_public};
  std::vector<std::string> without_local_domain = all_six;
  std::erase(without_local_domain, local_domain);
  const Case cases[] = {
      {"a policy 0 hides a local 1", {{group_domain, 0}, {local_domain, 1}}, "State ON", false, without_local_domain},
      {"domain on stops the walk", {{local_domain, 1}, {local_public, 0}}, std::nullopt, true, {group_domain, local_domain}},
      {"only the last profile on", {{local_public, 7}}, std::nullopt, true, all_six},
      {"no switch readable, netsh says on", {}, "\r\nDomain Profile Settings:\r\n  State   ON \r\n", true, all_six},
      {"no switch readable, netsh says off", {}, "  State   OFF\r\n", false, all_six},
      {"no switch readable, no netsh", {}, std::nullopt, false, all_six},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_.switches = c.switches;
    os_.netsh_state = c.netsh;
    os_.switch_reads.clear();
    const FirewallState s = run(read_firewall_state, {});
    EXPECT_TRUE(s.checked);
    EXPECT_EQ(s.firewall_on, c.on);
    EXPECT_FALSE(s.rule_present);
    EXPECT_EQ(os_.switch_reads, c.read);
  }
  // The rule as the list holds it.
  os_.rules = {quarn_rule(THIS_PROGRAM, "Inbound", "TCP")};
  EXPECT_TRUE(run(read_firewall_state, {}).rule_present);
  os_.rules = {quarn_rule(THIS_PROGRAM, "Outbound", "TCP"), quarn_rule(OTHER_PROGRAM, "Inbound", "TCP")};
  EXPECT_FALSE(run(read_firewall_state, {}).rule_present);
  EXPECT_TRUE(os_.scripts.empty());
}

TEST_F(FirewallRuleTest, AddMakesFourRulesOnceHoweverOftenItRuns) {
  const auto before = clock_.mono_now();
  FirewallState s = run(add_firewall_rule);
  EXPECT_FALSE(s.adding);
  EXPECT_TRUE(s.rule_present);
  EXPECT_EQ(s.message, "Firewall exception added.");
  ASSERT_TRUE(s.add_result_at);
  EXPECT_GE(*s.add_result_at, before);

  s = run(add_firewall_rule, s);
  EXPECT_TRUE(s.rule_present);
  EXPECT_EQ(os_.rules_of(THIS_PROGRAM), four_rules(THIS_PROGRAM)) << "one set of four rules";
  EXPECT_EQ(os_.rules.size(), 4u);
  EXPECT_EQ(os_.scripts.size(), 2u);
}

TEST_F(FirewallRuleTest, RemoveLeavesOtherProgramsRules) {
  os_.rules = four_rules(OTHER_PROGRAM);
  os_.rules.push_back({"other", "other", "Inbound", "TCP", THIS_PROGRAM, "Allow", "Any"});
  const std::vector<FirewallRule> others = os_.rules;
  // Ours, once as added and once written in other letters (the cmdlets compare without case).
  for (const FirewallRule& r : four_rules(THIS_PROGRAM)) os_.rules.push_back(r);
  os_.rules.push_back(quarn_rule("C:\\PROGRAM FILES\\QUARN\\QUARN.EXE", "Inbound", "UDP"));

  const auto added_at = clock_.mono_now() - 10s;
  FirewallState start{.checked = true, .rule_present = true, .adding = true, .add_result_at = added_at};
  const FirewallState s = run(remove_firewall_rule, start);
  EXPECT_FALSE(s.adding);
  EXPECT_FALSE(s.rule_present);
  EXPECT_EQ(s.message, "Firewall exception removed.");
  EXPECT_EQ(s.add_result_at, added_at);  // only an add sets it
  std::vector<FirewallRule> left = os_.rules;
  std::ranges::sort(left);
  std::vector<FirewallRule> want = others;
  std::ranges::sort(want);
  EXPECT_EQ(left, want);
}

TEST_F(FirewallRuleTest, FailuresEndAsTheAddFailedTextAndKeepTheRuleState) {
  struct Case {
    const char* name;
    void (*job)(Shared<FirewallState>);
    void (*set)(StandInWindows&, const fs::path& windows);
    std::string error;
  };
  const Case cases[] = {
      {"the added rule never shows", add_firewall_rule, [](StandInWindows& os, const fs::path&) { os.cmdlets_work = false; },
       "the firewall rule was not added"},
      {"the removed rule stays", remove_firewall_rule,
       [](StandInWindows& os, const fs::path&) {
         os.rules = four_rules(THIS_PROGRAM);
         os.cmdlets_work = false;
       },
       "the firewall rule was not removed"},
      {"elevation refused", add_firewall_rule, [](StandInWindows& os, const fs::path&) { os.elevation_refused = true; },
       "elevation was declined or failed"},
      {"no program path", add_firewall_rule, [](StandInWindows& os, const fs::path&) { os.program.reset(); },
       "cannot resolve this program's path"},
      {"no PowerShell", remove_firewall_rule,
       [](StandInWindows&, const fs::path& windows) { fs::remove_all(windows / "System32" / "WindowsPowerShell"); },
       "powershell.exe not found in System32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os_ = StandInWindows{};
    c.set(os_, windows_);
    const bool had_rule = !os_.rules.empty();
    const auto at = clock_.mono_now() - 1h;
    const FirewallState s =
        run(c.job, {.checked = true, .rule_present = had_rule, .adding = true, .add_result_at = at});
    EXPECT_FALSE(s.adding);
    EXPECT_EQ(s.rule_present, had_rule);
    EXPECT_EQ(s.message, "Could not add firewall exception: " + c.error);
    ASSERT_TRUE(s.add_result_at);
    EXPECT_EQ(*s.add_result_at != at, c.job == add_firewall_rule);
  }
}

TEST_F(FirewallRuleTest, QuotesInThePathStayInsideItsLiteral) {
  const std::string paths[] = {
      "C:\\Users\\O'Brien\\quarn.exe",
      "C:\\Users\\O\u2019Brien\\quarn.exe",
      "C:\\Users\\\u2018a\u201Ab\u201B''\\quarn.exe",
      "C:\\x'; Remove-Item -Recurse C:\\; '\\quarn.exe",
      "C:\\ends in a quote'",
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    os_.program = fs::path(path);
    os_.rules.clear();
    os_.scripts.clear();
    const FirewallState added = run(add_firewall_rule);
    EXPECT_EQ(added.message, "Firewall exception added.");
    EXPECT_EQ(os_.rules_of(path), four_rules(path));
    const FirewallState removed = run(remove_firewall_rule, added);
    EXPECT_EQ(removed.message, "Firewall exception removed.");
    EXPECT_TRUE(os_.rules.empty());
    ASSERT_EQ(os_.scripts.size(), 2u);
    for (const std::string& script : os_.scripts) {
      // Every literal closes, the program's is the path itself, and no other literal holds a part of it.
      const auto lits = ps_literals(script);
      ASSERT_TRUE(lits) << script;
      EXPECT_EQ(ps_assigned(script, "$exe"), path) << script;
      for (const PsLiteral& l : *lits)
        EXPECT_TRUE(l.text == path || l.text.find("quarn.exe") == std::string::npos) << l.text;
    }
  }
}

// On this machine: no Windows folder and no registry.
TEST(FirewallOnThisMachine, CheckedAndOffWithNothingShownAndNoFrameAskedFor) {
  quarn::testing::ProcessEnv no_windows("SystemRoot", nullptr);
  testing::GuiFrames f;
  GuiApp& app = f.app();
  const FirewallState s = app.firewall_state.copy();
  EXPECT_TRUE(s.checked);
  EXPECT_FALSE(s.firewall_on || s.rule_present || s.adding || s.message);

  app.security_level = SecurityProfile::Standard;
  app.show_start = true;
  f.settle(3);
  testing::RepaintRecorder recorder(app.repaint);
  for (int i = 0; i < 3; ++i) f.run_frame(1s);
  EXPECT_EQ(app.items.find("start.firewall_card"), nullptr);
  EXPECT_EQ(app.items.find("statusbar.shield"), nullptr);
  EXPECT_EQ(app.items.find("firewall.add_button"), nullptr);
  EXPECT_FALSE(app.items.has_text("Firewall: exception needed"));
  EXPECT_EQ(recorder.deadline_from(f.clock().mono_now()), std::nullopt);
  EXPECT_EQ(recorder.posts(), 0u);
}

}  // namespace
}  // namespace quarn::gui
