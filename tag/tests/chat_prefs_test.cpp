// The chat preferences file the daemon and the desktop program share: how records and files read,
// the exact text written, how a posted record replaces a stored one, which failures of the file
// count as no preferences and which stop a write, and two programs writing at once.

#include "tag/chat_prefs.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include "core/json_writer.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tag/contact_state.hpp"
#include "tests/support/two_programs.hpp"

namespace quarn::tag {
namespace {

namespace fs = std::filesystem;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

// The eight fields in declared order, the way a test reads a record back.
std::string shown(const ChatPref& p) {
  // Members kept in `others` are not part of this text; a test that cares about them checks them
  // itself.
  std::string out;
  json::Writer w(out);
  w.begin_array().boolean(p.pinned).boolean(p.archived).boolean(p.muted).integer(p.cleared_seq).integer(p.cleared_ts);
  w.string(p.pinned_msg_id).string(p.pinned_msg_body).begin_array();
  for (const auto& d : p.deleted) w.string(d);
  w.end_array().end_array();
  return out;
}

// One "key=record;" per chat, run together, so a whole set compares as one string. No chats give
// an empty text, which the file table below uses as its expected value.
std::string shown(const ChatPrefs& chats) {
  std::string out;
  for (const auto& [key, p] : chats) out += key + "=" + shown(p) + ";";
  return out;
}

// Runs each text through decode_chat_pref and compares either the record read or the exact
// refusal. Objects and arrays are both accepted, and members or trailing values left out take
// their defaults.
TEST(ChatPrefRecords, ObjectAndArrayFormsDefaultsAndRefusals) {
  const std::string defaults = R"([false,false,false,0,0,"","",[]])";
  const struct {
    const char* label;
    std::string text;
    std::string record;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"empty object", R"({"c":{}})", "c=" + defaults + ";", ""},
      {"empty array", R"({"c":[]})", "c=" + defaults + ";", ""},
      {"one value", R"({"c":[true]})", R"(c=[true,false,false,0,0,"","",[]];)", ""},
      {"all eight", R"({"c":[false,true,true,-3,9,"m1","hi",["a","b"]]})",
       R"(c=[false,true,true,-3,9,"m1","hi",["a","b"]];)", ""},
      {"object with others", R"({"c":{"muted":true,"zzz":{"x":[1,{"y":2}]},"cleared_ts":5}})",
       R"(c=[false,false,true,0,5,"","",[]];)", ""},
      {"later chat wins", R"({"c":{"pinned":true},"d":{},"c":{"muted":true}})",
       R"(c=[false,false,true,0,0,"","",[]];d=)" + defaults + ";", ""},
      {"nine values", R"({"c":[false,false,false,0,0,"","",[],1]})", "",
       "invalid length 9, expected fewer elements in array at line 1 column 40"},
      {"pinned null", R"({"c":{"pinned":null}})", "", "invalid type: null, expected a boolean at line 1 column 20"},
      {"number in deleted", R"({"c":{"deleted":["a",1]}})", "",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {"muted twice", R"({"c":{"muted":true,"muted":false}})", "", "duplicate field `muted` at line 1 column 28"},
      {"seq past i64", R"({"c":{"cleared_seq":9223372036854775808}})", "",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40"},
      {"fractional mark", R"({"c":{"cleared_ts":1.5}})", "", "invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {"text as a flag", R"({"c":{"archived":"yes"}})", "", "invalid type: string \"yes\", expected a boolean at line 1 column 23"},
      {"chats as a list", R"([])", "", "invalid type: sequence, expected a map at line 1 column 3"},
      {"record as a number", R"({"c":1})", "", "invalid type: integer `1`, expected struct ChatPref at line 1 column 7"},
  };
  // The column is part of the expected error. In "pinned null" the word null fills columns 16 to
  // 19, and the error names column 20.
  for (const auto& c : cases) {
    auto chats = decode_chat_pref(c.text);
    // An accepted case always has at least one chat and so a non-empty record, which leaves the
    // empty text free to mark a refusal.
    if (c.record.empty()) {
      ASSERT_FALSE(chats) << c.label;
      EXPECT_EQ(chats.error().text(), c.error) << c.label;
      continue;
    }
    ASSERT_TRUE(chats) << c.label << ": " << chats.error().text();
    EXPECT_EQ(shown(*chats), c.record) << c.label;
  }
  // The path of keys down to a fault, for the request's refusal.
  json::Reader r(R"({"bob":{"deleted":[1]}})");
  // Filled in by the failed read: the chat's key and the member's name joined by a dot, with no
  // index for the list element at fault.
  std::string path;
  ASSERT_FALSE(read_chats(r, &path));
  EXPECT_EQ(path, "bob.deleted");
}

// A file needs a version but not chats, in object form or as an array of the two in that order.
// The version's value does not matter as long as it fits 32 unsigned bits: 4294967295 reads and
// 4294967296 does not.
TEST(ChatPrefRecords, AFileReadsAsItsChatsOrAsNone) {
  const struct {
    const char* label;
    std::string text;
    bool reads;
    std::string chats;
  } cases[] = {
      {"version 7", R"({"version":7,"chats":{"bob":{"pinned":true}}})", true, R"(bob=[true,false,false,0,0,"","",[]];)"},
      {"largest version", R"( {"version":4294967295} )", true, ""},
      {"version only", R"({"version":1})", true, ""},
      {"array of the version", R"([1])", true, ""},
      {"array with chats", R"([0,{"a":[]}])", true, R"(a=[false,false,false,0,0,"","",[]];)"},
      {"others skipped", R"({"x":{"y":1},"version":1,"chats":{}})", true, ""},
      {"no version", R"({"chats":{}})", false, ""},
      {"negative version", R"({"version":-1,"chats":{}})", false, ""},
      {"version past u32", R"({"version":4294967296})", false, ""},
      {"version as text", R"({"version":"1"})", false, ""},
      {"version twice", R"({"version":1,"version":1})", false, ""},
      {"trailing text", R"({"version":1} x)", false, ""},
      {"empty array", R"([])", false, ""},
      {"three values", R"([1,{},2])", false, ""},
      {"not json", "{", false, ""},
  };
  for (const auto& c : cases) {
    auto chats = decode_prefs_file(c.text);
    // Compared as a flag first, so a wrongly accepted text fails here even though its `chats`
    // column is empty.
    EXPECT_EQ(chats.has_value(), c.reads) << c.label;
    if (chats) {
      EXPECT_EQ(shown(*chats), c.chats) << c.label;
    }
  }
  // Both texts are two characters long and the fault shows only at the closing bracket, hence
  // column 3.
  EXPECT_EQ(decode_prefs_file("{}").error().text(), "missing field `version` at line 1 column 3");
  EXPECT_EQ(decode_prefs_file("[]").error().text(),
            "invalid length 0, expected struct PrefsFile with 2 elements at line 1 column 3");
}

// Compares whole texts, so a change in indentation, member order or escaping fails here, as does
// leaving out members that hold their defaults.
TEST(ChatPrefRecords, TheWrittenTextIsExact) {
  ChatPrefs one;
  one["bob"] = ChatPref{};
  EXPECT_EQ(encode_prefs_file(one), R"({
  "version": 1,
  "chats": {
    "bob": {
      "pinned": false,
      "archived": false,
      "muted": false,
      "cleared_seq": 0,
      "cleared_ts": 0,
      "pinned_msg_id": "",
      "pinned_msg_body": "",
      "deleted": []
    }
  }
})");
  // An empty map stays on one line as {} instead of opening a block.
  EXPECT_EQ(encode_prefs_file({}), "{\n  \"version\": 1,\n  \"chats\": {}\n}");
  // Members of other names come back after the eight, as they were; texts are escaped, the rest raw.
  auto read = decode_chat_pref(R"({"é\"q":{"deleted":["m\n1"],"gui_draft":{"text":"hé"},"muted":true}})");
  ASSERT_TRUE(read);
  // The input named deleted, gui_draft and muted in that order and without spacing; the output
  // puts the known members in declared order and indents the unknown object like the rest.
  EXPECT_EQ(encode_prefs_file(*read), R"({
  "version": 1,
  "chats": {
    "é\"q": {
      "pinned": false,
      "archived": false,
      "muted": true,
      "cleared_seq": 0,
      "cleared_ts": 0,
      "pinned_msg_id": "",
      "pinned_msg_body": "",
      "deleted": [
        "m\n1"
      ],
      "gui_draft": {
        "text": "hé"
      }
    }
  }
})");
  // The text goes back through the file reader, so the escaped key and the list entry with a line
  // break must survive both directions.
  auto again = decode_prefs_file(encode_prefs_file(*read));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *read);
}

TEST(ChatPrefRecords, APostedRecordReplacesTheStoredOne) {
  auto stored = decode_chat_pref(
      R"({"bob":{"pinned":true,"muted":true,"deleted":["m1"],"gui_only":7},"carl":{"archived":true}})");
  ASSERT_TRUE(stored);
  // A copy to edit; each posted chat is merged into it by the loop below.
  ChatPrefs chats = *stored;
  auto posted = decode_chat_pref(R"({"@Bob":{"muted":true},"x":{"pinned":true},"CARL":{"deleted":[]}})");
  ASSERT_TRUE(posted);
  // Posted keys are brought to the stored form: "@Bob" lands on bob and "CARL" on carl, while x is
  // new and is added. A flag the post leaves out falls back to its default, which is how carl
  // stops being archived.
  for (auto& [key, pref] : *posted) put_chat_pref(chats, key, pref);
  // Not pinned any more; the list it did not name and the member this program does not know stay.
  EXPECT_EQ(shown(chats), R"(bob=[false,false,true,0,0,"","",["m1"]];)"
                          R"(carl=[false,false,false,0,0,"","",[]];)"
                          R"(x=[true,false,false,0,0,"","",[]];)");
  // Checked apart from the text above, which does not show unknown members.
  ASSERT_EQ(chats["bob"].others.size(), 1u);
  EXPECT_EQ(chats["bob"].others[0].key, "gui_only");
}

// Both spellings of the pending words are read, but matching is otherwise exact: a capital letter
// or a trailing space is enough to be left out.
TEST(ContactStates, TheHubsWordsAndNoOthers) {
  const struct {
    const char* word;
    const char* shown;  // null: left out
  } cases[] = {
      {"trusted", "trusted"},       {"pendingOut", "pendingOut"}, {"pending_out", "pendingOut"},
      {"pendingIn", "pendingIn"},   {"pending_in", "pendingIn"},  {"", nullptr},
      {"Trusted", nullptr},         {"pending", nullptr},         {"blocked", nullptr},
      {"trusted ", nullptr},
  };
  for (const auto& c : cases) {
    const auto state = contact_state(c.word);
    if (!c.shown) {
      EXPECT_FALSE(state) << c.word;
      continue;
    }
    ASSERT_TRUE(state) << c.word;
    // The text given back is the camel-case form, so "pending_out" comes out as "pendingOut".
    EXPECT_EQ(contact_state_text(*state), c.shown);
  }
}

class ChatPrefsFileTest : public quarn::test::LocalStateTest {
 protected:
  // Asked anew at each call because the path follows the active account: it changes when the test
  // signs in.
  fs::path file() const { return *chat_prefs_path(); }
};

// Walks one file through its states in order, each step building on what the last one left:
// absent, without a version, damaged, rewritten, sealed, locked and finally unreadable.
TEST_F(ChatPrefsFileTest, ReadFailuresAreNoPreferencesButStopAWrite) {
  EXPECT_EQ(chat_prefs_path().value(), root() / "chat_prefs.json");
  EXPECT_TRUE(read_chat_prefs().value().empty()) << "no file";
  // Without its version the file still reads, that member alone falling back: a chat with no member
  // set is a chat at its defaults.
  write_bytes(file(), R"({"chats":{"bob":{}}})");
  EXPECT_EQ(shown(load_chat_prefs()), R"(bob=[false,false,false,0,0,"","",[]];)") << "no version";
  write_bytes(file(), "not json");
  // This read is also what moves the damaged file away, so it has to come before the check that
  // the file is gone.
  EXPECT_TRUE(read_chat_prefs().value().empty()) << "not a prefs file";
  EXPECT_FALSE(fs::exists(file())) << "the damaged file is kept aside";
  // The edit starts from no chats, since the damaged content is no longer there to be read.
  auto written = update_chat_prefs([](ChatPrefs& c) { c["carl"].muted = true; });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(shown(load_chat_prefs()), R"(carl=[false,false,true,0,0,"","",[]];)") << "a new file is written";

  // A sealed account: the file is stored sealed; without the key it cannot be read or written.
  sign_in("alice");
  // Signing in moves the path to the account's own folder, so carl, written while signed out, does
  // not show up among alice's chats.
  EXPECT_EQ(file(), account_dir("alice") / "chat_prefs.json");
  ASSERT_TRUE(update_chat_prefs([](ChatPrefs& c) { c["bob"].pinned = true; }));
  EXPECT_TRUE(read_bytes(file()).starts_with("QRP1"));
  EXPECT_EQ(shown(load_chat_prefs()), R"(bob=[true,false,false,0,0,"","",[]];)");
  // Kept to show further down that a refused write leaves the stored bytes exactly as they were.
  const std::string sealed = read_bytes(file());
  // Drops the key while alice stays the active account, which leaves the profile locked.
  derive_profile_key(std::nullopt);
  auto locked = read_chat_prefs();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, PROFILE_LOCKED_TEXT);
  // The same failure seen through the other reader: read_chat_prefs reports it, load_chat_prefs
  // turns it into no chats.
  EXPECT_TRUE(load_chat_prefs().empty());
  // Shows whether the edit ran. It must not: edits made to an empty set and then saved would
  // replace chats that merely could not be read.
  bool changed = false;
  auto refused = update_chat_prefs([&](ChatPrefs&) { changed = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, PROFILE_LOCKED_TEXT);
  EXPECT_FALSE(changed);
  EXPECT_EQ(read_bytes(file()), sealed);

  // A file that cannot be read at all is an error, not an empty store.
  set_active_account(std::nullopt);
  // The signed-out file written earlier has to go first, so that a directory can take its name. A
  // directory cannot be read as a file whatever the permissions of the user running the test.
  fs::remove(root() / "chat_prefs.json");
  fs::create_directory(root() / "chat_prefs.json");
  auto unreadable = read_chat_prefs();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message.starts_with("read ")) << unreadable.error().message;
  EXPECT_FALSE(update_chat_prefs([](ChatPrefs& c) { c["x"] = {}; }));
  // The refused write must not have put a file in the directory's place.
  EXPECT_TRUE(fs::is_directory(root() / "chat_prefs.json"));
}

TEST_F(ChatPrefsFileTest, WithoutAConfigurationFolderThereIsNoFile) {
  // A regular file used as the parent folder: no directory can be made beneath it, so the
  // configuration root set on the next line is unusable.
  write_bytes(root() / "file", "x");
  quarn::test::ScopedEnv unusable("QUARN_CONFIG_ROOT", (root() / "file" / "config").string());
  auto path = chat_prefs_path();
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "no config directory for this platform");
  EXPECT_TRUE(load_chat_prefs().empty());
  // Even an edit that changes nothing reports the missing folder, unlike the load above, which
  // reads it as no chats.
  auto refused = update_chat_prefs([](ChatPrefs&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "no config directory for this platform");
}

// Each child writes chats of its own at the same time as the other; the file's lock keeps them all.
TEST_F(ChatPrefsFileTest, TwoProgramsWritingAtOnceKeepEachOthersChats) {
  // 25 writes in each of two children make 50 chats, from p0_00 to p1_24.
  constexpr int PER_CHILD = 25;
  ASSERT_TRUE(quarn::testing::in_two_programs(PER_CHILD, [](int c, int i) {
    // The child's number is part of the key, so the two never write the same chat and a lost
    // update shows up as a missing key.
    const std::string key = fmt::format("p{}_{:02}", c, i);
    // The result tells whether this write succeeded, so an update that fails is not passed over in
    // silence.
    return update_chat_prefs([&](ChatPrefs& chats) { chats[key].cleared_seq = i; }).has_value();
  }));
  const ChatPrefs chats = load_chat_prefs();
  // Checked before the loop, whose at() would throw on a missing key.
  ASSERT_EQ(chats.size(), 2u * PER_CHILD);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < PER_CHILD; ++i) EXPECT_EQ(chats.at(fmt::format("p{}_{:02}", c, i)).cleared_seq, i);
}

}  // namespace
}  // namespace quarn::tag
