// What the hosted storage refuses, and what it books: a Free account gets the plan's refusal, an
// upload or copy past a small storage quota is refused on every lane with nothing booked, moves,
// copies and folder deletions change the usage rows by what they move, and a hub base the client
// does not trust (a host not listed, or plain http) never receives a request.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/cloud/world.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MIB = 1024 * 1024;
// The Premium plan cut down to 800 KiB of storage; traffic stays unlimited.
constexpr std::uint64_t QUOTA = 800 * 1024;
const std::string SMALL_PREMIUM = fmt::format(R"({{"premium":{{"storageBytes":{},"ingressBytes":0,"egressBytes":0}}}})",
                                              QUOTA);
constexpr const char* FREE_TEXT =
    "qCloud storage is not included in the Free plan \xE2\x80\x94 upgrade to store files in the cloud\n";

// The error line a failed run ends with (its last line of standard error).
std::string last_err_line(const Ran& ran) {
  std::string err = ran.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  const auto cut = err.rfind('\n');
  return (cut == std::string::npos ? err : err.substr(cut + 1)) + "\n";
}

// The user's usage row and this month's traffic row, "bytes|objects ingress|egress" ("" when absent).
std::string booked(const CloudWorld& world, const CloudUser& user) {
  const std::string sub = "'" + user.login() + "'";
  return world.sql("select bytes || '|' || objects from cloud_usage where user_sub = " + sub) + " " +
         world.sql("select ingress || '|' || egress from cloud_traffic where user_sub = " + sub);
}

// The user's stored object names, without the user's own prefix.
std::set<std::string> stored(const CloudWorld& world) {
  std::set<std::string> names;
  for (const auto& key : world.s3_keys("users/")) names.insert(key.substr(key.find('/', 6) + 1));
  return names;
}

struct Cloud {
  const CloudWorld& world;
  const CloudUser& user;
  Ran operator()(std::vector<std::string> args, const std::map<std::string, std::string>& extra = {}) const {
    args.insert(args.begin(), {"cloud", "--signal", world.signal_url()});
    return user.run(args, extra);
  }
};

TEST(CloudLimitsTest, AFreeAccountIsRefusedAndNothingOverTheQuotaIsBookedOnAnyLane) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world(WorldOptions{.hub_env = {{"QUARN_CLOUD_LIMITS", SMALL_PREMIUM}}});
  ASSERT_EQ(world.error(), "");
  CloudUser& fred = world.signed_in("fred");
  CloudUser& pia = world.signed_in("pia+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cloud as_fred{world, fred}, as_pia{world, pia};

  // The Free plan stores nothing: every owner verb that would, on every lane, is refused with the
  // plan's text (the QUIC plane's refusal carries no status number to put before it).
  write_random_file(fred.home() + "/one.bin", 1024, 1);
  write_random_file(fred.home() + "/big.bin", 17 * MIB, 2);
  const std::string status_403 = "quarn: error: 403: " + std::string(FREE_TEXT);
  const std::vector<std::pair<std::vector<std::string>, std::string>> free_verbs = {
      {{"up", fred.home() + "/one.bin"}, status_403},
      {{"up", fred.home() + "/big.bin"}, status_403},
      {{"--quic", "up", fred.home() + "/big.bin"}, "quarn: error: " + std::string(FREE_TEXT)},
      {{"mkdir", "docs"}, status_403},
      {{"share", "one.bin"}, status_403}};
  for (const auto& [verb, text] : free_verbs) {
    const Ran ran = as_fred(verb);
    EXPECT_EQ(ran.status, 1) << verb[1];
    EXPECT_EQ(last_err_line(ran), text) << verb[1] << ": " << ran.err;
  }
  const Ran free_status = as_fred({"status"});
  ASSERT_EQ(free_status.status, 0) << free_status.err;
  EXPECT_TRUE(free_status.out.starts_with("Plan:    free\n")) << free_status.out;
  EXPECT_EQ(booked(world, fred), "0|0 ") << "fred";
  EXPECT_TRUE(stored(world).empty()) << ::testing::PrintToString(stored(world));

  // Under the quota an upload is booked; past it, each lane is refused with the figures.
  write_random_file(pia.home() + "/docs/a.bin", 600000, 2);
  const Ran first = as_pia({"up", pia.home() + "/docs/a.bin"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string before = booked(world, pia);
  EXPECT_EQ(before, "600000|1 600000|0");

  write_random_file(pia.home() + "/over/small.bin", 300000, 3);
  write_random_file(pia.home() + "/over/parts.bin", 17 * MIB, 4);
  write_random_file(pia.home() + "/over/quic.bin", 17 * MIB, 5);
  const std::string figures = "quarn: error: storage quota exceeded (600.0 KB of 819.2 KB used)\n";
  struct Over {
    std::string lane;
    std::vector<std::string> verb;
    std::string text;
  };
  const std::vector<Over> overs = {
      {"one request", {"up", pia.home() + "/over/small.bin"}, figures},
      {"multipart", {"--http-mode", "h2-adaptive", "up", pia.home() + "/over/parts.bin"}, figures},
      {"quic", {"--quic", "up", pia.home() + "/over/quic.bin"}, figures},
      {"copy", {"cp", "a.bin", "b.bin"}, figures}};
  for (const auto& over : overs) {
    const Ran ran = as_pia(over.verb, {{"QUARN_CLOUD_QUIC_DEBUG", "1"}});
    EXPECT_EQ(ran.status, 1) << over.lane;
    EXPECT_EQ(last_err_line(ran), over.text) << over.lane << ": " << ran.err;
    EXPECT_EQ(booked(world, pia), before) << over.lane;
    EXPECT_EQ(stored(world), std::set<std::string>{"a.bin"}) << over.lane;
  }
  EXPECT_EQ(world.sql("select count(*) from cloud_usage where user_sub <> 'pia+premium' and bytes <> 0"), "0");

  // Once room is made, the refused file goes up: nothing of the refusals was left booked.
  const Ran removed = as_pia({"rm", "a.bin"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(booked(world, pia), "0|0 600000|0");
  const Ran fits = as_pia({"up", pia.home() + "/over/small.bin"});
  ASSERT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(booked(world, pia), "300000|1 900000|0");
  EXPECT_EQ(stored(world), std::set<std::string>{"small.bin"});
}

TEST(CloudLimitsTest, MovesCopiesAndFolderDeletionsMoveUsageAsTheRowsShow) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& mia = world.signed_in("mia+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const Cloud as_mia{world, mia};
  write_random_file(mia.home() + "/docs/a.bin", 3000, 1);
  write_random_file(mia.home() + "/docs/sub/b.bin", 5000, 2);
  const Ran up = as_mia({"up", mia.home() + "/docs"});
  ASSERT_EQ(up.status, 0) << up.err;
  ASSERT_EQ(booked(world, mia), "8000|2 8000|0");

  // Each step: the verb, its result line, then the usage row and the stored names after it. The
  // month's traffic never moves: nothing crosses the wire.
  struct Step {
    std::vector<std::string> verb;
    std::string line, usage;
    std::set<std::string> names;
  };
  const std::vector<Step> steps = {
      {{"cp", "docs", "copy", "--dir"},
       "Copied docs \xE2\x86\x92 copy (2 file(s), 8.0 KB)\n",
       "16000|4",
       {"docs/a.bin", "docs/sub/b.bin", "copy/a.bin", "copy/sub/b.bin"}},
      {{"mv", "docs/a.bin", "moved/a.bin"},
       "Moved docs/a.bin \xE2\x86\x92 moved/a.bin (3.0 KB)\n",
       "16000|4",
       {"moved/a.bin", "docs/sub/b.bin", "copy/a.bin", "copy/sub/b.bin"}},
      {{"mv", "copy", "kept", "--dir"},
       "Moved copy \xE2\x86\x92 kept (2 file(s), 8.0 KB)\n",
       "16000|4",
       {"moved/a.bin", "docs/sub/b.bin", "kept/a.bin", "kept/sub/b.bin"}},
      {{"cp", "docs/sub/b.bin", "moved/b.bin"},
       "Copied docs/sub/b.bin \xE2\x86\x92 moved/b.bin (5.0 KB)\n",
       "21000|5",
       {"moved/a.bin", "moved/b.bin", "docs/sub/b.bin", "kept/a.bin", "kept/sub/b.bin"}},
      {{"rm", "kept", "--dir"}, "Deleted kept\n", "13000|3", {"moved/a.bin", "moved/b.bin", "docs/sub/b.bin"}},
      {{"rm", "docs", "--dir"}, "Deleted docs\n", "8000|2", {"moved/a.bin", "moved/b.bin"}},
      {{"rm", "moved/a.bin"}, "Deleted moved/a.bin\n", "5000|1", {"moved/b.bin"}},
  };
  for (const auto& step : steps) {
    const Ran ran = as_mia(step.verb);
    ASSERT_EQ(ran.status, 0) << step.line << ran.err;
    EXPECT_EQ(ran.out, step.line);
    EXPECT_EQ(booked(world, mia), step.usage + " 8000|0") << step.line;
    EXPECT_EQ(stored(world), step.names) << step.line;
  }
  const auto events = json_events(mia.run({"--json", "cloud", "--signal", world.signal_url(), "status"}).out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["storage"].value("used", 0ull), 5000u) << events[0].dump();
  EXPECT_EQ(events[0]["storage"].value("objects", 0ull), 1u) << events[0].dump();
}

TEST(CloudLimitsTest, CloudAndTagCommandsRefuseAnUntrustedOrPlainHttpBaseBeforeSendingAnything) {
  if (auto why = CloudWorld::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  CloudWorld world;
  ASSERT_EQ(world.error(), "");
  CloudUser& tess = world.signed_in("tess+premium");
  ASSERT_FALSE(::testing::Test::HasFailure());
  write_random_file(tess.home() + "/one.bin", 1024, 1);
  const Ran stored_first = Cloud{world, tess}({"up", tess.home() + "/one.bin"});
  ASSERT_EQ(stored_first.status, 0) << stored_first.err;

  // The hub's own listener is plain http at a non-loopback address: a request sent there would be
  // answered, so a refusal shows that nothing went.
  const std::string refusal = "refusing to send the sign-in token to {}: use https:// and list the host in "
                              "QUARN_SIGNAL_TRUSTED_HOSTS\n";
  struct Base {
    std::string name;
    std::map<std::string, std::string> env;
    std::string cloud_base, tag_base;
  };
  const std::vector<Base> bases = {
      {"host not listed",
       {{"QUARN_SIGNAL_TRUSTED_HOSTS", "hub.elsewhere.test"}},
       world.base_url() + "/storage",
       world.base_url() + "/tag"},
      {"plain http",
       {{"QUARN_CLOUD_URL", world.hub_url() + "/storage"}, {"QUARN_TAG_URL", world.hub_url() + "/tag"}},
       world.hub_url() + "/storage",
       world.hub_url() + "/tag"},
  };
  // A file large enough for the QUIC plane: its token rides in the plane's stream header.
  write_random_file(tess.home() + "/big.bin", 17 * MIB, 2);
  const std::vector<std::vector<std::string>> cloud_verbs = {{"status"},
                                                             {"ls"},
                                                             {"up", tess.home() + "/one.bin", "again"},
                                                             {"--quic", "up", tess.home() + "/big.bin"},
                                                             {"down", "one.bin", "--to", tess.home() + "/d"}};
  const std::vector<std::vector<std::string>> tag_verbs = {{"me"}, {"check", "tessa"}};
  const std::string signal = world.signal_url();
  for (const auto& base : bases) {
    SCOPED_TRACE(base.name);
    const std::string log_before = world.access_log();
    for (auto verb : cloud_verbs) {
      verb.insert(verb.begin(), {"cloud", "--signal", signal});
      const Ran ran = tess.run(verb, base.env);
      EXPECT_EQ(ran.status, 1) << verb[3];
      EXPECT_EQ(last_err_line(ran), "quarn: error: " + fmt::format(fmt::runtime(refusal), base.cloud_base))
          << verb[3] << ": " << ran.err;
    }
    for (auto verb : tag_verbs) {
      verb.insert(verb.begin(), {"tag", "--signal", signal});
      const Ran ran = tess.run(verb, base.env);
      EXPECT_EQ(ran.status, 1) << verb[3];
      EXPECT_EQ(last_err_line(ran), "quarn: error: " + fmt::format(fmt::runtime(refusal), base.tag_base))
          << verb[3] << ": " << ran.err;
    }
    EXPECT_EQ(world.access_log(), log_before);
    EXPECT_FALSE(fs::exists(tess.home() + "/d"));
  }
  EXPECT_EQ(stored(world), std::set<std::string>{"one.bin"});
  EXPECT_EQ(booked(world, tess), "1024|1 1024|0");
}

}  // namespace
}  // namespace quarn::e2e
