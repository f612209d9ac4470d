// `quarn config`: the key table, value conversion, what is printed and what is written.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/commands/config.hpp"
#include "cli/tests/command_output.hpp"
#include "core/json.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace quarn::cli {
namespace {

using Outcome = testing::CommandOutput;

// Runs the config subcommands in process, each with its output captured, and checks the printed
// text, the kind of error and the settings file. Several tests walk settings_schema() instead of
// naming keys, so a new key is covered without a new row. All commands in one test share the
// settings file, so a value stays until it is unset or the file is rewritten. Where set cannot
// produce a state, the test writes the file itself.
class ConfigCmd : public quarn::test::LocalStateTest {
 protected:
  Outcome run(quarn::cli::ConfigCommand command) {
    return testing::capture_command([&] { return run_config_command(command); });
  }
  Outcome set(const std::string& key, const std::string& value) { return run(config::Set{key, value}); }
  Outcome get(const std::string& key) { return run(config::Get{key}); }
  std::filesystem::path settings_file() const { return root() / "gui_settings.json"; }
};

std::string error_of(const Outcome& o) { return o.result ? std::string("(ok)") : o.result.error().message; }

// A value every row takes, and how `get` prints it back.
std::pair<std::string, std::string> sample(const SettingSpec& row) {
  // Choices come before the kind, because a key with a fixed list would refuse the general sample
  // text.
  if (!row.choices.empty()) return {std::string(row.choices.back()), std::string(row.choices.back())};
  switch (row.kind) {
    case SettingKind::Bool: return {"yes", "true"};
    case SettingKind::WholeNumber: return {"+12", "12"};
    case SettingKind::Number: return {"2.5", "2.5"};
    case SettingKind::Text: return {"some text", "some text"};
    case SettingKind::List: return {" a , ,b ", "a,b"};
    case SettingKind::AppWritten: break;
  }
  return {};
}

TEST_F(ConfigCmd, EveryKeySetsGetsAndUnsets) {
  // The fixed count makes any added or removed key show up here, and also proves that the loop
  // below does not run over an empty table.
  ASSERT_EQ(settings_schema().size(), 42u);
  for (const SettingSpec& row : settings_schema()) {
    const std::string key(row.key);
    SCOPED_TRACE(key);
    // These keys cannot be set by hand, and sample has no value for them.
    if (row.kind == SettingKind::AppWritten) continue;
    const auto [text, shown] = sample(row);
    auto s = set(key, text);
    ASSERT_TRUE(s.result) << error_of(s);
    // set repeats the text as typed, while get prints the stored form: "+12" is echoed as it is
    // and then read back as "12".
    EXPECT_EQ(s.out, key + "=" + text + "\n");
    auto g = get(key);
    ASSERT_TRUE(g.result) << error_of(g);
    EXPECT_EQ(g.out, shown + "\n");
    auto u = run(config::Unset{key});
    ASSERT_TRUE(u.result) << error_of(u);
    EXPECT_EQ(u.out, key + " unset\n");
    auto unset = get(key);
    EXPECT_EQ(error_of(unset), "'" + key + "' is not set");
    EXPECT_EQ(unset.result.error().kind, ErrorKind::NotFound);
  }
}

TEST_F(ConfigCmd, ValuesAreConvertedByTheirKind) {
  struct Case {
    std::string key, text, error, shown;  // `shown` empty: the key stays without a value
  };
  // Booleans are case-sensitive, so "Yes" fails although "yes" is accepted. 18446744073709551616
  // is 2^64, one more than an unsigned 64-bit number can hold. Text that reads as infinite or not
  // a number, including the overflowing "1e400", is accepted but leaves the key without a value.
  // Blanks around a number are refused, while those around list items are dropped along with empty
  // items.
  const Case cases[] = {
      {"relay", "Yes", "'Yes' is not a boolean (true or false)", ""},
      {"relay", "on", "", "true"},
      {"relay", "off", "", "false"},
      {"relay", "", "'' is not a boolean (true or false)", ""},
      {"s3_parallelism", "-1", "'-1' is not a whole number", ""},
      {"s3_parallelism", " 8", "' 8' is not a whole number", ""},
      {"s3_parallelism", "+", "'+' is not a whole number", ""},
      {"s3_parallelism", "18446744073709551616", "'18446744073709551616' is not a whole number", ""},
      {"s3_parallelism", "+8", "", "8"},
      {"bandwidth_mbps", "inf", "", ""},
      {"bandwidth_mbps", "NaN", "", ""},
      {"bandwidth_mbps", "1e400", "", ""},
      {"bandwidth_mbps", "abc", "'abc' is not a number", ""},
      {"bandwidth_mbps", " 1", "' 1' is not a number", ""},
      {"bandwidth_mbps", "+12.5", "", "12.5"},
      {"bandwidth_mbps", "-2e1", "", "-20.0"},
      {"selected_ifaces", " eth0 , , wlan0 ", "", "eth0,wlan0"},
      {"transport", "QUIC", "'QUIC' is not a valid transport — expected one of: auto, quic, https", ""},
      {"cipher", "chacha20", "", "chacha20"},
      {"language", "", "", ""},
      {"hw_bench", "{}", "'hw_bench' is written by the app — run `quarn benchmark hardware` to refresh it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " <- '" + c.text + "'");
    auto s = set(c.key, c.text);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(s), c.error);
      EXPECT_EQ(s.out, "");
      continue;
    }
    ASSERT_TRUE(s.result) << error_of(s);
    EXPECT_EQ(s.out, c.key + "=" + c.text + "\n");
    auto g = get(c.key);
    // language accepts the empty string as a real value, so get prints a blank line for it instead
    // of an error.
    if (c.shown.empty() && c.key != "language") {
      EXPECT_EQ(error_of(g), "'" + c.key + "' is not set");
    } else {
      EXPECT_EQ(g.out, c.shown + "\n");
    }
    // Later rows reuse the same key, and a row that expects no value would otherwise find the one
    // stored before it.
    ASSERT_TRUE(run(config::Unset{c.key}).result);
  }
}

TEST_F(ConfigCmd, AValueItsFieldCannotHoldIsRejectedAndNothingIsWritten) {
  // 4294967296 is 2^32. It passes the conversion to a whole number, but it is one too large for a
  // 32-bit field, so the refusal comes from the schema check, which must run before anything is
  // written.
  auto s = set("s3_parallelism", "4294967296");
  EXPECT_TRUE(error_of(s).starts_with("rejected by the settings schema: ")) << error_of(s);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(ConfigCmd, UnknownOrMiscasedKeysListEveryKeyOnItsOwnLine) {
  // Keys are compared exactly: a capital letter or a trailing blank makes a key unknown, for get,
  // set and unset alike.
  for (auto outcome : {get("Transport"), set("nope", "1"), run(config::Unset{"signal "})}) {
    const std::string e = error_of(outcome);
    ASSERT_TRUE(e.starts_with("unknown setting '")) << e;
    EXPECT_EQ(outcome.result.error().kind, ErrorKind::Invalid);
    std::string expected_keys;
    for (const auto& row : settings_schema()) expected_keys += "\n  " + std::string(row.key);
    EXPECT_TRUE(e.ends_with(". Valid keys:" + expected_keys)) << e;
  }
}

TEST_F(ConfigCmd, ListShowsStoredValuesOnlyAndAllShowsTheUnsetOnes) {
  EXPECT_EQ(run(config::List{false}).out, "");
  auto all = run(config::List{true});
  std::string expected;
  // Keys written by the app are listed here too, in the order of the schema.
  for (const auto& row : settings_schema()) expected += std::string(row.key) + "=(unset)\n";
  EXPECT_EQ(all.out, expected);

  // Written directly because set refuses hw_bench. The language value contains an escape
  // character, to show how control characters are printed.
  quarn::test::write_bytes(settings_file(),
                           R"({"settings_rev":1,"language":"x\u001b[31m","relay":true,"hw_bench":{"cpu":"a","n":2}})");
  // The control character comes out as visible text, and an object is replaced by a hint to use
  // get, which prints it in full. The revision is in the file but is not listed as a setting.
  EXPECT_EQ(run(config::List{false}).out,
            "language=x\\u{1b}[31m\nrelay=true\nhw_bench=(json — `quarn config get hw_bench`)\n");
  EXPECT_EQ(get("hw_bench").out, "{\"cpu\":\"a\",\"n\":2}\n");
  EXPECT_EQ(get("language").out, "x\\u{1b}[31m\n");
  // An app-written key can be removed by hand, although it cannot be set.
  EXPECT_TRUE(run(config::Unset{"hw_bench"}).result);
  EXPECT_EQ(error_of(get("hw_bench")), "'hw_bench' is not set");
}

TEST_F(ConfigCmd, UnsetRewritesTheFileAndKeepsTheRevision) {
  // Unsetting a key that was never stored succeeds and still creates the file.
  ASSERT_TRUE(run(config::Unset{"language"}).result);
  ASSERT_TRUE(std::filesystem::exists(settings_file()));
  quarn::test::write_bytes(settings_file(), R"({"settings_rev":1,"relay":true})");
  ASSERT_TRUE(set("theme", "dark").result);
  ASSERT_TRUE(run(config::Unset{"relay"}).result);
  auto doc = json::parse(quarn::test::read_bytes(settings_file()));
  ASSERT_TRUE(doc);
  const auto* obj = doc->as_object();
  ASSERT_TRUE(obj);
  ASSERT_TRUE(obj->find("settings_rev"));
  // Neither set nor unset changes the revision, and theme shows that the later unset kept the
  // other stored value.
  EXPECT_EQ(*obj->find("settings_rev"), json::Value(1));
  EXPECT_EQ(*obj->find("theme"), json::Value("dark"));
  EXPECT_FALSE(obj->contains("relay"));
}

TEST_F(ConfigCmd, ALockedProfileIsNeitherReadNorRewritten) {
  // The account must be active before account_dir() is used, since the marker and the settings
  // file belong in its directory.
  set_active_account("alice");
  std::filesystem::create_directories(account_dir());
  quarn::test::write_bytes(account_dir() / ".sealed", R"({"gen":1,"signal":"wss://hub.example/ws","v":1})");
  quarn::test::write_bytes(account_dir() / "gui_settings.json", "sealed bytes we cannot read");
  // "on" is a valid value for relay, so only the lock can cause the refusal.
  for (auto outcome : {set("relay", "on"), run(config::Unset{"relay"})}) {
    EXPECT_EQ(error_of(outcome), "profile is locked — sign in (or reconnect) to unlock");
    EXPECT_EQ(outcome.result.error().kind, ErrorKind::Locked);
  }
  // The old bytes must survive both commands. Treating unreadable settings as empty and saving
  // them would destroy the sealed profile.
  EXPECT_EQ(quarn::test::read_bytes(account_dir() / "gui_settings.json"), "sealed bytes we cannot read");
}

TEST_F(ConfigCmd, PathIsTheActiveAccountsSettingsFile) {
  // The path follows the active account: first the root directory, then the account's own
  // directory once alice has signed in.
  EXPECT_EQ(run(config::Path{}).out, (root() / "gui_settings.json").string() + "\n");
  sign_in("alice");
  EXPECT_EQ(run(config::Path{}).out, (account_dir() / "gui_settings.json").string() + "\n");
}

}  // namespace
}  // namespace quarn::cli
