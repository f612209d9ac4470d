// The account's shared files when one does not decode: the settings, the tag pins, the chat
// preferences and the storage profiles. A damaged file is kept beside itself and never written
// over, its reader goes on with defaults and says so once; a part that alone does not fit falls
// back alone. The command line says so on its standard error.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/settings/settings.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/tests/notice_capture.hpp"
#include "s3/profile_store.hpp"
#include "tag/chat_prefs.hpp"
#include "tag/pins.hpp"
#include "tests/support/build_paths.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

// One shared file: its name, how a program reads it (what it found, as a comparable text) and
// one change a program makes to it.
struct SharedFile {
  std::string name;
  std::function<std::string()> read;
  std::function<bool()> change;
  std::string good;       // a whole document with two entries
  std::string wide;       // an array the file's forms do not take
  std::string one_wrong;  // `good` with one entry of the wrong type
  std::string read_of_empty;
  std::string read_of_one_wrong;  // what reading `one_wrong` finds: the other entry only
  std::string read_after_change;  // `one_wrong` changed: the other entry and the change
};

std::string settings_seen() {
  auto r = read_user_settings();
  if (!r) return "error: " + r.error().message;
  if (!*r) return "none";
  return encode_app_settings(**r);
}

std::string pins_seen() {
  auto r = quarn::tag::decode_pin_file();
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& [key, pin] : r->pins) out += key + "=" + pin.pubkey + ";";
  return out;
}

std::string chats_seen() {
  auto r = quarn::tag::read_chat_prefs();
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& [key, pref] : *r) out += key + (pref.pinned ? "+pinned" : "") + ";";
  return out;
}

std::string profiles_seen() {
  auto r = quarn::s3::load_s3_profiles();
  if (!r) return "error: " + r.error().message;
  std::string out;
  for (const auto& p : *r) out += p.id + ";";
  return out;
}

std::string array_of(int n) {
  std::string s = "[1";
  for (int i = 1; i < n; ++i) s += ",null";
  return s + "]";
}

// The first "a" of the text, always inside a key or a text, as a byte no UTF-8 text holds there.
std::string invalid_utf8(std::string text) {
  text.replace(text.find('a'), 1, "\xC3\x28");
  return text;
}

const std::string PIN_A = R"({"pubkey":"KA","verified":true,"first_seen":1,"last_verified":1})";
const std::string PROFILE_A =
    R"({"id":"s3-a","name":"A","provider_id":"aws","bucket":"b"})";

std::vector<SharedFile> shared_files() {
  return {
      {"gui_settings.json", settings_seen,
       [] {
         return update_user_settings([](AppSettings& s) -> Result<void> {
           s.language = "fr";
           return {};
         }).has_value();
       },
       R"({"signal":"wss://hub.example.org/ws","relay":true})", array_of(44),
       R"({"signal":"wss://hub.example.org/ws","relay":"yes"})", "none",
       R"({"settings_rev":1,"signal":"wss://hub.example.org/ws"})",
       R"({"settings_rev":1,"language":"fr","signal":"wss://hub.example.org/ws"})"},
      {"tag_pins.json", pins_seen, [] { return quarn::tag::record_tag_pin("carol", "KC", false).has_value(); },
       R"({"version":1,"pins":{"alice":)" + PIN_A + R"(,"bob":{"pubkey":"KB","verified":false,"first_seen":2,"last_verified":0}}})",
       R"([1,{},3])", R"({"version":1,"pins":{"alice":)" + PIN_A + R"(,"bob":{"pubkey":5}}})", "", "alice=KA;",
       "alice=KA;carol=KC;"},
      {"chat_prefs.json", chats_seen,
       [] {
         return quarn::tag::update_chat_prefs([](quarn::tag::ChatPrefs& c) { c["carol"].muted = true; }).has_value();
       },
       R"({"version":1,"chats":{"alice":{"pinned":true},"bob":{"muted":true}}})", R"([1,{},3])",
       R"({"version":1,"chats":{"alice":{"pinned":true},"bob":{"muted":"yes"}}})", "", "alice+pinned;",
       "alice+pinned;carol;"},
      {"s3_profiles.json", profiles_seen, [] { return quarn::s3::remove_s3_profile_entry("s3-none").has_value(); },
       R"({"profiles":[)" + PROFILE_A + R"(,{"id":"s3-b","name":"B","provider_id":"aws","bucket":"c"}]})",
       R"([{"profiles":[]}])", R"({"profiles":[)" + PROFILE_A + R"(,{"id":"s3-b","name":5,"provider_id":"aws","bucket":"c"}]})",
       "", "s3-a;", "s3-a;"},
  };
}

class DamagedFiles : public quarn::test::LocalStateTest {
 protected:
  fs::path file(const std::string& name) const { return root() / name; }
  // The kept copies of `name` in the folder.
  std::vector<fs::path> kept(const std::string& name) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root()))
      if (e.path().filename().string().starts_with(name + ".damaged-")) out.push_back(e.path());
    return out;
  }
  void clear_folder() {
    for (const auto& e : fs::directory_iterator(root())) fs::remove_all(e.path());
  }
};

TEST_F(DamagedFiles, AFileThatDoesNotDecodeIsKeptAsideAndReadsAsDefaults) {
  quarn::test::NoticeCapture notices;
  for (const SharedFile& f : shared_files()) {
    const std::string good = f.good;
    struct Case {
      std::string name;
      std::string bytes;
    };
    const std::vector<Case> cases = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"invalid UTF-8", invalid_utf8(good)},
        {"a JSON array", f.wide},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(f.name + ": " + c.name);
      clear_folder();
      (void)notices.take();
      write_bytes(file(f.name), c.bytes);

      EXPECT_EQ(f.read(), f.read_of_empty);
      const auto copies = kept(f.name);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_bytes(copies[0]), c.bytes);
      EXPECT_FALSE(fs::exists(file(f.name)));
      const std::string said = notices.take();
      EXPECT_NE(said.find(f.name + " could not be read"), std::string::npos) << said;
      EXPECT_NE(said.find(copies[0].filename().string()), std::string::npos) << said;

      // Said once; a change then starts from defaults, with the damaged bytes still kept.
      EXPECT_EQ(f.read(), f.read_of_empty);
      EXPECT_TRUE(f.change());
      EXPECT_EQ(notices.take(), "");
      EXPECT_EQ(kept(f.name).size(), 1u);
      EXPECT_EQ(read_bytes(copies[0]), c.bytes);
    }
  }
}

TEST_F(DamagedFiles, AnEntryOfTheWrongTypeFallsBackAloneAndIsKeptBeforeARewrite) {
  quarn::test::NoticeCapture notices;
  for (const SharedFile& f : shared_files()) {
    SCOPED_TRACE(f.name);
    clear_folder();
    (void)notices.take();
    write_bytes(file(f.name), f.one_wrong);

    EXPECT_EQ(f.read(), f.read_of_one_wrong);
    EXPECT_EQ(read_bytes(file(f.name)), f.one_wrong);  // reading alone changes nothing
    EXPECT_TRUE(kept(f.name).empty());
    const std::string said = notices.take();
    EXPECT_NE(said.find(f.name + ": these entries could not be read"), std::string::npos) << said;
    EXPECT_EQ(f.read(), f.read_of_one_wrong);
    EXPECT_EQ(notices.take(), "");

    // The rewrite keeps the bytes it could not read whole, and keeps what it could.
    ASSERT_TRUE(f.change());
    const auto copies = kept(f.name);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_bytes(copies[0]), f.one_wrong);
    EXPECT_EQ(f.read(), f.read_after_change);
    EXPECT_EQ(notices.take(), "");
  }
}

TEST_F(DamagedFiles, TheCommandLineSaysSoOnItsStandardError) {
  write_bytes(file("gui_settings.json"), R"({"signal":"wss://hub.exam)");
  const auto run = quarn::testing::run_command({quarn::testing::program_path("quarn"), "config", "list"},
                                              {{"QUARN_CONFIG_ROOT", root().string()}});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("gui_settings.json could not be read"), std::string::npos) << run.output;
  EXPECT_EQ(kept("gui_settings.json").size(), 1u);
}

}  // namespace
}  // namespace quarn::cli
