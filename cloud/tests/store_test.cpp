// The client's local store: its exact written form, what reading accepts and drops, which changes
// write, the tuning switch, sealing, and that concurrent programs and failed writes lose nothing.

#include "cloud/store.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/sealed.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/two_programs.hpp"

namespace quarn::cloud {
namespace {

namespace fs = std::filesystem;
using quarn::test::FakeClock;
using quarn::test::read_bytes;
using quarn::test::ScopedEnv;
using quarn::test::write_bytes;

// Tests the local store in two layers: the text codec as pure functions, then the calls that load
// the file, change one entry and write it back. The fixture gives each test its own config root
// and a fixed clock, so the time stamped on a speed-test record can be compared exactly. Lookups
// answer "nothing found" when the store cannot be read, whereas changes report a locked profile or
// a failed write to the caller. The last test runs the same load-and-write cycle from two
// processes at once.
class CloudStoreTest : public quarn::test::LocalStateTest {
 protected:
  void SetUp() override {
    LocalStateTest::SetUp();
    clock_.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    set_app_clock(&clock_);
  }
  fs::path store_file() const { return root() / "cloud_uploads.json"; }

  // A member rather than a local of SetUp, because set_app_clock is given its address and the
  // tests use the clock after SetUp has returned.
  FakeClock clock_;
};

// The figures agree with each other: 104857600 / 8388608 is 12.5, hence 13 parts with a shorter
// last one. The negative mtime shows that the field is signed.
const ResumeEntry ENTRY{.upload_id = "up-1", .size = 104857600, .mtime = -5, .part_size = 8388608,
                        .part_count = 13, .local_path = "/data/a b.bin"};

// Mixes whole and fractional rates and leaves the QUIC rate empty, so the written form of each is
// covered. `at` equals the fixture's clock.
const SpeedtestRecord RECORD{.mb = 64, .parallel = 4, .single_up_bps = 1.5e7, .parallel_up_bps = 5e7,
                             .single_down_bps = 2e7, .parallel_down_bps = 100.25, .protocol = "HTTPS \u00b7 HTTP/2",
                             .quic_up_bps = std::nullopt, .at = 1'700'000'000};

TEST(CloudStoreText, ThePrettyFormByteForByteAndBack) {
  // Both maps are written even when empty, and no newline follows the last brace.
  EXPECT_EQ(encode_resume_store_text({}), "{\n  \"uploads\": {},\n  \"speedtests\": {}\n}");

  ResumeStore store;
  store.uploads["a/b.bin"] = ENTRY;
  store.speedtests["https://hub.test/storage"] = RECORD;
  const std::string text = encode_resume_store_text(store);
  // Rates keep a decimal point even when whole, integers have none, and an absent QUIC rate is
  // written as null rather than left out. The middle dot is written as itself, not as an escape.
  EXPECT_EQ(text,
            "{\n"
            "  \"uploads\": {\n"
            "    \"a/b.bin\": {\n"
            "      \"upload_id\": \"up-1\",\n"
            "      \"size\": 104857600,\n"
            "      \"mtime\": -5,\n"
            "      \"part_size\": 8388608,\n"
            "      \"part_count\": 13,\n"
            "      \"local_path\": \"/data/a b.bin\"\n"
            "    }\n"
            "  },\n"
            "  \"speedtests\": {\n"
            "    \"https://hub.test/storage\": {\n"
            "      \"mb\": 64,\n"
            "      \"parallel\": 4,\n"
            "      \"single_up_bps\": 15000000.0,\n"
            "      \"parallel_up_bps\": 50000000.0,\n"
            "      \"single_down_bps\": 20000000.0,\n"
            "      \"parallel_down_bps\": 100.25,\n"
            "      \"protocol\": \"HTTPS \u00b7 HTTP/2\",\n"
            "      \"quic_up_bps\": null,\n"
            "      \"at\": 1700000000\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(decode_resume_store_text(text).value(), store);

  // A rate that was not finite is written as null and reads back as not a number.
  store.speedtests["https://hub.test/storage"].single_up_bps = std::numeric_limits<double>::infinity();
  auto again = decode_resume_store_text(encode_resume_store_text(store));
  ASSERT_TRUE(again);
  // NaN is unequal to itself, so comparing the whole stores with == would fail here.
  EXPECT_TRUE(std::isnan(again->speedtests.begin()->second.single_up_bps));
}

TEST(CloudStoreText, WhatReadingAcceptsAndRefuses) {
  // Just the required members of an upload: local_path is left out and must read back as empty.
  const std::string entry = R"("upload_id":"u","size":1,"mtime":2,"part_size":3,"part_count":4)";
  const std::string rates = R"("mb":1,"parallel":2,"single_up_bps":1,"parallel_up_bps":2.5,"single_down_bps":3,"parallel_down_bps":4)";
  struct Row {
    std::string text;
    bool ok;
  };
  // Unknown members are accepted at both levels, as are integers for rates and null for the
  // optional members. Refused are a missing required member, a repeated key, a wrong type, and
  // text after the closing brace. Integer fields also refuse fractions and values out of range:
  // 4294967296 is 2^32, one more than a 32-bit part_count can hold.
  const Row rows[] = {
      {"{}", true},
      {" \t\r\n{}\n ", true},
      {R"({"uploads":{"p":{)" + entry + "}}}", true},
      {R"({"uploads":{"p":{)" + entry + R"(,"newer":[1]}},"other":true})", true},
      {R"({"speedtests":{"h":{)" + rates + "}}}", true},
      {R"({"speedtests":{"h":{)" + rates + R"(,"protocol":null,"quic_up_bps":7,"at":-1}}})", true},
      {R"({"uploads":{"p":{"upload_id":"u","size":1,"mtime":2,"part_size":3}}})", false},
      {R"({"uploads":{},"uploads":{}})", false},
      {R"({"uploads":{"p":{)" + entry + "},\"p\":{" + entry + "}}}", false},
      {R"({"uploads":{"p":{"upload_id":"u","size":-1,"mtime":2,"part_size":3,"part_count":4}}})", false},
      {R"({"uploads":{"p":{"upload_id":"u","size":1.5,"mtime":2,"part_size":3,"part_count":4}}})", false},
      {R"({"uploads":{"p":{"upload_id":"u","size":1,"mtime":2,"part_size":3,"part_count":4294967296}}})", false},
      {R"({"uploads":{"p":{"upload_id":"u","size":"1","mtime":2,"part_size":3,"part_count":4}}})", false},
      {R"({"speedtests":{"h":{"mb":1,"parallel":2,"single_up_bps":1,"parallel_up_bps":2,"single_down_bps":3}}})", false},
      {R"({"speedtests":{"h":{)" + rates + R"(,"protocol":5}}})", false},
      {R"({"uploads":[]})", false},
      {"[]", false},
      {"{} x", false},
      {"{", false},
  };
  for (const auto& row : rows) EXPECT_EQ(decode_resume_store_text(row.text).has_value(), row.ok) << row.text;

  // Also checks the defaults for members that are not in the text: 0 for `at`, and no value for
  // the protocol and the QUIC rate.
  auto s = decode_resume_store_text(R"({"speedtests":{"h":{)" + rates + "}}}").value();
  const auto& r = s.speedtests.at("h");
  EXPECT_EQ(r.at, 0);
  EXPECT_EQ(r.protocol, std::nullopt);
  EXPECT_EQ(r.quic_up_bps, std::nullopt);
  EXPECT_EQ(r.parallel_up_bps, 2.5);
  EXPECT_EQ(decode_resume_store_text(R"({"uploads":{"p":{)" + entry + "}}}")->uploads.at("p").local_path, "");
}

TEST_F(CloudStoreTest, ChangesLoadAfreshAndWriteOnlyWhatChanged) {
  // No file: nothing found, and the first entry creates it with an empty speed-test map.
  EXPECT_EQ(load_cloud_client_store(), ResumeStore{});
  EXPECT_EQ(lookup_upload("a"), std::nullopt);
  EXPECT_EQ(lookup_speed_tune("h"), std::nullopt);
  ASSERT_TRUE(remember_upload("a", ENTRY));
  ResumeStore one;
  one.uploads["a"] = ENTRY;
  EXPECT_EQ(read_bytes(store_file()), encode_resume_store_text(one));

  // Unknown members are dropped by the next write; forgetting what is not there writes nothing.
  write_bytes(store_file(), R"({"uploads":{"a":{"upload_id":"u","size":1,"mtime":2,"part_size":3,"part_count":4,"x":1}},"y":2})");
  ASSERT_TRUE(forget_upload("missing"));
  ASSERT_TRUE(forget_speedtest("missing"));
  // The unknown "y" serves as a marker: it survives only as long as nobody rewrites the file.
  EXPECT_NE(read_bytes(store_file()).find("\"y\""), std::string::npos);
  ASSERT_TRUE(remember_upload("b", ENTRY));
  EXPECT_EQ(read_bytes(store_file()).find("\"y\""), std::string::npos);
  // Only the unknown "x" was dropped from this entry; its known members came through the rewrite.
  EXPECT_EQ(lookup_upload("a")->upload_id, "u");
  ASSERT_TRUE(forget_upload("a"));
  EXPECT_EQ(lookup_upload("a"), std::nullopt);
  EXPECT_EQ(lookup_upload("b"), ENTRY);

  // An unreadable file (an entry without part_count) is replaced by the one change.
  write_bytes(store_file(), R"({"uploads":{"a":{"upload_id":"u","size":1,"mtime":2,"part_size":3}}})");
  // One bad entry makes the whole text undecodable, so the load gives an empty store, not the
  // entries that could be read.
  EXPECT_EQ(load_cloud_client_store(), ResumeStore{});
  ASSERT_TRUE(remember_upload("c", ENTRY));
  ResumeStore only_c;
  only_c.uploads["c"] = ENTRY;
  EXPECT_EQ(load_cloud_client_store(), only_c);

  // Speed-test records are stamped now, replace their hub's record and keep the other hubs'.
  SpeedtestRecord r = RECORD;
  // The caller's time is ignored: 5 goes in and the fixture clock's 1'700'000'000 comes out.
  r.at = 5;
  ASSERT_TRUE(remember_speedtest("h1", r));
  r.mb = 128;
  ASSERT_TRUE(remember_speedtest("h1", r));
  ASSERT_TRUE(remember_speedtest("h2", RECORD));
  EXPECT_EQ(lookup_speed_tune("h1")->mb, 128u);
  EXPECT_EQ(lookup_speed_tune("h1")->at, 1'700'000'000);
  EXPECT_EQ(lookup_speed_tune("h2")->mb, 64u);
  ASSERT_TRUE(forget_speedtest("h1"));
  EXPECT_EQ(lookup_speed_tune("h1"), std::nullopt);
  // Both maps share one file, so each write of a speed-test record must carry the uploads along.
  EXPECT_EQ(lookup_upload("c"), ENTRY);
}

TEST_F(CloudStoreTest, TheTuningSwitch) {
  ASSERT_TRUE(remember_speedtest("h", RECORD));
  // Only "off", "0", "no" and "false" switch tuning off, whatever their case and the whitespace
  // around them. The whole word must match, so "offish" leaves it on, as do an empty and an unset
  // variable.
  const std::pair<std::optional<std::string>, bool> rows[] = {
      {std::nullopt, true}, {"1", true},     {"yes", true},  {"", true},     {"offish", true},
      {" OFF ", false},     {"0", false},    {"No", false},  {"\tfalse\n", false},
  };
  for (const auto& [value, enabled] : rows) {
    ScopedEnv tune("QUARN_CLOUD_SPEEDTEST_TUNE", value);
    EXPECT_EQ(stored_speed_tune("h").has_value(), enabled) << value.value_or("(unset)");
  }
}

TEST_F(CloudStoreTest, ASealedProfileSealsTheFileAndALockedOneRefuses) {
  sign_in("alice");
  // Signing in moves the store from the config root into the account's own folder.
  ASSERT_EQ(cloud_store_path(), account_dir("alice") / "cloud_uploads.json");
  ASSERT_TRUE(remember_upload("a", ENTRY));
  // Reads the raw bytes to see the sealed form's leading mark; the lookup below goes through
  // unsealing.
  EXPECT_TRUE(read_bytes(account_dir("alice") / "cloud_uploads.json").starts_with("QRP1"));
  EXPECT_EQ(lookup_upload("a"), ENTRY);

  // Drops the profile key. A write must now refuse: treating the sealed file like a malformed one,
  // which the next change replaces, would lose every entry in it.
  derive_profile_key(std::nullopt);
  EXPECT_EQ(lookup_upload("a"), std::nullopt);
  auto locked = remember_upload("b", ENTRY);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind, ErrorKind::Locked);
}

TEST_F(CloudStoreTest, AWriteThatFailsReachesTheCaller) {
  const fs::path disk = root() / "ro";
  // Must exist before either branch, since it serves as the mount point or as the folder whose
  // permissions change.
  fs::create_directories(disk);
  bool mounted = false;
  if (geteuid() == 0) {
    // Root writes through permission bits; a read-only mount refuses everyone.
    mounted = ::mount("tmpfs", disk.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "no tmpfs here";
  } else {
    // Read and execute let the folder be listed and entered, but no file can be created in it.
    fs::permissions(disk, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Undoes the mount or the permissions on every way out, including a failed assertion, so that
  // the folder can be removed afterwards. MNT_DETACH unmounts even if something still uses it.
  struct Restore {
    fs::path at;
    bool mounted;
    ~Restore() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
      else fs::permissions(at, fs::perms::owner_all);
    }
  } restore{disk, mounted};
  // Declared after `restore`, so the override ends before the folder is made writable again.
  ScopedEnv over("QUARN_CONFIG_ROOT", disk.string());
  EXPECT_FALSE(remember_upload("a", ENTRY));
  EXPECT_FALSE(remember_speedtest("h", RECORD));
  // Unlike encode_resume_store_text, which returns plain text, this form can fail, and under this
  // root it does even for an empty store.
  EXPECT_FALSE(encode_resume_store({}));
  EXPECT_EQ(lookup_upload("a"), std::nullopt);
}

// Each child remembers uploads of its own while the other does; the lock keeps every entry.
TEST_F(CloudStoreTest, TwoProgramsRememberingAtOnceKeepEachOthersEntries) {
  constexpr int PER_CHILD = 100;
  ASSERT_TRUE(quarn::testing::in_two_programs(
      PER_CHILD, [](int c, int i) { return remember_upload(fmt::format("p{}/{:03}", c, i), ENTRY).has_value(); }));
  const auto store = load_cloud_client_store();
  // The keys differ by child and by number, so 2 * 100 entries must remain. A child that wrote
  // back a store loaded before the other's write would lose entries and lower the count.
  ASSERT_EQ(store.uploads.size(), 2u * PER_CHILD);
}

}  // namespace
}  // namespace quarn::cloud
