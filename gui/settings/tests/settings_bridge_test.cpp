/*
 * Checks both directions of the settings conversion on a real application object, without drawing
 * a window. JSON text is parsed into a record, applied to a freshly reset state, and then either
 * the state is inspected or the text built from it. Since units, sharing flags and the language
 * belong to the process, the fixture puts them back after each test. The table-driven tests reset
 * the state themselves between cases, so a case depends only on its own preparation and file,
 * except for values the reset does not cover.
 */
#include "gui/settings/settings_bridge.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agent/report/usage.hpp"
#include "core/settings/security_profile.hpp"
#include "core/version.hpp"
#include "gui/app/gui_app.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "transport/cipher.hpp"

namespace quarn::gui {
namespace {

constexpr const char* DOWNLOADS = "/home/u/Downloads";

// Uses EXPECT because ASSERT cannot return from a function with a result. On a parse failure the
// test is marked failed and goes on with an empty record instead of reading an empty optional.
AppSettings parsed(const std::string& text) {
  auto s = parse_app_settings(text);
  EXPECT_TRUE(s.has_value()) << text;
  return s ? std::move(*s) : AppSettings{};
}

class SettingsBridge : public ::testing::Test {
 protected:
  // The loops below also call this directly to start each case from the defaults.
  void SetUp() override {
    reset_settings_state(app, DOWNLOADS);
  }
  void TearDown() override {
    reset_settings_state(app, DOWNLOADS);
    // The reset restores the units but not these flags; they outlive the application object and
    // would reach the next test in the same process.
    set_usage_sharing(true);
    set_diagnostics_sharing(true);
    translator().set_language("en");
  }
  GuiApp app;
};

TEST_F(SettingsBridge, EnumerationsAreExactAndCaseSensitive) {
  struct Case {
    // A pointer, because each case names one of the global tables and the struct must stay
    // copyable into the initializer list.
    const SettingsEnum* table;
    const char* text;
    std::optional<std::uint8_t> code;
  };
  // "QUIC" and " aes128" show that lookup neither folds case nor trims blanks. The codes are
  // written as numbers on purpose: a reordered table fails here even though its words still
  // convert both ways.
  for (const Case& c : {Case{&TRANSPORT_TEXTS, "https", 2}, Case{&TRANSPORT_TEXTS, "QUIC", std::nullopt},
                        Case{&CIPHER_TEXTS, "chacha20", 3}, Case{&CIPHER_TEXTS, " aes128", std::nullopt},
                        Case{&COMPRESS_CODEC_TEXTS, "lz4", 2}, Case{&COMPRESS_LEVEL_TEXTS, "max", 2},
                        Case{&SECURITY_TEXTS, "paranoid", 2}, Case{&SECURITY_TEXTS, "strict", std::nullopt},
                        Case{&CLOUD_HTTP_TEXTS, "h2-adaptive", 1}, Case{&STORAGE_UNIT_TEXTS, "mib", 2},
                        Case{&SPEED_UNIT_TEXTS, "mbs", 1}, Case{&SPEEDTEST_TRANSPORT_TEXTS, "https", 1}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.table->code(c.text), c.code);
    // Only a known word has a code to turn back into text.
    if (c.code) {
      EXPECT_EQ(c.table->text(*c.code), c.text);
    }
  }
  // 9 lies past the three transports, so the first entry is returned.
  EXPECT_EQ(TRANSPORT_TEXTS.text(9), "auto");
}

TEST_F(SettingsBridge, ApplyingFollowsEachKeysRule) {
  struct Case {
    const char* name;
    // Runs after the reset and before the file is applied. It gives a setting a value other than
    // its default, so that "kept" can be told from "set to the default".
    std::function<void(GuiApp&)> prepare;
    std::string file;
    std::function<void(const GuiApp&)> check;
  };
  // The closing brace is left off so that a case can append another key before closing both the
  // benchmark and the record.
  const std::string bench =
      R"({"when_ms":5,"mib":64,"dir":"/tmp","disk":{"write_bps":1,"read_bps":2,"write_head_bps":3,)"
      R"("write_tail_bps":4,"rand_read_bps":5,"rand_read_iops":6,"rand_write_bps":7,"rand_write_iops":8},)"
      R"("hash_bps":9,"crypto_bps":1000,"crypto_chacha_bps":2000)";
  auto none = [](GuiApp&) {};
  // A benchmark with both rates held before the file is read.
  auto with_rates = [](GuiApp& a) { a.last_bench = BenchReport{.crypto_bps = 300, .crypto_chacha_bps = 400}; };
  const std::vector<Case> cases = {
      {"empty record: theme auto, level unset, values still published",
       [](GuiApp& a) {
         // These values are changed only in the state, not published. Applying an empty file must
         // drop the theme and the level, keep the cipher, and still publish the sharing flag held
         // in the state.
         a.settings.theme = "dark";
         a.settings.cipher = "aes256";
         a.settings.share_usage = false;
         a.security_level = SecurityProfile::Simple;
       },
       "{}",
       [](const GuiApp& a) {
         EXPECT_EQ(a.settings.theme, "auto");
         EXPECT_FALSE(a.security_level);
         EXPECT_EQ(window_cipher_policy(a).choice, CipherChoice::Aes256Gcm);
         EXPECT_FALSE(usage_sharing());
         EXPECT_TRUE(diagnostics_sharing());
         EXPECT_EQ(a.settings.language, "auto");
       }},
      {"a shipped language is selected", none, R"({"language":"de"})",
       [](const GuiApp& a) {
         // Checks the stored word and the translator separately, since applying has to update
         // both.
         EXPECT_EQ(a.settings.language, "de");
         EXPECT_EQ(translator().language(), "de");
       }},
      {"Dark with dark_mode true", none, R"({"theme":"Dark","dark_mode":true})",
       [](const GuiApp& a) { EXPECT_EQ(a.settings.theme, "dark"); }},
      {"Dark with dark_mode false", none, R"({"theme":"Dark","dark_mode":false})",
       [](const GuiApp& a) { EXPECT_EQ(a.settings.theme, "light"); }},
      {"dark with dark_mode false", none, R"({"theme":"dark","dark_mode":false})",
       [](const GuiApp& a) {
         // A known theme wins over a conflicting dark_mode, yet dark_mode is still stored as the
         // file gave it.
         EXPECT_EQ(a.settings.theme, "dark");
         EXPECT_EQ(a.settings.dark_mode, false);
       }},
      {"blue without dark_mode", none, R"({"theme":"blue"})",
       [](const GuiApp& a) { EXPECT_EQ(a.settings.theme, "auto"); }},
      {"MBS and MiB give the zero units", none, R"({"speed_units":"MBS","storage_units":"MiB"})",
       [](const GuiApp&) {
         // Both words differ from the table only in case, which is enough to select megabits and
         // decimal units.
         EXPECT_FALSE(rate_in_bytes());
         EXPECT_EQ(storage_units(), StorageUnits::Decimal);
       }},
      {"mbs and gb", none, R"({"speed_units":"mbs","storage_units":"gb"})",
       [](const GuiApp&) {
         EXPECT_TRUE(rate_in_bytes());
         EXPECT_EQ(storage_units(), StorageUnits::Gigabytes);
       }},
      {"lz4 sets both codecs", none, R"({"compress_codec":"lz4"})",
       [](const GuiApp& a) {
         EXPECT_EQ(a.settings.compress_codec, "lz4");
         EXPECT_EQ(a.last_compress_codec, 2);
       }},
      {"off keeps the remembered codec", [](GuiApp& a) { a.settings.compress_codec = "lz4", a.last_compress_codec = 2; },
       R"({"compress_codec":"off"})",
       [](const GuiApp& a) {
         // The preparation starts from lz4, code 2. A remembered value of 0 here would mean that
         // "off" had overwritten the codec to return to.
         EXPECT_EQ(a.settings.compress_codec, "off");
         EXPECT_EQ(a.last_compress_codec, 2);
       }},
      {"an unknown codec changes neither", none, R"({"compress_codec":"brotli","compress_level":"MAX"})",
       [](const GuiApp& a) {
         // The remembered codec is checked too, because it must change only together with a
         // recognised word.
         EXPECT_EQ(a.settings.compress_codec, "off");
         EXPECT_EQ(a.last_compress_codec, 1);
         EXPECT_EQ(a.settings.compress_level, "default");
       }},
      {"paranoid becomes the level everywhere", none, R"({"security_profile":"paranoid"})",
       [](const GuiApp& a) {
         EXPECT_EQ(a.security_level, SecurityProfile::Paranoid);
         EXPECT_EQ(a.active_security_profile, SecurityProfile::Paranoid);
         EXPECT_EQ(a.security().profile, SecurityProfile::Paranoid);
       }},
      {"Paranoid keeps the active level",
       [](GuiApp& a) {
         a.active_security_profile = SecurityProfile::Simple;
         a.security_level = SecurityProfile::Simple;
       },
       R"({"security_profile":"Paranoid"})",
       [](const GuiApp& a) {
         // The capital letter makes the word unknown. The stored level is cleared, but the level
         // in force stays Simple instead of jumping to the default.
         EXPECT_FALSE(a.security_level);
         EXPECT_EQ(a.security().profile, SecurityProfile::Simple);
       }},
      {"zero counts become 1", none, R"({"s3_parallelism":0,"speedtest_streams":0,"speedtest_secs":0})",
       [](const GuiApp& a) {
         // Zero is raised to the lower limit, so later code is not handed a count of no
         // connections or seconds.
         EXPECT_EQ(a.settings.s3_parallelism, 1u);
         EXPECT_EQ(a.settings.speedtest_streams, 1u);
         EXPECT_EQ(a.settings.speedtest_secs, 1u);
       }},
      {"large counts are clamped", none, R"({"s3_parallelism":100,"speedtest_streams":64,"speedtest_secs":3600})",
       [](const GuiApp& a) {
         // Each count has its own upper limit: 100 becomes 32, 64 becomes 16 and 3600 becomes 20.
         EXPECT_EQ(a.settings.s3_parallelism, 32u);
         EXPECT_EQ(a.settings.speedtest_streams, 16u);
         EXPECT_EQ(a.settings.speedtest_secs, 20u);
       }},
      {"s3_ifaces alone turns multipath off", [](GuiApp& a) { a.settings.s3_multipath = true; },
       R"({"s3_ifaces":["10.0.0.2"]})",
       [](const GuiApp& a) {
         // Multipath was on before, so false shows that the list alone replaced both values.
         EXPECT_EQ(a.settings.s3_multipath, false);
         EXPECT_EQ(a.settings.s3_ifaces, std::vector<std::string>{"10.0.0.2"});
       }},
      {"s3_multipath alone empties the list", [](GuiApp& a) { a.settings.s3_ifaces = {{"10.0.0.2"}}; },
       R"({"s3_multipath":true})",
       [](const GuiApp& a) {
         // The earlier address must be gone: a file with only the switch does not inherit a list
         // from the state.
         EXPECT_EQ(a.settings.s3_multipath, true);
         EXPECT_EQ(a.settings.s3_ifaces, std::vector<std::string>{});
       }},
      {"empty web_seed_s3 clears, empty out_dir keeps",
       [](GuiApp& a) { a.settings.web_seed_s3 = "nas"; },
       R"({"web_seed_s3":"","out_dir":"","language":"","signal":""})",
       [](const GuiApp& a) {
         // Four empty strings in one file follow two rules: the web seed is cleared, while the
         // folder, language and signal address keep their values.
         EXPECT_EQ(a.settings.web_seed_s3, "");
         EXPECT_EQ(a.save_dir, DOWNLOADS);
         EXPECT_EQ(a.settings.language, "auto");
         EXPECT_EQ(a.signal_url, DEFAULT_SIGNAL_URL);
       }},
      {"cloud_http_mode H2 with blanks", none, R"({"cloud_http_mode":" H2 "})",
       [](const GuiApp& a) { EXPECT_EQ(a.settings.cloud_http_mode, "h2-adaptive"); }},
      {"empty cloud_http_mode is http1", none, R"({"cloud_http_mode":""})",
       [](const GuiApp& a) { EXPECT_EQ(a.settings.cloud_http_mode, "http1"); }},
      {"unknown cloud_http_mode keeps", [](GuiApp& a) { a.settings.cloud_http_mode = "auto"; },
       R"({"cloud_http_mode":"quic"})", [](const GuiApp& a) { EXPECT_EQ(a.settings.cloud_http_mode, "auto"); }},
      {"speedtest transport other than https is quic", [](GuiApp& a) { a.settings.speedtest_transport = "https"; },
       R"({"speedtest_transport":"HTTPS"})",
       [](const GuiApp& a) { EXPECT_EQ(a.settings.speedtest_transport, "quic"); }},
      {"hw_bench with an extra key is read and sets both rates", none,
       R"({"hw_bench":)" + bench + R"(,"extra":1}})",
       [](const GuiApp& a) {
         // ASSERT leaves only this lambda, which is enough to avoid reading an empty optional; the
         // loop then carries on with the next case.
         ASSERT_TRUE(a.last_bench);
         EXPECT_EQ(a.last_bench->mib, 64u);
         EXPECT_EQ(window_cipher_policy(a).aes_gcm_bps, 1000);
         EXPECT_EQ(window_cipher_policy(a).chacha_bps, 2000);
       }},
      {"hw_bench in array form", none,
       R"({"hw_bench":[5,64,"/tmp",{"write_bps":1,"read_bps":2,"write_head_bps":3,"write_tail_bps":4,)"
       R"("rand_read_bps":5,"rand_read_iops":6,"rand_write_bps":7,"rand_write_iops":8},9,10,null,null]})",
       [](const GuiApp& a) {
         // By position, 9 is hash_bps and 10 is crypto_bps. The two nulls stand for the loopback
         // and ChaCha figures and must not make the array unreadable.
         ASSERT_TRUE(a.last_bench);
         EXPECT_EQ(a.last_bench->crypto_bps, 10);
       }},
      {"hw_bench without disk clears", [](GuiApp& a) { a.last_bench = BenchReport{}; },
       R"({"hw_bench":{"when_ms":5,"mib":64,"dir":"/tmp","hash_bps":9,"crypto_bps":1}})",
       [](const GuiApp& a) { EXPECT_FALSE(a.last_bench); }},
      {"hw_bench as a text clears", [](GuiApp& a) { a.last_bench = BenchReport{}; }, R"({"hw_bench":"fast"})",
       [](const GuiApp& a) { EXPECT_FALSE(a.last_bench); }},
      {"no chacha figure gives no rates", with_rates,
       R"({"hw_bench":{"when_ms":5,"mib":64,"dir":"/tmp","disk":{"write_bps":1,"read_bps":2,"write_head_bps":3,)"
       R"("write_tail_bps":4,"rand_read_bps":5,"rand_read_iops":6,"rand_write_bps":7,"rand_write_iops":8},)"
       R"("hash_bps":9,"crypto_bps":1000}})",
       [](const GuiApp& a) {
         // The new benchmark is kept, but it has no ChaCha figure, so the earlier pair of 300 and
         // 400 must not survive in the policy.
         EXPECT_TRUE(a.last_bench);
         EXPECT_EQ(window_cipher_policy(a).aes_gcm_bps, 0);
         EXPECT_EQ(window_cipher_policy(a).chacha_bps, 0);
       }},
      {"crypto_bps 0 zeroes both", with_rates,
       R"({"hw_bench":{"when_ms":5,"mib":64,"dir":"/tmp","disk":{"write_bps":1,"read_bps":2,"write_head_bps":3,)"
       R"("write_tail_bps":4,"rand_read_bps":5,"rand_read_iops":6,"rand_write_bps":7,"rand_write_iops":8},)"
       R"("hash_bps":9,"crypto_bps":0,"crypto_chacha_bps":2000}})",
       [](const GuiApp& a) {
         // Here both figures are present, so 0 and 2000 reach cipher_policy, which must treat a
         // zero on one side as no comparison at all.
         EXPECT_EQ(window_cipher_policy(a).aes_gcm_bps, 0);
         EXPECT_EQ(window_cipher_policy(a).chacha_bps, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One application object serves every case, so it is reset first. The reset leaves
    // active_security_profile alone; a case that checks a kept level has to set it in its
    // preparation.
    SetUp();
    c.prepare(app);
    apply_settings(app, parsed(c.file));
    c.check(app);
  }
}

TEST_F(SettingsBridge, TheDefaultStateBuildsTheFilesKeysInOrder) {
  const std::string text = build_settings_text(app);
  // Fixes the start of the text exactly, including the revision of 1 that the default state itself
  // does not hold.
  const std::string head = std::string(R"({"settings_rev":1,"language":"auto","signal":")") + DEFAULT_SIGNAL_URL +
                           R"(","transport":"auto","cipher":"auto",)";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find(R"("bandwidth_mbps":0.0,)"), std::string::npos) << text;
  // Proves the compact form only while no default value contains a blank, so DOWNLOADS must not
  // have one.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find("security_profile"), std::string::npos);
  EXPECT_EQ(text.find("cloud_http_mode"), std::string::npos);
  EXPECT_EQ(text.find("hw_bench"), std::string::npos);
  // An unchanged state has to give identical text, otherwise the comparison made for the
  // write-back would see a change each time.
  EXPECT_EQ(text, build_settings_text(app));
  // Every key but the three left out, in the record's order.
  std::size_t at = 0;
  // Each search starts where the previous key was found, so a key written out of order is not
  // found and the test fails. The counter guards against a key list that has become shorter.
  int keys = 0;
  for (std::string_view key : app_settings_keys()) {
    if (key == "security_profile" || key == "cloud_http_mode" || key == "hw_bench") continue;
    const std::size_t found = text.find("\"" + std::string(key) + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
    ++keys;
  }
  // A new key that is written by default raises this number; one that is left out by default
  // belongs in the skip condition above.
  EXPECT_EQ(keys, 40);
}

TEST_F(SettingsBridge, BuildingSpellsWhatApplyingKept) {
  struct Case {
    const char* file;
    // A null pointer in either field skips that check, so a case can test for text that must
    // appear, text that must not, or both.
    const char* present;
    const char* absent;
  };
  // "QUIC" is ignored on applying, so the default "auto" is written. "strict" leaves no level at
  // all, so the key itself must be missing.
  for (const Case& c : {Case{R"({"transport":"QUIC"})", R"("transport":"auto")", nullptr},
                        Case{R"({"transport":"quic"})", R"("transport":"quic")", nullptr},
                        Case{R"({"security_profile":"strict"})", nullptr, "security_profile"},
                        Case{R"({"security_profile":"simple"})", R"("security_profile":"simple")", nullptr},
                        Case{R"({"speed_units":"mbs","storage_units":"mib"})", R"("speed_units":"mbs","storage_units":"mib")", nullptr}}) {
    SCOPED_TRACE(c.file);
    SetUp();
    apply_settings(app, parsed(c.file));
    const std::string text = build_settings_text(app);
    if (c.present) {
      EXPECT_NE(text.find(c.present), std::string::npos) << text;
    }
    if (c.absent) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << text;
    }
  }
  // Applied on top of the last case without a reset, which does no harm because only this key is
  // looked at.
  apply_settings(app, parsed(R"({"enforce_verification":true})"));
  EXPECT_NE(build_settings_text(app).find(R"("enforce_verification":true)"), std::string::npos);
}

TEST_F(SettingsBridge, ApplyThenBuildRoundTripsEveryKey) {
  const std::string bench =
      R"({"when_ms":5,"mib":64,"dir":"/tmp","disk":{"write_bps":1.5,"read_bps":2.0,"write_head_bps":3.0,)"
      R"("write_tail_bps":4.0,"rand_read_bps":5.0,"rand_read_iops":6.0,"rand_write_bps":7.0,"rand_write_iops":8.0},)"
      R"("hash_bps":9.0,"crypto_bps":1000.0,"crypto_chacha_bps":2000.0})";
  // Every value differs from its default and lies within its limits. A key that apply or build
  // forgets therefore comes back as the default and breaks the comparison; a new key needs a
  // non-default value here too.
  const AppSettings file = parsed(
      R"({"settings_rev":4,"language":"de","signal":"wss://hub.example/ws","transport":"https","cipher":"chacha20",)"
      R"("relay":true,"no_fallback":true,"allow_fanout":true,"web_seed_s3":"nas","force_turn":true,)"
      R"("multiconnect":true,"selected_ifaces":["10.0.0.1","10.0.0.2"],"bandwidth_mbps":12.5,)"
      R"("compress_codec":"zstd","compress_level":"max","dark_mode":false,"theme":"light","speed_units":"mbs",)"
      R"("storage_units":"gb","resume_on_start":true,"show_start_page":false,"auto_update":true,)"
      R"("tag_enabled":false,"gen_words":true,"share_usage":false,"share_diagnostics":false,)"
      R"("diagnostics_enabled":false,"security_profile":"paranoid","enforce_verification":true,)"
      R"("out_dir":"/in","cloud_dest_dir":"/cloud","cloud_quic":true,"cloud_http_mode":"h2-adaptive",)"
      R"("s3_dest_dir":"/s3","s3_parallelism":3,"s3_multipath":true,"s3_ifaces":["10.0.0.3"],)"
      R"("speedtest_server":"https://speed.example","speedtest_transport":"https","speedtest_streams":4,)"
      R"("speedtest_secs":7,"speedtest_multiconnect":true,"hw_bench":)" + bench + "}");
  // The record is const and passed as a copy, so the moves inside apply_settings leave the
  // original whole for the comparison.
  apply_settings(app, file);
  // Records are compared, not texts, so the spacing and number format of the literal above do not
  // matter.
  const AppSettings built = parsed(build_settings_text(app));
  EXPECT_EQ(built, file);
}

}  // namespace
}  // namespace quarn::gui
