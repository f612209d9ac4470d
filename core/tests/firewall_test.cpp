/*
 * Tests how the program finds, adds and removes its Windows Firewall rules, with FakeOs in place
 * of the registry and the tools. State is looked up in the registry first, and netsh is asked only
 * when that cannot be read. Changes go through an elevated PowerShell script, after which the rule
 * list is polled until it shows the expected state. The fixture installs the fake system and a
 * fake clock for the whole process and takes them out again, so waits cost no real time and the
 * commands can be compared exactly.
 */
#include "core/firewall.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <map>

#include "core/tests/local_state_fixture.hpp"
#include "platform/firewall_os.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using platform::RegistryType;
using platform::RegistryValue;
using quarn::test::FakeClock;
using quarn::test::ProcessEnv;

namespace {

// What FakeOs reports as the running program unless a test changes it. Rules are matched against
// this path.
constexpr const char* PROGRAM = "C:\\Program Files\\Quarn\\quarn.exe";

// Writes the low byte first, as Windows stores text: ö, U+00F6, becomes F6 00.
std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// One char becomes one unit, which is right for ASCII only; the bytes of a longer UTF-8 sequence
// would turn into separate wrong units.
std::u16string widen(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

RegistryValue text_value(std::string_view rule, RegistryType type = RegistryType::Text) {
  // The two zero bytes are the UTF-16 terminator that registry text normally carries.
  return RegistryValue{"rule", type, utf16le(widen(rule)) + std::string(2, '\0')};
}

// Four bytes, lowest first: 0x10000 becomes 00 00 01 00.
RegistryValue number_value(std::uint32_t n) {
  std::string data;
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return RegistryValue{"EnableFirewall", RegistryType::Number32, data};
}

// Canned registry and tool output over the real environment expansion and code pages.
class FakeOs : public platform::SystemFirewallOs {
 public:
  std::map<std::string, RegistryValue> numbers;  // key path -> its "EnableFirewall"
  // nullopt means the list could not be read, which sends the caller to netsh. An empty list is a
  // valid answer: no rules.
  std::optional<std::vector<RegistryValue>> rules = std::vector<RegistryValue>{};
  // Takes the place of rules when set, for lists that change while a wait is running.
  std::function<std::optional<std::vector<RegistryValue>>()> rules_source;
  std::optional<fs::path> program = fs::path(PROGRAM);
  // nullopt stands for a netsh that could not be run, unlike empty output.
  std::optional<std::string> netsh_output;
  int rule_reads = 0;
  std::vector<platform::ProcessCommand> captured;
  std::vector<platform::ProcessCommand> waited;
  // Either the exit code of the process or the failure to start it.
  platform::OsResult<int> wait_result = 0;

  std::optional<RegistryValue> registry_value(std::string_view key, std::string_view name) override {
    if (name != "EnableFirewall") return std::nullopt;
    auto it = numbers.find(std::string(key));
    if (it == numbers.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::vector<RegistryValue>> registry_values(std::string_view key) override {
    // Runs on each read, so a lookup under another key fails the test that made it.
    EXPECT_EQ(key, std::string(FIREWALL_LOCAL_POLICY_KEY) + "\\FirewallRules");
    ++rule_reads;
    return rules_source ? rules_source() : rules;
  }
  std::optional<fs::path> program_path() override { return program; }
  std::optional<std::string> run_capture(const platform::ProcessCommand& cmd) override {
    captured.push_back(cmd);
    return netsh_output;
  }
  platform::OsResult<int> run_wait(const platform::ProcessCommand& cmd) override {
    waited.push_back(cmd);
    return wait_result;
  }
};

// An empty file will do, since FakeOs only records commands. It must exist, though: run_powershell
// reports an error when powershell.exe is absent.
void touch_executable(const fs::path& p) {
  fs::create_directories(p.parent_path());
  quarn::test::write_bytes(p, "");
  ::chmod(p.c_str(), 0755);
}

class FirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    touch_executable(system_root() / "System32" / "netsh.exe");
    touch_executable(system_root() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    // The hooks are process-wide and point at members of this fixture, so TearDown has to clear
    // them before os_ and clock_ are destroyed.
    platform::set_firewall_os(&os_);
    set_app_clock(&clock_);
  }
  void TearDown() override {
    platform::set_firewall_os(nullptr);
    set_app_clock(nullptr);
  }

  // The apostrophe is deliberate: this path ends up inside a single-quoted PowerShell string,
  // where it must be doubled.
  fs::path system_root() const { return fs::path(dir_.path()) / "Win'dows"; }
  void rule_list(std::vector<std::string> texts) {
    os_.rules = std::vector<RegistryValue>{};
    for (const auto& t : texts) os_.rules->push_back(text_value(t));
  }

  // Order matters here: root_env_ takes its value from dir_, and SetUp relies on both to place the
  // tools.
  quarn::testing::TempDir dir_{"quarn-fw"};
  ProcessEnv root_env_{"SystemRoot", (fs::path(dir_.path()) / "Win'dows").string()};
  FakeOs os_;
  FakeClock clock_;
};

// The Protocol field plays no part in the match; the shorter rules in the table below match
// without it.
const std::string GOOD = std::string("v2.31|Action=Allow|Active=TRUE|Dir=In|Protocol=17|App=") + PROGRAM + "|Name=quarn|";

// When Dir or App is repeated, the last one counts: Dir=Out followed by Dir=In matches, the
// reverse does not. Name differs, as an earlier quarn still counts after a later other. Action,
// Active and Dir values ignore case, but the field name Action, the rule name and EmbedCtxt do
// not. App is expanded, stripped of blanks and quotes and compared without regard to case or slash
// direction; an unset variable leaves a path that cannot match.
TEST_F(FirewallTest, RuleRecognitionTable) {
  ProcessEnv pf("QUARN_FW_TEST_PROGRAMS", "C:\\Program Files");
  const std::string app = std::string("App=") + PROGRAM;
  const std::vector<std::pair<std::string, bool>> cases = {
      {GOOD, true},
      {"v2.31|Action=Allow|Active=TRUE|Dir=Out|" + app + "|Name=quarn|", false},
      {"v2.31|Action=Block|Active=TRUE|Dir=In|" + app + "|Name=quarn|", false},
      {"v2.31|Action=Allow|Active=FALSE|Dir=In|" + app + "|Name=quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|Name=quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=Quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=other|EmbedCtxt=quarn|", true},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=other|EmbedCtxt=Quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=Out|" + app + "|Dir=In|Name=quarn|", true},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|" + app + "|Dir=Out|Name=quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|" + app + "|App=C:\\other.exe|Name=quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|" + app + "|Name=quarn|Name=other|", true},
      {"v2.31|Action=ALLOW|Active=true|Dir=iN|" + app + "|Name=quarn|", true},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In |" + app + "|Name=quarn|", false},
      {"v2.31|action=Allow|Active=TRUE|Dir=In|" + app + "|Name=quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|App=%QUARN_FW_TEST_PROGRAMS%\\Quarn\\quarn.exe|Name=quarn|", true},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|App=%quarn_fw_test_programs%\\Quarn\\quarn.exe|Name=quarn|", true},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|App=%QUARN_FW_UNSET%\\Quarn\\quarn.exe|Name=quarn|", false},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|App= \"c:/program files/quarn/QUARN.EXE\" |Name=quarn|", true},
      {"v2.31|Action=Allow|Active=TRUE|Dir=In|App=C:\\Program Files\\Quarn\\quarn.exe.bak|Name=quarn|", false},
  };
  for (const auto& [rule, want] : cases) {
    rule_list({rule});
    EXPECT_EQ(firewall_rule_exists(), want) << rule;
  }
  EXPECT_TRUE(os_.captured.empty());  // a readable list never asks netsh
}

TEST_F(FirewallTest, RuleValuesAreReadAsUtf16TextOnly) {
  // Other value types are skipped; text ends at the first zero unit; an odd byte is ignored.
  os_.rules = std::vector<RegistryValue>{
      RegistryValue{"n", RegistryType::Number32, utf16le(widen(GOOD))},
      RegistryValue{"b", RegistryType::Other, utf16le(widen(GOOD))},
  };
  // Both values hold the bytes of a matching rule, so their type alone rules them out.
  EXPECT_FALSE(firewall_rule_exists());
  os_.rules->push_back(RegistryValue{"e", RegistryType::ExpandableText,
                                     utf16le(widen(GOOD)) + std::string(2, '\0') + utf16le(u"junk") + "x"});
  EXPECT_TRUE(firewall_rule_exists());

  // A program path outside ASCII, with an unpaired surrogate elsewhere in the rule.
  os_.program = fs::path("C:\\Tools\\J\xC3\x96RG\\quarn.exe");  // "JÖRG"
  // The rule spells ö where the program path has Ö, so case must be ignored beyond ASCII too. The
  // lone surrogate sits in an unrelated field and must not spoil the rest of the rule.
  const std::u16string rule = u"v2.31|Action=Allow|Active=TRUE|Dir=In|App=C:\\Tools\\jörg\\quarn.exe|Name=quarn|X=\xD800|";
  os_.rules = std::vector<RegistryValue>{RegistryValue{"u", RegistryType::Text, utf16le(rule)}};
  EXPECT_TRUE(firewall_rule_exists());

  // The matching rule is still listed, but without a program path there is nothing to compare it
  // with.
  os_.program.reset();
  EXPECT_FALSE(firewall_rule_exists());
}

TEST_F(FirewallTest, EmptyRuleListIsFalseWithoutNetsh) {
  os_.rules = std::vector<RegistryValue>{};
  // This output would match if it were read, so the false below shows that an empty list is final.
  os_.netsh_output = std::string("Program: ") + PROGRAM + "\r\n";
  EXPECT_FALSE(firewall_rule_exists());
  EXPECT_TRUE(os_.captured.empty());
}

TEST_F(FirewallTest, NetshFallbackMatchesThePathAtTheEndOfALine) {
  // Marks the list as unreadable, the one condition under which netsh is asked for rules.
  os_.rules.reset();
  // The path must end its line, trailing blanks aside, and start the line or follow a colon or
  // blank. That refuses "XC:\..." and "... (copy)". The label is not compared, so the "Programm:"
  // of a translated Windows matches as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Rule Name:                            quarn\r\nProgram:                              "
       "C:\\PROGRAM FILES\\QUARN\\QUARN.EXE\r\n",
       true},
      {"Programm:C:\\Program Files\\Quarn\\quarn.exe\n", true},
      {"Program:\tC:\\Program Files\\Quarn\\quarn.exe   \n", true},
      {"C:\\Program Files\\Quarn\\quarn.exe", true},
      {"Program: XC:\\Program Files\\Quarn\\quarn.exe\r\n", false},
      {"Program: C:\\Program Files\\Quarn\\quarn.exe (copy)\r\n", false},
      {"No rules match the specified criteria.\r\n", false},
      {"", false},
  };
  for (const auto& [out, want] : cases) {
    os_.netsh_output = out;
    EXPECT_EQ(firewall_rule_exists(), want) << out;
  }
  ASSERT_FALSE(os_.captured.empty());
  const auto& cmd = os_.captured.back();
  EXPECT_EQ(cmd.program, system_root() / "System32" / "netsh.exe");
  // Both the program and its working directory come from SystemRoot, so neither a search path nor
  // the current directory has a say.
  EXPECT_EQ(cmd.working_dir, system_root());
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"advfirewall", "firewall", "show", "rule", "name=quarn", "verbose"}));

  os_.netsh_output.reset();  // netsh could not run
  EXPECT_FALSE(firewall_rule_exists());
}

TEST_F(FirewallTest, NetshOutputInConsoleCodePages) {
  os_.rules.reset();
  os_.program = fs::path("C:\\Users\\J\xC3\xA9r\\quarn.exe");  // "Jér"
  // 0x82 is "é" in code page 437 (the OEM reading) and a low quote in 1252.
  os_.netsh_output = "Program:   C:\\Users\\J\x82r\\quarn.exe\r\n";
  EXPECT_TRUE(firewall_rule_exists());
  // 0xE9 is "é" in code page 1252 (the ANSI reading) and a Greek capital in 437.
  os_.netsh_output = "Program:   C:\\Users\\J\xE9r\\quarn.exe\r\n";
  EXPECT_TRUE(firewall_rule_exists());
  // 0xFF is ÿ in 1252 and a no-break space in 437, so neither reading gives the é of the path.
  os_.netsh_output = "Program:   C:\\Users\\J\xFFr\\quarn.exe\r\n";
  EXPECT_FALSE(firewall_rule_exists());

  // Valid UTF-8 is taken as it stands, with no code page readings added.
  EXPECT_EQ(decode_console_output("plain \xC3\xA9"), std::vector<std::string>{"plain \xC3\xA9"});
  // When both code pages can read the bytes, the OEM reading comes first and the ANSI one second.
  EXPECT_EQ(decode_console_output("\x82"), (std::vector<std::string>{"\xC3\xA9", "\xE2\x80\x9A"}));
  // 0x81 has no character in 1252: only the OEM reading is left.
  EXPECT_EQ(decode_console_output("\x81"), std::vector<std::string>{"\xC3\xBC"});
  // Empty output still gives one reading, the empty text, not an empty list.
  EXPECT_EQ(decode_console_output(""), std::vector<std::string>{""});
}

TEST_F(FirewallTest, GroupPolicyIsAskedFirst) {
  const auto group = firewall_profile_key(FIREWALL_GROUP_POLICY_KEY, "DomainProfile");
  const auto local = firewall_profile_key(FIREWALL_LOCAL_POLICY_KEY, "DomainProfile");
  EXPECT_EQ(group, "SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\DomainProfile");
  // The two policies disagree about one profile. Group policy wins, so this profile is off despite
  // the local 1.
  os_.numbers[group] = number_value(0);
  os_.numbers[local] = number_value(1);
  EXPECT_EQ(firewall_enabled_for_profile(group), 0u);
  EXPECT_EQ(firewall_enabled_for_profile(local), 1u);
  EXPECT_FALSE(firewall_is_on());
  // One profile that could be read is enough to keep netsh out of it, even when the answer is off.
  EXPECT_TRUE(os_.captured.empty());

  // One profile that is on makes the firewall on. The value has only bit 16 set, so a check of the
  // low half alone would wrongly give off.
  os_.numbers[firewall_profile_key(FIREWALL_LOCAL_POLICY_KEY, "PublicProfile")] = number_value(0x10000);
  EXPECT_TRUE(firewall_is_on());

  // Not a 32-bit number: missing.
  os_.numbers[group] = RegistryValue{"EnableFirewall", RegistryType::Text, utf16le(u"1")};
  EXPECT_FALSE(firewall_enabled_for_profile(group));
  // The type is right but there are eight bytes instead of four, so the value counts as missing
  // rather than being cut short.
  os_.numbers[group] = RegistryValue{"EnableFirewall", RegistryType::Number32, std::string(8, '\1')};
  EXPECT_FALSE(firewall_enabled_for_profile(group));
  EXPECT_FALSE(firewall_enabled_for_profile("SOFTWARE\\Nothing"));
}

TEST_F(FirewallTest, FirewallStateFallsBackToNetshOnlyWhenNoProfileReads) {
  // No profile keys are set in this test, so netsh has to answer. One State line ending in ON is
  // enough.
  os_.netsh_output = "\r\nDomain Profile Settings:\r\n----\r\nState                                 ON\r\n";
  EXPECT_TRUE(firewall_is_on());
  ASSERT_EQ(os_.captured.size(), 1u);
  EXPECT_EQ(os_.captured[0].args, (std::vector<std::string>{"advfirewall", "show", "allprofiles", "state"}));
  os_.netsh_output = "State                                 OFF\r\nStatement: ON\r\n";
  EXPECT_TRUE(firewall_is_on());  // a line beginning "STATE" and ending "ON"
  os_.netsh_output = "State                                 OFF\r\n";
  EXPECT_FALSE(firewall_is_on());
  // When netsh cannot run either, the state is reported as off.
  os_.netsh_output.reset();
  EXPECT_FALSE(firewall_is_on());
}

TEST_F(FirewallTest, WaitChecksOnAGrowingSchedule) {
  // The rule appears 1.2 s after the wait starts.
  const auto start = clock_.mono;
  int checks = 0;
  os_.rules_source = [&]() -> std::optional<std::vector<RegistryValue>> {
    ++checks;
    // Depends on the fake clock, which moves on as the wait sleeps, so the rule turns up in the
    // middle of the polling.
    if (clock_.mono - start >= std::chrono::milliseconds(1200)) return std::vector<RegistryValue>{text_value(GOOD)};
    return std::vector<RegistryValue>{};
  };
  EXPECT_TRUE(wait_firewall_state(true));
  // Seven checks have six sleeps between them, 1350 ms in all. The sixth check still came before
  // 1200 ms and saw no rule.
  EXPECT_EQ(checks, 7);
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(1350));

  // Already in the expected state: no sleep.
  checks = 0;
  // The clock adds up its sleeps, so the total is cleared before the next wait. Its time is past
  // 1200 ms by now, and the rule stays present.
  clock_.slept = {};
  EXPECT_TRUE(wait_firewall_state(true));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(0));

  // Never gone: ten checks and the full 3.25 s.
  checks = 0;
  EXPECT_FALSE(wait_firewall_state(false));
  EXPECT_EQ(checks, 10);
  // Ten checks have nine sleeps between them. The first six take 1350 ms as before, which leaves
  // 1900 ms for the last three.
  EXPECT_EQ(clock_.slept, std::chrono::milliseconds(3250));
}

TEST_F(FirewallTest, PowershellLauncherIsExact) {
  ASSERT_TRUE(run_powershell("ab"));
  ASSERT_EQ(os_.waited.size(), 1u);
  const auto& cmd = os_.waited[0];
  const fs::path ps = system_root() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
  EXPECT_EQ(cmd.program, ps);
  EXPECT_EQ(cmd.working_dir, system_root());
  std::string quoted_path = ps.string();
  // Replaces the eight characters of Win'dows with the form whose apostrophe is doubled.
  quoted_path.replace(quoted_path.find("Win'dows"), 8, "Win''dows");
  // Start-Process throws when elevation is refused, and the catch turns that into exit code 1,
  // which run_powershell reports as an error. The payload is "ab" as 61 00 62 00 in base64, so the
  // script needs no quoting of its own.
  const std::string launcher = "try { Start-Process '" + quoted_path +
                               "' -Verb RunAs -Wait -WindowStyle Hidden -ArgumentList "
                               "'-NoProfile','-NonInteractive','-EncodedCommand','YQBiAA==' } catch { exit 1 }";
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", launcher}));

  // The script travels as base64 of its UTF-16LE form, surrogate pairs included.
  ASSERT_TRUE(run_powershell("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // The text is é, € and U+1F600. In UTF-16LE that is E9 00, AC 20 and the pair 3D D8 00 DE, eight
  // bytes that encode to the twelve characters here.
  EXPECT_NE(os_.waited[1].args[5].find("'-EncodedCommand','6QCsID3YAN4='"), std::string::npos);
}

TEST_F(FirewallTest, DeclinedElevationIsReportedWithoutWaiting) {
  // The exit code that the launcher's catch block gives.
  os_.wait_result = 1;
  auto r = run_powershell("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "elevation was declined or failed");

  auto applied = apply_firewall_script("x", true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message, "elevation was declined or failed");
  // No read and no sleep: after a failed launch the list cannot be expected to change, so polling
  // would only delay the error.
  EXPECT_EQ(os_.rule_reads, 0);
  EXPECT_EQ(clock_.sleeps, 0);

  // The process did not start at all, so the system's own message is passed on instead of the one
  // about elevation.
  os_.wait_result = platform::os_fail(platform::OsFailure::Unavailable, "start failed: denied");
  EXPECT_EQ(run_powershell("x").error().message, "start failed: denied");
}

TEST_F(FirewallTest, ApplyWaitsForTheRule) {
  rule_list({GOOD});
  EXPECT_TRUE(apply_firewall_script("add", true));
  // The rule is already listed, so the first check ends the wait.
  EXPECT_EQ(os_.rule_reads, 1);
  // The rule stays in the list although the launcher reports success, so waiting for its absence
  // uses up all ten checks: 1 + 10 = 11 reads.
  auto removed = apply_firewall_script("remove", false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(os_.rule_reads, 11);
}

TEST_F(FirewallTest, MissingPowershell) {
  fs::remove(system_root() / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  auto r = run_powershell("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "powershell.exe not found in System32");
  // The missing file is noticed before a command is issued.
  EXPECT_TRUE(os_.waited.empty());
}

// PowerShell also takes the curly marks U+2018 to U+201B as single quotes, so each of them could
// end the string early. Each is doubled with itself, not with the ASCII apostrophe.
TEST(PowershellQuote, DoublesEveryQuoteCharacter) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain", "plain"},
      {"it's", "it''s"},
      {"''", "''''"},
      {"\xE2\x80\x98x\xE2\x80\x99", "\xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99"},  // ‘x’
      {"\xE2\x80\x9A\xE2\x80\x9B", "\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B"},    // ‚‛
      {"\xE2\x80\x9C\"", "\xE2\x80\x9C\""},  // double quotes are no concern inside single quotes
      {"C:\\O'Brien\\quarn.exe", "C:\\O''Brien\\quarn.exe"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(powershell_quote(in), out) << in;
}

TEST(FirewallScripts, AddAndRemoveAreTheProgramsOwnRulesByteForByte) {
  // Selects rules named quarn whose program, once expanded, is this very path, so those of a copy
  // in another folder stay. The @( ) makes the result an array, so that Count also works for no
  // match or a single one.
  const std::string finder =
      "$exe='C:\\O''Brien\\quarn.exe';$mine=@(Get-NetFirewallRule -DisplayName 'quarn' -ErrorAction "
      "SilentlyContinue | Where-Object { $prog=($_ | Get-NetFirewallApplicationFilter).Program; $prog -and "
      "([Environment]::ExpandEnvironmentVariables($prog) -eq $exe) });";
  // Matching rules are removed before new ones are made, so a repeated run leaves no duplicates.
  // Two directions times two protocols give four rules.
  EXPECT_EQ(firewall_add_script("C:\\O'Brien\\quarn.exe"),
            "$ErrorActionPreference='Stop';" + finder +
                "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule };foreach($d in 'Inbound','Outbound'){foreach($p "
                "in 'UDP','TCP'){New-NetFirewallRule -DisplayName 'quarn' -Group 'quarn' -Direction $d -Program $exe "
                "-Protocol $p -Action Allow -Profile Any | Out-Null}}");
  EXPECT_EQ(firewall_remove_script("C:\\O'Brien\\quarn.exe"),
            "$ErrorActionPreference='Stop';" + finder + "if($mine.Count -gt 0){ $mine | Remove-NetFirewallRule }");
}

TEST(NormalizeProgramPath, Table) {
  // Case mapping follows Unicode, not a byte table: a Σ at the end of a word becomes ς, and İ
  // grows from two bytes to three. The result may therefore be longer than the input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  \"C:/Program Files/Quarn/QUARN.EXE\"  ", "c:\\program files\\quarn\\quarn.exe"},
      {"\"\"C:\\A\"\"", "c:\\a"},
      {"C:\\\xC3\x84PPS\\\xCE\xA3\xCE\xA3", "c:\\\xC3\xA4pps\\\xCF\x83\xCF\x82"},  // ÄPPS\ΣΣ -> äpps\σς
      {"C:\\\xC4\xB0", "c:\\i\xCC\x87"},                                            // İ -> i + dot above
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_program_path(in), out) << in;
}

// This machine's own layer: no Windows Firewall and, without a Windows folder, no tools.
TEST(FirewallOnLinux, ReportsNoFirewall) {
  ProcessEnv no_root("SystemRoot", std::nullopt);
  // With nullptr the platform's own layer answers instead of a fake.
  platform::set_firewall_os(nullptr);
  EXPECT_FALSE(firewall_enabled_for_profile(firewall_profile_key(FIREWALL_GROUP_POLICY_KEY, "DomainProfile")));
  EXPECT_FALSE(firewall_is_on());
  EXPECT_FALSE(firewall_rule_exists());
  // Without SystemRoot there is no folder to look for netsh in, so no command is built.
  EXPECT_FALSE(netsh_command({"advfirewall"}));
  auto r = run_powershell("Get-Date");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "powershell.exe not found in System32");
  auto path = program_path_text();
  ASSERT_TRUE(path);
  // On this platform the path is that of the running test binary.
  EXPECT_NE(path->find("core_tests"), std::string::npos);
}

}  // namespace
