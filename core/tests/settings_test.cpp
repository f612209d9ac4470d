#include "core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/version.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

namespace {

AppSettings only_rev(std::uint32_t rev = 1) {
  AppSettings s;
  s.settings_rev = rev;
  return s;
}

AppSettings parse_migrated(const std::string& doc) {
  auto parsed = parse_app_settings(doc);
  AppSettings s = parsed ? *parsed : AppSettings{};
  migrate_settings(s);
  return s;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

AppSettings full_record() {
  AppSettings s;
  s.settings_rev = 1;
  s.language = "de";
  s.signal = "wss://hub.example/ws";
  s.transport = "quic";
  s.cipher = "chacha20";
  s.relay = false;
  s.no_fallback = true;
  s.allow_fanout = true;
  s.web_seed_s3 = "my \"bucket\"\n";
  s.force_turn = false;
  s.multiconnect = true;
  s.selected_ifaces = std::vector<std::string>{"10.0.0.1", "192.168.1.7"};
  s.bandwidth_mbps = 0.1;
  s.compress_codec = "zstd";
  s.compress_level = "max";
  s.dark_mode = true;
  s.theme = "dark";
  s.speed_units = "mbs";
  s.storage_units = "mib";
  s.resume_on_start = true;
  s.show_start_page = false;
  s.auto_update = true;
  s.tag_enabled = false;
  s.gen_words = true;
  s.share_usage = false;
  s.share_diagnostics = false;
  s.diagnostics_enabled = true;
  s.security_profile = "Paranoid";
  s.enforce_verification = true;
  s.out_dir = "C:\\Users\\Jörg\\Downloads";
  s.cloud_dest_dir = "/home/j/cloud";
  s.cloud_quic = true;
  s.cloud_http_mode = "h2-adaptive";
  s.s3_dest_dir = "";
  s.s3_parallelism = 4294967295u;
  s.s3_multipath = true;
  s.s3_ifaces = std::vector<std::string>{};
  s.speedtest_server = "https://speed.example";
  s.speedtest_transport = "https";
  s.speedtest_streams = 16;
  s.speedtest_secs = std::numeric_limits<std::uint64_t>::max();
  s.speedtest_multiconnect = false;
  s.hw_bench = json::parse(R"({"disk":{"write":[1.5,2,-3],"ok":true},"cpu":null,"name":"x"})").value();
  return s;
}

// ---------------------------------------------------------------------------------------------------
// Parsing

TEST(ParseAppSettings, FaultyDocumentsAreDroppedWhole) {
  const std::string array44 = "[" + [] {
    std::string s = "1";
    for (int i = 1; i < 44; ++i) s += ",null";
    return s;
  }() + "]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"duplicate key", R"({"transport":"quic","transport":"https"})"},
      {"duplicate after null", R"({"transport":null,"transport":"quic"})"},
      {"u32 as 8.0", R"({"s3_parallelism":8.0})"},
      {"u32 as string", R"({"s3_parallelism":"8"})"},
      {"u32 negative", R"({"s3_parallelism":-1})"},
      {"u32 too wide", R"({"s3_parallelism":4294967296})"},
      {"u32 exponent", R"({"speedtest_streams":1e1})"},
      {"u64 too wide", R"({"speedtest_secs":18446744073709551616})"},
      {"bool as string", R"({"relay":"true"})"},
      {"bool as number", R"({"relay":1})"},
      {"text as number", R"({"language":5})"},
      {"f64 as string", R"({"bandwidth_mbps":"50"})"},
      {"null in list", R"({"selected_ifaces":["10.0.0.1",null]})"},
      {"list not array", R"({"s3_ifaces":"10.0.0.1"})"},
      {"44 elements", array44},
      {"trailing comma in object", R"({"language":"de",})"},
      {"trailing comma in array", R"([1,"de",])"},
      {"comment", "{\"language\":\"de\" /* x */}"},
      {"line comment", "// settings\n{}"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty", ""},
      {"white space only", " \t\r\n "},
      {"hw_bench 128 deep", R"({"hw_bench":)" + nested_arrays(127) + "}"},
      {"invalid UTF-8 in key", "{\"\xFF\":1}"},
      {"invalid UTF-8 in text", "{\"language\":\"d\xC3\"}"},
      {"lone surrogate escape", R"({"language":"\ud800"})"},
      {"top-level string", R"("settings")"},
      {"top-level null", "null"},
      {"top-level number", "1"},
      {"trailing characters", R"({"language":"de"} x)"},
      {"two documents", "{}{}"},
      {"unknown key malformed value", R"({"other":[1,}, "language":"de"})"},
  };
  for (const auto& [name, doc] : cases) {
    EXPECT_FALSE(parse_app_settings(doc)) << name;
    EXPECT_EQ(parse_migrated(doc), only_rev()) << name;
  }
}

TEST(ParseAppSettings, AcceptedForms) {
  auto s = parse_app_settings(R"({"bandwidth_mbps":50,"other":{"deep":{"x":[1,2,{"y":null}]}},"language":null,
                                  "cipher":"aes256","speedtest_secs":18446744073709551615})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->bandwidth_mbps, 50.0);
  EXPECT_FALSE(s->language);
  EXPECT_EQ(s->cipher, "aes256");
  EXPECT_EQ(s->speedtest_secs, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(s->settings_rev);

  auto arr = parse_app_settings(R"([1,"de"])");
  ASSERT_TRUE(arr);
  AppSettings want = only_rev();
  want.language = "de";
  EXPECT_EQ(*arr, want);

  // 127 levels counting the top-level object still read.
  auto deep = parse_app_settings(R"({"hw_bench":)" + nested_arrays(126) + "}");
  ASSERT_TRUE(deep) << deep.error().text();
  EXPECT_TRUE(deep->hw_bench);

  // Values outside the listed words are kept as read.
  auto odd = parse_app_settings(R"({"transport":"carrier pigeon","cloud_http_mode":"AUTO"})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->transport, "carrier pigeon");

  auto empty = parse_app_settings(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, AppSettings{});
}

TEST(MigrateSettings, Table) {
  const std::string legacy = LEGACY_SIGNAL_URL;
  struct Case {
    std::string doc;
    std::optional<std::string> http_mode;
    std::uint32_t rev;
    std::optional<std::string> signal;
  };
  const std::vector<Case> cases = {
      {R"({"cloud_http_mode":"auto"})", std::nullopt, 1, std::nullopt},
      {R"({"settings_rev":0,"cloud_http_mode":"auto"})", std::nullopt, 1, std::nullopt},
      {R"({"settings_rev":1,"cloud_http_mode":"auto"})", "auto", 1, std::nullopt},
      {R"({"cloud_http_mode":"Auto"})", "Auto", 1, std::nullopt},
      {R"({"settings_rev":7})", std::nullopt, 7, std::nullopt},
      {R"({"settings_rev":7,"signal":")" + legacy + R"("})", std::nullopt, 7, std::string(DEFAULT_SIGNAL_URL)},
      {R"({"signal":")" + legacy + R"(x"})", std::nullopt, 1, legacy + "x"},
      {R"({"signal":")" + legacy.substr(0, legacy.size() - 1) + R"("})", std::nullopt, 1,
       legacy.substr(0, legacy.size() - 1)},
  };
  for (const auto& c : cases) {
    const AppSettings s = parse_migrated(c.doc);
    EXPECT_EQ(s.cloud_http_mode, c.http_mode) << c.doc;
    EXPECT_EQ(s.settings_rev, c.rev) << c.doc;
    EXPECT_EQ(s.signal, c.signal) << c.doc;
  }
}

// ---------------------------------------------------------------------------------------------------
// Writing

TEST(FormatSettings, GoldenDocuments) {
  AppSettings s = only_rev();
  s.language = "de";
  const std::string doc = format_settings_document(s);
  EXPECT_EQ(doc, "{\n  \"settings_rev\": 1,\n  \"language\": \"de\"\n}");
  EXPECT_EQ(doc.size(), 43u);
  EXPECT_EQ(encode_app_settings(s), R"({"settings_rev":1,"language":"de"})");

  EXPECT_EQ(format_settings_document(AppSettings{}), "{}");
  EXPECT_EQ(encode_app_settings(AppSettings{}), "{}");

  AppSettings lists;
  lists.selected_ifaces = std::vector<std::string>{};
  lists.s3_ifaces = std::vector<std::string>{"10.0.0.1"};
  EXPECT_EQ(format_settings_document(lists),
            "{\n  \"selected_ifaces\": [],\n  \"s3_ifaces\": [\n    \"10.0.0.1\"\n  ]\n}");
  EXPECT_EQ(encode_app_settings(lists), R"({"selected_ifaces":[],"s3_ifaces":["10.0.0.1"]})");

  AppSettings bench;
  bench.hw_bench = json::parse(R"({"b":{"z":1,"a":[{"y":true,"x":{}}]},"a":2.5,"c":[]})").value();
  EXPECT_EQ(format_settings_document(bench),
            "{\n"
            "  \"hw_bench\": {\n"
            "    \"a\": 2.5,\n"
            "    \"b\": {\n"
            "      \"a\": [\n"
            "        {\n"
            "          \"x\": {},\n"
            "          \"y\": true\n"
            "        }\n"
            "      ],\n"
            "      \"z\": 1\n"
            "    },\n"
            "    \"c\": []\n"
            "  }\n"
            "}");
  EXPECT_EQ(encode_app_settings(bench), R"({"hw_bench":{"a":2.5,"b":{"a":[{"x":{},"y":true}],"z":1},"c":[]}})");

  AppSettings text;
  text.out_dir = "a\"b\\c\nd\x01é";
  EXPECT_EQ(encode_app_settings(text), "{\"out_dir\":\"a\\\"b\\\\c\\nd\\u0001é\"}");
}

TEST(FormatSettings, NumbersTakeTheShortestForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {50, "50.0"},
      {0, "0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1.25e17, "1.25e17"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, text] : cases) {
    AppSettings s;
    s.bandwidth_mbps = value;
    EXPECT_EQ(encode_app_settings(s), R"({"bandwidth_mbps":)" + text + "}") << text;
    EXPECT_EQ(format_settings_document(s), "{\n  \"bandwidth_mbps\": " + text + "\n}") << text;
    if (std::isfinite(value)) {
      auto back = parse_app_settings(encode_app_settings(s));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->bandwidth_mbps, value) << text;
    }
  }
}

TEST(FormatSettings, BothFormsReadBackToTheSameRecord) {
  AppSettings bench_only;
  bench_only.hw_bench = json::Value(json::Array{json::Value(1e-7), json::Value("x"), json::Value(false)});
  AppSettings some = only_rev(7);
  some.language = "";
  some.s3_ifaces = std::vector<std::string>{"a", "b", ""};
  for (const AppSettings& r : {AppSettings{}, only_rev(), full_record(), bench_only, some}) {
    auto pretty = parse_app_settings(format_settings_document(r));
    ASSERT_TRUE(pretty) << pretty.error().text();
    EXPECT_EQ(*pretty, r);
    auto compact = parse_app_settings(encode_app_settings(r));
    ASSERT_TRUE(compact);
    EXPECT_EQ(*compact, r);
    // The compact form is the indented one without its white space.
    std::string squeezed;
    bool in_string = false;
    const std::string doc = format_settings_document(r);
    for (std::size_t i = 0; i < doc.size(); ++i) {
      if (doc[i] == '"' && (i == 0 || doc[i - 1] != '\\')) in_string = !in_string;
      if (!in_string && (doc[i] == ' ' || doc[i] == '\n')) continue;
      squeezed.push_back(doc[i]);
    }
    EXPECT_EQ(squeezed, encode_app_settings(r));
  }
}

// ---------------------------------------------------------------------------------------------------
// Records from JSON objects

TEST(SettingsFromJsonObject, WholeOrNothing) {
  const auto object = [](const std::string& text) { return *json::parse(text).value().as_object(); };

  auto bad_bool = settings_from_json_object(object(R"({"language":"de","relay":"true"})"));
  ASSERT_FALSE(bad_bool);
  EXPECT_NE(bad_bool.error().message.find("invalid type"), std::string::npos) << bad_bool.error().message;

  auto bad_int = settings_from_json_object(object(R"({"s3_parallelism":2.5})"));
  ASSERT_FALSE(bad_int);
  EXPECT_NE(bad_int.error().message.find("u32"), std::string::npos) << bad_int.error().message;

  EXPECT_FALSE(settings_from_json_object(object(R"({"speedtest_secs":-1})")));

  auto unset = settings_from_json_object(object(R"({"relay":null,"Relay":true})"));
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, AppSettings{});

  // No migration here.
  auto old = settings_from_json_object(object(R"({"cloud_http_mode":"auto"})"));
  ASSERT_TRUE(old);
  EXPECT_FALSE(old->settings_rev);
  EXPECT_EQ(old->cloud_http_mode, "auto");

  const AppSettings full = full_record();
  auto back = settings_from_json_object(settings_to_json_object(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
}

TEST(ApplySettingsPatch, LaysTheMembersOverTheRecord) {
  const auto value = [](const std::string& text) { return json::parse(text).value(); };
  AppSettings before;
  before.settings_rev = 1;
  before.language = "de";
  before.out_dir = "/home/a/in";
  struct Case {
    std::string patch;
    std::string encoded;
  };
  const Case cases[] = {
      {R"({"relay":true})", R"({"settings_rev":1,"language":"de","relay":true,"out_dir":"/home/a/in"})"},
      // Nothing is cleared, and keys the record does not have go nowhere.
      {R"({"out_dir":null,"foo":1,"Relay":true})", R"({"settings_rev":1,"language":"de","out_dir":"/home/a/in"})"},
      {R"({"language":"fr","settings_rev":7})", R"({"settings_rev":7,"language":"fr","out_dir":"/home/a/in"})"},
      {R"({"hw_bench":[1,{"a":null},"x",2.5]})",
       R"({"settings_rev":1,"language":"de","out_dir":"/home/a/in","hw_bench":[1,{"a":null},"x",2.5]})"},
      {R"({"hw_bench":"text"})", R"({"settings_rev":1,"language":"de","out_dir":"/home/a/in","hw_bench":"text"})"},
      {"{}", R"({"settings_rev":1,"language":"de","out_dir":"/home/a/in"})"},
  };
  for (const auto& c : cases) {
    auto merged = apply_settings_patch(before, value(c.patch));
    ASSERT_TRUE(merged) << c.patch << ": " << merged.error().message;
    EXPECT_EQ(encode_app_settings(*merged), c.encoded) << c.patch;
  }
}

TEST(ApplySettingsPatch, RefusesWhatIsNoObjectOrDoesNotFit) {
  const auto value = [](const std::string& text) { return json::parse(text).value(); };
  for (const char* text : {"[]", R"("relay")", "3", "null", "true"}) {
    auto r = apply_settings_patch(AppSettings{}, value(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "the settings patch must be a JSON object");
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  }
  struct Case {
    std::string patch;
    std::string names;  // a word the description holds
  };
  const Case cases[] = {
      {R"({"relay":"x"})", "bool"},
      {R"({"settings_rev":-1})", "u32"},
      {R"({"speedtest_streams":4294967296})", "u32"},
      {R"({"selected_ifaces":["eth0",1]})", "string"},
      // Decoded in byte order of the keys: "cipher" fails before "relay" is looked at.
      {R"({"relay":"x","cipher":5})", "string"},
  };
  for (const auto& c : cases) {
    auto r = apply_settings_patch(AppSettings{}, value(c.patch));
    ASSERT_FALSE(r) << c.patch;
    EXPECT_TRUE(r.error().message.starts_with("settings: invalid type: ") ||
                r.error().message.starts_with("settings: invalid value: "))
        << r.error().message;
    EXPECT_NE(r.error().message.find(c.names), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  }
}

// ---------------------------------------------------------------------------------------------------
// Files

class SettingsFileTest : public quarn::test::LocalStateTest {
 protected:
  fs::path settings_path(const std::string& account = "alice") const {
    return account_dir(account) / "gui_settings.json";
  }
  // Machine sources that exist only inside the test's folder.
  MachineSources sources() const {
    MachineSources m;
    m.shared_dir = root() / "shared";
    m.program_path = root() / "Program Files" / "Quarn" / "quarn.exe";
    m.program_files_roots = {(root() / "Program Files").string()};
    return m;
  }
  void write_defaults(const fs::path& dir, const std::string& doc) {
    fs::create_directories(dir);
    write_bytes(dir / "defaults.json", doc);
  }
};

TEST_F(SettingsFileTest, ReadKeepsAbsentLockedAndFailedApart) {
  sign_in();
  auto absent = read_user_settings();
  ASSERT_TRUE(absent) << absent.error().message;
  EXPECT_FALSE(*absent);

  ASSERT_TRUE(write_sealed_file(settings_path(), R"({"language":"fr","transport":"quic"})"));
  EXPECT_EQ(read_bytes(settings_path()).substr(0, 4), "QRP1");
  auto read = read_user_settings();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->language, "fr");
  EXPECT_EQ((*read)->settings_rev, 1u);

  derive_profile_key(std::nullopt);
  auto locked = read_user_settings();
  ASSERT_FALSE(locked);
  EXPECT_TRUE(is_profile_locked(locked.error()));

  set_active_account("bob");
  fs::create_directories(settings_path("bob") / "x");
  auto failed = read_user_settings();
  ASSERT_FALSE(failed);
  EXPECT_FALSE(is_profile_locked(failed.error()));
}

TEST_F(SettingsFileTest, UnparsableFileIsKeptAsideAndReadsAsNone) {
  for (const std::string doc : {"", "\xEF\xBB\xBF{\"language\":\"de\"}", R"({"language":"de")"}) {
    SCOPED_TRACE(doc);
    const fs::path file = root() / "gui_settings.json";
    write_bytes(file, doc);
    auto r = read_user_settings();
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(file));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().starts_with("gui_settings.json.damaged-")) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_bytes(kept[0]), doc);
    fs::remove(kept[0]);
  }
}

TEST_F(SettingsFileTest, AKeyOfTheWrongTypeAloneReadsAsUnset) {
  const std::string doc = R"({"language":"de","relay":1,"selected_ifaces":[null],"transport":"quic"})";
  write_bytes(root() / "gui_settings.json", doc);
  auto r = read_user_settings();
  ASSERT_TRUE(r && *r);
  AppSettings want = only_rev();
  want.language = "de";
  want.transport = "quic";
  EXPECT_EQ(**r, want);
  EXPECT_EQ(read_bytes(root() / "gui_settings.json"), doc);  // reading alone changes nothing
}

TEST_F(SettingsFileTest, AnUpdateChangesOnlyItsOwnKeys) {
  const MachineSources m = sources();
  write_defaults(*m.shared_dir, R"({"language":"de","relay":true})");
  // Without a user file the machine defaults are where it starts.
  auto first = update_user_settings(
      [](AppSettings& s) -> Result<void> {
        s.transport = "quic";
        return {};
      },
      m);
  ASSERT_TRUE(first) << first.error().message;
  // Another program's write lands between this program's read and its next change.
  write_bytes(root() / "gui_settings.json", R"({"settings_rev":1,"language":"fr","relay":true,"transport":"quic"})");
  auto second = update_user_settings(
      [](AppSettings& s) -> Result<void> {
        s.relay = false;
        return {};
      },
      m);
  ASSERT_TRUE(second);
  auto stored = parse_app_settings(read_bytes(root() / "gui_settings.json"));
  ASSERT_TRUE(stored);
  AppSettings want = only_rev();
  want.language = "fr";
  want.relay = false;
  want.transport = "quic";
  EXPECT_EQ(*stored, want);
  EXPECT_EQ(*second, want);

  // A change that fails writes nothing.
  const std::string before = read_bytes(root() / "gui_settings.json");
  auto refused = update_user_settings(
      [](AppSettings& s) -> Result<void> {
        s.relay = true;
        return fail(ErrorKind::Invalid, "no");
      },
      m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
  EXPECT_EQ(read_bytes(root() / "gui_settings.json"), before);

  // A sealed file the profile cannot open is neither read nor written.
  sign_in();
  ASSERT_TRUE(write_sealed_file(settings_path(), R"({"language":"it"})"));
  derive_profile_key(std::nullopt);
  const std::string sealed = read_bytes(settings_path());
  auto locked = update_user_settings([](AppSettings&) -> Result<void> { return {}; }, m);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(is_profile_locked(locked.error()));
  EXPECT_EQ(read_bytes(settings_path()), sealed);
}

TEST_F(SettingsFileTest, LoadUsesMachineDefaultsOnlyWithoutAUserFile) {
  const MachineSources m = sources();
  EXPECT_EQ(load_settings(m), only_rev());

  write_defaults(*m.shared_dir, R"({"language":"de"})");
  AppSettings want = only_rev();
  want.language = "de";
  EXPECT_EQ(load_settings(m), want);

  // Machine defaults are upgraded like the user's file.
  write_defaults(*m.shared_dir, R"({"settings_rev":0,"cloud_http_mode":"auto","language":"de"})");
  EXPECT_EQ(load_settings(m), want);

  // An empty user object blocks every default.
  write_bytes(root() / "gui_settings.json", "{}");
  EXPECT_EQ(load_settings(m), only_rev());
}

TEST_F(SettingsFileTest, LockedOrFailedUserFileGivesTheUnmigratedEmptyRecord) {
  const MachineSources m = sources();
  write_defaults(*m.shared_dir, R"({"language":"de"})");
  sign_in();
  ASSERT_TRUE(write_sealed_file(settings_path(), "{}"));
  derive_profile_key(std::nullopt);
  EXPECT_EQ(load_settings(m), AppSettings{});

  set_active_account("bob");
  fs::create_directories(settings_path("bob") / "x");
  EXPECT_EQ(load_settings(m), AppSettings{});
}

TEST_F(SettingsFileTest, InstallFolderDefaultsFollowTheProgramFilesRule) {
  const fs::path program_files = root() / "Program Files";
  const fs::path install = program_files / "Quarn";
  write_defaults(install, R"({"language":"sv"})");
  write_defaults(program_files, R"({"language":"pl"})");
  write_defaults(root() / "shared", "not json");  // treated as missing

  const std::string pf = program_files.string();
  std::string lower = pf;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string backslashed = pf;
  for (char& c : backslashed)
    if (c == '/') c = '\\';

  struct Case {
    std::string name;
    std::vector<std::string> roots;
    fs::path program;
    std::optional<std::string> language;
  };
  const std::vector<Case> cases = {
      {"installed below the root", {pf}, install / "quarn.exe", "sv"},
      {"root in lower case", {lower}, install / "quarn.exe", "sv"},
      {"root with back slashes and trailing slashes", {backslashed + "\\\\"}, install / "quarn.exe", "sv"},
      {"root with a trailing slash", {pf + "/"}, install / "quarn.exe", "sv"},
      {"later root matches", {"", (root() / "elsewhere").string(), pf}, install / "quarn.exe", "sv"},
      {"program directly in the root", {pf}, program_files / "quarn.exe", std::nullopt},
      {"a sibling that only shares the prefix", {pf.substr(0, pf.size() - 1)}, install / "quarn.exe", std::nullopt},
      {"no roots", {}, install / "quarn.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    MachineSources m;
    m.shared_dir = root() / "shared";
    m.program_path = c.program;
    m.program_files_roots = c.roots;
    EXPECT_EQ(load_settings(m).language, c.language) << c.name;
  }
  MachineSources none;
  none.program_files_roots = {pf};
  EXPECT_EQ(load_settings(none), only_rev());
}

TEST(NormalizeFolderText, Table) {
  EXPECT_EQ(normalize_folder_text("C:/Program Files/"), "c:\\program files");
  EXPECT_EQ(normalize_folder_text("C:\\Program Files (x86)\\\\\\"), "c:\\program files (x86)");
  EXPECT_EQ(normalize_folder_text("D:\\ÄPPS"), "d:\\Äpps");  // ASCII letters only
  EXPECT_EQ(normalize_folder_text("/"), "");
}

TEST_F(SettingsFileTest, SaveWritesSealedAndRecordsTheHub) {
  sign_in();
  AppSettings s = full_record();
  s.signal = "wss://hub.example/ws";
  save_settings(s);
  EXPECT_EQ(read_bytes(settings_path()).substr(0, 4), "QRP1");
  auto back = read_user_settings();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, s);
  auto plain = read_sealed_file(settings_path());
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, format_settings_document(s));
  EXPECT_EQ(read_bytes(account_dir() / "profile.meta.json"), R"({"signal":"wss://hub.example/ws","v":1})");
}

TEST_F(SettingsFileTest, EmptyOrMissingHubLeavesTheMetadataAlone) {
  sign_in();
  AppSettings s = only_rev();
  s.signal = "";
  ASSERT_TRUE(save_settings_checked(s));
  EXPECT_FALSE(fs::exists(account_dir() / "profile.meta.json"));
  auto plain = read_sealed_file(settings_path());
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ(**plain, "{\n  \"settings_rev\": 1,\n  \"signal\": \"\"\n}");

  ASSERT_TRUE(save_settings_checked(only_rev()));
  EXPECT_FALSE(fs::exists(account_dir() / "profile.meta.json"));
}

TEST_F(SettingsFileTest, FailedWritesAreReportedOnlyByTheCheckedVariant) {
  AppSettings s = only_rev();
  s.signal = "wss://hub.example/ws";

  // The target is a folder with content: the rename cannot replace it.
  sign_in();
  fs::create_directories(settings_path() / "keep");
  auto r = save_settings_checked(s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  save_settings(s);
  EXPECT_TRUE(fs::is_directory(settings_path()));
  EXPECT_FALSE(fs::exists(account_dir() / "profile.meta.json"));

  // The account folder replaced by a plain file.
  set_active_account("carol");
  fs::create_directories(root() / "users");
  write_bytes(account_dir("carol"), "plain");
  EXPECT_FALSE(save_settings_checked(s));
  save_settings(s);
  EXPECT_EQ(read_bytes(account_dir("carol")), "plain");

  // A sealed profile without its key refuses the write as locked.
  sign_in("dave");
  ASSERT_TRUE(save_settings_checked(only_rev()));
  derive_profile_key(std::nullopt);
  auto locked = save_settings_checked(s);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(is_profile_locked(locked.error()));
}

}  // namespace
