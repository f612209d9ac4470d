// The pin file: what a confirmed key records, what reading leaves alone, how a damaged file reads,
// and that the file is changed under its lock and only where the account keeps its files.

#include "tag/pins.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/tests/local_state_fixture.hpp"
#include "tests/support/two_programs.hpp"

namespace quarn::tag {
namespace {

namespace fs = std::filesystem;
using quarn::test::FakeClock;
using quarn::test::read_bytes;
using quarn::test::ScopedEnv;
using quarn::test::write_bytes;

class TagPinsTest : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    clock_.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    set_app_clock(&clock_);
  }
  fs::path pins_file() const { return root() / "tag_pins.json"; }
  std::int64_t now() const { return static_cast<std::int64_t>(clock_.unix_seconds()); }
  void later(std::chrono::seconds s) { clock_.sleep_for(s); }

  FakeClock clock_;
};

TEST(TagPinKey, TheCanonicalTagOrTheInputFoldedTheSameWay) {
  struct Case {
    const char* tag;
    const char* key;
  };
  const Case cases[] = {
      {"@Bob", "bob"}, {"bob", "bob"}, {"BOB_7", "bob_7"},
      // Text normalize_tag refuses: trimmed, every leading "@" dropped, ASCII lowered.
      {" @@Bob-X ", "bob-x"}, {"@@ÄB", "Äb"}, {"b", "b"}, {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pin_key(c.tag), c.key) << '"' << c.tag << '"';
}

TEST_F(TagPinsTest, AConfirmedKeyIsPinnedAndANewKeyStartsOver) {
  EXPECT_EQ(tag_pins_path().value(), pins_file());
  const std::int64_t t0 = now();
  ASSERT_TRUE(record_verified_pin("@Bob", "KEY1"));
  later(std::chrono::seconds(60));
  ASSERT_TRUE(record_verified_pin("bob", "KEY1"));
  EXPECT_EQ(tag_pin("BOB"), (Pin{"KEY1", true, t0, t0 + 60}));
  ASSERT_TRUE(record_verified_pin("alice", "KEYA"));

  later(std::chrono::seconds(60));
  ASSERT_TRUE(record_verified_pin("bob", "KEY2"));
  EXPECT_EQ(tag_pin("bob"), (Pin{"KEY2", true, t0 + 120, t0 + 120}));
  EXPECT_EQ(read_bytes(pins_file()), fmt::format(R"({{
  "version": 1,
  "pins": {{
    "alice": {{
      "pubkey": "KEYA",
      "verified": true,
      "first_seen": {0},
      "last_verified": {0}
    }},
    "bob": {{
      "pubkey": "KEY2",
      "verified": true,
      "first_seen": {1},
      "last_verified": {1}
    }}
  }}
}})",
                                                 t0 + 60, t0 + 120));
  const auto pins = list_tag_pins();
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].first, "alice");
  EXPECT_EQ(pins[1].first, "bob");

  ASSERT_TRUE(forget_pin("@BOB"));
  EXPECT_EQ(tag_pin("bob"), std::nullopt);
  EXPECT_TRUE(tag_pin("alice"));
}

TEST_F(TagPinsTest, ThePromptPinsUnknownTagsAndNeverReplacesAKey) {
  // One step every 5 seconds from t0; `want` holds the tag's pin afterwards, its times as offsets
  // from t0 (a last_verified of 0 stays 0).
  struct Step {
    const char* tag;
    const char* key;
    bool verified;
    Pin want;
  };
  const Step steps[] = {
      {"carol", "K1", false, {"K1", false, 0, 0}},
      {"carol", "K1", false, {"K1", false, 0, 0}},
      {"carol", "K2", true, {"K1", false, 0, 0}},
      {"carol", "K1", true, {"K1", true, 0, 15}},
      {"dave", "K3", true, {"K3", true, 20, 20}},
  };
  const std::int64_t t0 = now();
  for (const auto& s : steps) {
    ASSERT_TRUE(record_tag_pin(s.tag, s.key, s.verified));
    Pin want = s.want;
    want.first_seen += t0;
    if (want.last_verified != 0) want.last_verified += t0;
    EXPECT_EQ(tag_pin(s.tag), want) << s.tag << " " << s.key << " at +" << now() - t0;
    later(std::chrono::seconds(5));
  }
}

TEST_F(TagPinsTest, AFileThatIsNotAPinFileReadsEmptyAndTheNextSaveReplacesIt) {
  struct Case {
    const char* content;
    bool kept_aside;  // no pins file at all: moved beside itself as soon as it is read
  };
  const Case cases[] = {
      {R"({"version":1,"pins":{"bob":{"pubkey":"K","verified":true,"first_seen":1}}})", false},
      {R"({"pins":{}})", false},
      {R"({"version":1,"pins":{}} {})", true},
      {"not json", true},
      {R"({"version":1,"pins":{"bob":{"pubkey":"K","verified":"yes","first_seen":1,"last_verified":2}}})", false},
  };
  // The copies of a damaged file kept beside it, by their contents; each taken away once read.
  const auto take_kept = [this] {
    std::vector<std::string> kept;
    const std::string prefix = pins_file().filename().string() + ".damaged-";
    for (const auto& e : fs::directory_iterator(pins_file().parent_path())) {
      if (!e.path().filename().string().starts_with(prefix)) continue;
      kept.push_back(read_bytes(e.path()));
      fs::remove(e.path());
    }
    return kept;
  };
  for (const Case& c : cases) {
    const std::string content = c.content;
    write_bytes(pins_file(), content);
    EXPECT_EQ(tag_pin("bob"), std::nullopt) << content;
    EXPECT_TRUE(list_tag_pins().empty()) << content;
    EXPECT_EQ(decode_pin_file().value(), PinFile{}) << content;
    if (c.kept_aside) {
      EXPECT_FALSE(fs::exists(pins_file())) << content;
      EXPECT_EQ(take_kept(), std::vector<std::string>{content}) << "the damaged file is kept";
    } else {
      EXPECT_EQ(read_bytes(pins_file()), content) << "reading wrote";
    }
    ASSERT_TRUE(record_verified_pin("bob", "K"));
    EXPECT_EQ(tag_pin("bob"), (Pin{"K", true, now(), now()})) << content;
    // A file whose entries alone fell back is copied aside before the save replaces it.
    if (!c.kept_aside) EXPECT_EQ(take_kept(), std::vector<std::string>{content}) << content;
  }
  // Members it does not know are dropped; a version it does not know is kept.
  write_bytes(pins_file(), R"({"version":7,"extra":1,"pins":{"a_b":{"pubkey":"K","verified":false,"first_seen":3,"last_verified":0,"x":1}}})");
  EXPECT_EQ(decode_pin_file().value(), (PinFile{7, {{"a_b", Pin{"K", false, 3, 0}}}}));
}

TEST_F(TagPinsTest, ForgettingATagWithoutAPinWritesNothing) {
  ASSERT_TRUE(forget_pin("carol"));
  EXPECT_FALSE(fs::exists(pins_file()));
  const std::string content = R"({"version":1,"pins":{}})";
  write_bytes(pins_file(), content);
  const auto stamp = fs::last_write_time(pins_file());
  ASSERT_TRUE(forget_pin("carol"));
  EXPECT_EQ(read_bytes(pins_file()), content);
  EXPECT_EQ(fs::last_write_time(pins_file()), stamp);
}

TEST_F(TagPinsTest, ThePathFollowsTheOverrideAndTheAccount) {
  {
    ScopedEnv blank("QUARN_TAG_PINS_PATH", "  \t ");
    EXPECT_EQ(tag_pins_path().value(), pins_file());
  }
  const fs::path elsewhere = root() / "sub" / "pins.json";
  {
    ScopedEnv over("QUARN_TAG_PINS_PATH", " " + elsewhere.string() + " ");
    ASSERT_TRUE(record_verified_pin("bob", "K"));
    EXPECT_TRUE(fs::exists(elsewhere));
    EXPECT_FALSE(fs::exists(pins_file()));
  }
  // A signed-in account keeps its own pins, sealed with its profile key.
  sign_in("alice");
  EXPECT_EQ(tag_pins_path().value(), account_dir("alice") / "tag_pins.json");
  EXPECT_EQ(tag_pin("bob"), std::nullopt);
  ASSERT_TRUE(record_verified_pin("bob", "K"));
  EXPECT_TRUE(read_bytes(account_dir("alice") / "tag_pins.json").starts_with("QRP1"));
  EXPECT_EQ(tag_pin("bob")->pubkey, "K");
  // Without the key the sealed file cannot be read: no pins, and no change is written.
  derive_profile_key(std::nullopt);
  EXPECT_EQ(tag_pin("bob"), std::nullopt);
  auto locked = record_verified_pin("bob", "K2");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, ErrorKind::Locked);
}

TEST_F(TagPinsTest, WithoutAConfigurationFolderNoPinsAreKept) {
  write_bytes(root() / "file", "x");
  ScopedEnv unusable("QUARN_CONFIG_ROOT", (root() / "file" / "config").string());
  EXPECT_FALSE(tag_pins_path());
  EXPECT_EQ(tag_pin("bob"), std::nullopt);
  EXPECT_TRUE(list_tag_pins().empty());
  auto r = record_verified_pin("bob", "K");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("no configuration folder for the tag pins: ")) << r.error().message;
  EXPECT_FALSE(record_tag_pin("bob", "K", false));
  EXPECT_FALSE(forget_pin("bob"));
  EXPECT_FALSE(save_pin_file(PinFile{}));
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "quarn_tag_pins.json"));
}

TEST_F(TagPinsTest, AWriteThatFailsReachesTheCaller) {
  const fs::path disk = root() / "ro";
  fs::create_directories(disk);
  bool mounted = false;
  if (geteuid() == 0) {
    // Root writes through permission bits; a read-only mount refuses everyone.
    mounted = ::mount("tmpfs", disk.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "no tmpfs here";
  } else {
    fs::permissions(disk, fs::perms::owner_read | fs::perms::owner_exec);
  }
  struct Restore {
    fs::path at;
    bool mounted;
    ~Restore() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
      else fs::permissions(at, fs::perms::owner_all);
    }
  } restore{disk, mounted};
  ScopedEnv over("QUARN_TAG_PINS_PATH", (disk / "tag_pins.json").string());
  EXPECT_FALSE(record_verified_pin("bob", "K"));
  EXPECT_FALSE(record_tag_pin("bob", "K", true));
  EXPECT_FALSE(save_pin_file(PinFile{}));
  EXPECT_EQ(tag_pin("bob"), std::nullopt);
}

// Each child records tags of its own at the same time as the other; the lock keeps every change.
TEST_F(TagPinsTest, TwoProgramsRecordingAtOnceKeepEachOthersPins) {
  constexpr int PER_CHILD = 25;
  ASSERT_TRUE(quarn::testing::in_two_programs(PER_CHILD, [](int c, int i) {
    return record_verified_pin(fmt::format("p{}_{:02}", c, i), fmt::format("K{}", i)).has_value();
  }));
  const auto pins = list_tag_pins();
  ASSERT_EQ(pins.size(), 2u * PER_CHILD);
  for (int c = 0; c < 2; ++c)
    for (int i = 0; i < PER_CHILD; ++i) EXPECT_TRUE(tag_pin(fmt::format("p{}_{:02}", c, i))) << c << " " << i;
}

}  // namespace
}  // namespace quarn::tag
