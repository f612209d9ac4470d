// Cloud configuration: which backend the settings choose, the start-up lines, the plan allowances
// and their override, and the numbers that fall back to their defaults.
#include "signal-server/cloud/cloud_config.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/state/hub_state.hpp"
#include "signal-server/hub/lib.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::hub {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The tests compare this line whole, so a change to its wording or to the default public address
// breaks them. The share address is the public URL with `/s/…` after it.
constexpr const char* ENABLED_DEFAULT = "quarn-signal: cloud storage ENABLED (share links at https://hub.quarn.app/storage/s/…)";
// This one line stands for two different gaps: a secret that holds blanks and a key that is not
// set at all. Both are compared against the full text.
constexpr const char* KEY_SECRET_LINE =
    "quarn-signal: cloud: QUARN_CLOUD_S3_ENDPOINT is set but QUARN_CLOUD_S3_KEY/SECRET are not (cloud disabled)";
constexpr const char* NO_DATABASE_LINE =
    "quarn-signal: cloud: backend configured but QUARN_PG is not — accounting is required, cloud storage DISABLED";

// Each test hands a map of settings to `load_cloud_config` and looks at three results: the
// configuration returned (null when cloud storage is off), the lines written to the console, and
// what the chosen store does with a small object. The process's real environment plays no part in
// the lookup.
class CloudConfigLoad : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::string>;

  // Clears the captured lines first, so after several loads in one test `lines_` holds the last
  // load's output alone. With `with_db` false the loader gets a null pool, which stands for a hub
  // without a database.
  std::shared_ptr<CloudConfig> load(Env env, bool with_db = true) {
    lines_.clear();
    // The first sink is captured and the second is dropped, so checks on `lines_` speak for the
    // first sink's output and say nothing about the other.
    Console console{[this](std::string_view l) { lines_.emplace_back(l); }, [](std::string_view) {}};
    // A name missing from the map gives nullopt while a blank value is passed on as it is, so the
    // loader sees unset and blank as different inputs and has to treat them alike itself.
    EnvLookup lookup = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    return load_cloud_config(with_db ? pool_ : nullptr, lookup, console);
  }
  // A configuration over a fresh local folder with these settings added.
  std::shared_ptr<CloudConfig> load_local(Env env) {
    // Overwrites any folder the caller put in `env`. Repeated calls in one test use the same path,
    // so the later loads meet a folder that already exists.
    env["QUARN_CLOUD_DIR"] = dir_.path() + "/store";
    return load(std::move(env));
  }
  std::string read_back(CloudConfig& config, const std::string& key) {
    // The lambda captures nothing and takes the store and key by value, so the coroutine's frame
    // owns them for as long as it is suspended. An error comes back as text starting with `get: `
    // or `next: `, which makes a failed read show its cause in the caller's comparison.
    return testing::run(rt_, [](std::shared_ptr<s3::ObjectStore> store, std::string key) -> boost::asio::awaitable<std::string> {
      auto stream = co_await store->get(key, std::nullopt);
      if (!stream) co_return "get: " + stream.error().message;
      std::string out;
      while (true) {
        auto piece = co_await (*stream)->next();
        if (!piece) co_return "next: " + piece.error().message;
        // An empty piece marks the end of the stream; until then pieces are appended in the order
        // they arrive.
        if (piece->empty()) co_return out;
        out += *piece;
      }
    }(config.object_store, key));
  }
  Result<void> put(CloudConfig& config, const std::string& key, const std::string& bytes) {
    return testing::run(rt_, config.object_store->put(key, bytes));
  }

  std::vector<std::string> lines_;
  // Lazy: nothing connects while only the configuration is read.
  std::shared_ptr<ConnectionPool> pool_ = std::make_shared<ConnectionPool>("postgresql://127.0.0.1:1/none", 1);
  quarn::testing::TempDir dir_{"quarn-cloud-config"};
  // Declared last and so destroyed first: the runtime is gone before the folder and the pool that
  // its work may use.
  Runtime rt_{2};
};

TEST_F(CloudConfigLoad, NothingSetIsSilentlyOff) {
  EXPECT_FALSE(load({}));
  // Blank settings count as unset, for the folder and for the S3 endpoint alike. Without the
  // trimming, the tab would choose S3 and bring up the missing-key line.
  EXPECT_FALSE(load({{"QUARN_CLOUD_DIR", "  "}, {"QUARN_CLOUD_S3_ENDPOINT", "\t"}}));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(CloudConfigLoad, LocalFolderWinsOverS3AndIsCreatedWithParents) {
  const std::string root = dir_.path() + "/a/b/c";
  // The S3 settings would fail on their own (no key): they are not read at all.
  auto config = load({{"QUARN_CLOUD_DIR", " " + root + " "}, {"QUARN_CLOUD_S3_ENDPOINT", "http://127.0.0.1:1"}});
  ASSERT_TRUE(config);
  EXPECT_THAT(lines_, ElementsAre(ENABLED_DEFAULT));
  EXPECT_TRUE(fs::is_directory(root));
  ASSERT_TRUE(put(*config, "users/x/a.txt", "abc"));
  // Reading the file directly shows the layout of the folder store: the key is the path below the
  // root and the file holds the plain bytes. It also shows that the spaces around the configured
  // root were trimmed before the folder was made.
  EXPECT_EQ(quarn::testing::read_file_text(root + "/users/x/a.txt"), "abc");
  EXPECT_EQ(config->db, pool_);
}

TEST_F(CloudConfigLoad, BackendProblemsSwitchCloudOff) {
  const std::string file = dir_.path() + "/plain-file";
  {
    // The temporary stream closes at the end of this statement, so the file is on disk before any
    // load. A folder cannot be created below a plain file, which makes `file + "/sub"` fail
    // whatever rights the test runs with.
    std::ofstream(file) << "x";
  }
  struct Case {
    std::map<std::string, std::string> env;
    bool with_db;
    // A value ending in `: ` is a prefix, followed at run time by an error text that the table
    // does not spell out. Any other value is the complete line.
    std::string line;  // a piece of the one line written
  };
  const Case cases[] = {
      {{{"QUARN_CLOUD_S3_ENDPOINT", "https://s3.test"}, {"QUARN_CLOUD_S3_KEY", "k"}, {"QUARN_CLOUD_S3_SECRET", "   "}},
       true,
       KEY_SECRET_LINE},
      {{{"QUARN_CLOUD_S3_ENDPOINT", "https://s3.test"}, {"QUARN_CLOUD_S3_SECRET", "s"}}, true, KEY_SECRET_LINE},
      {{{"QUARN_CLOUD_DIR", file + "/sub"}}, true, "quarn-signal: cloud: create " + file + "/sub: "},
      {{{"QUARN_CLOUD_DIR", dir_.path() + "/ok"}}, false, NO_DATABASE_LINE},
      // A bad backend is reported before the missing database.
      {{{"QUARN_CLOUD_S3_ENDPOINT", "https://s3.test"},
        {"QUARN_CLOUD_S3_BUCKET", "bad/bucket"},
        {"QUARN_CLOUD_S3_KEY", "k"},
        {"QUARN_CLOUD_S3_SECRET", "s"}},
       false,
       "quarn-signal: cloud: s3 backend: "},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(load(c.env, c.with_db)) << c.line;
    // Exactly one line per failure: a bad bucket without a database must not add the database line
    // as well. The assertion stops the test here because the next checks read `lines_[0]`.
    ASSERT_EQ(lines_.size(), 1u) << c.line;
    EXPECT_THAT(lines_[0], HasSubstr(c.line));
    // Prefix cases are checked at both ends, the known start above and the `(cloud disabled)`
    // ending here, which leaves the error text in the middle free to vary.
    if (!c.line.ends_with(": ")) EXPECT_EQ(lines_[0], c.line);
    else EXPECT_THAT(lines_[0], ::testing::EndsWith(" (cloud disabled)"));
  }
}

TEST_F(CloudConfigLoad, S3OverPlainHttpOnlyForALowerCaseScheme) {
  quarn::testing::S3rver server("cloud");
  if (!server.ok()) GTEST_SKIP() << server.error();
  Env env{{"QUARN_CLOUD_S3_KEY", quarn::testing::S3rver::access_key},
          {"QUARN_CLOUD_S3_SECRET", quarn::testing::S3rver::secret_key},
          {"QUARN_CLOUD_S3_BUCKET", "cloud"}};
  env["QUARN_CLOUD_S3_ENDPOINT"] = server.endpoint();
  auto config = load(env);
  ASSERT_TRUE(config);
  EXPECT_THAT(lines_, ElementsAre(ENABLED_DEFAULT));
  // The space and the percent sign need escaping in a URL. Reading back under the same key shows
  // that put and get agree on how they encode it.
  ASSERT_TRUE(put(*config, "users/x61/a b%.txt", "over s3"));
  EXPECT_EQ(read_back(*config, "users/x61/a b%.txt"), "over s3");

  env["QUARN_CLOUD_S3_ENDPOINT"] = "HTTP://" + server.endpoint().substr(7);
  EXPECT_FALSE(load(env));
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("quarn-signal: cloud: s3 backend: endpoint uses http://"));
  // The refusal may be written to a log, so the secret must not appear in its text.
  EXPECT_THAT(lines_[0], ::testing::Not(HasSubstr(quarn::testing::S3rver::secret_key)));
}

// Blanks are trimmed before the slashes are removed: in ` …/storage/// ` the trailing space would
// otherwise hide all three slashes. The start-up line is built from the cleaned value, so its link
// has a single slash before `s`.
TEST_F(CloudConfigLoad, PublicUrlLosesItsTrailingSlashes) {
  auto config = load_local({{"QUARN_CLOUD_PUBLIC_URL", " https://files.example.test/storage/// "}});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->public_url, "https://files.example.test/storage");
  EXPECT_THAT(lines_, ElementsAre("quarn-signal: cloud storage ENABLED (share links at "
                                  "https://files.example.test/storage/s/…)"));
  EXPECT_EQ(load_local({})->public_url, "https://hub.quarn.app/storage");
}

TEST_F(CloudConfigLoad, NumbersAndWordsFallBackToTheirDefaults) {
  struct Case {
    const char* name;
    const char* value;
    // Fields of different types are widened to one unsigned type so that a single table can hold
    // them all. The boolean geometry flag reads as 1 or 0.
    std::function<std::uint64_t(const CloudConfig&)> field;
    std::uint64_t expected;
  };
  auto geometry = [](const CloudConfig& c) -> std::uint64_t { return c.fixed_part_geometry; };
  auto copy_max = [](const CloudConfig& c) { return c.copy_max_bytes; };
  auto ttl = [](const CloudConfig& c) { return static_cast<std::uint64_t>(c.package_upload_ttl_secs); };
  auto user = [](const CloudConfig& c) -> std::uint64_t { return c.inflight->per_user; };
  auto portal = [](const CloudConfig& c) -> std::uint64_t { return c.inflight->per_portal; };
  auto global = [](const CloudConfig& c) -> std::uint64_t { return c.inflight->global; };
  // Zero depends on the setting: the copy limit and the upload lifetime fall back to their
  // defaults, while the in-flight limits accept 0 as a value. A leading plus is allowed, but a
  // sign below zero, a fraction, an exponent or an inner space is not. Overflow falls back instead
  // of wrapping: 4294967296 is 2^32, which would wrap to 0 in 32 bits, and the result is 16.
  const Case cases[] = {
      {"QUARN_CLOUD_PART_GEOMETRY", " FIXED ", geometry, 1},
      {"QUARN_CLOUD_PART_GEOMETRY", "fixedx", geometry, 0},
      {"QUARN_CLOUD_PART_GEOMETRY", "fix ed", geometry, 0},
      {"QUARN_CLOUD_COPY_MAX_BYTES", "0", copy_max, 5368709120},
      {"QUARN_CLOUD_COPY_MAX_BYTES", "1e9", copy_max, 5368709120},
      {"QUARN_CLOUD_COPY_MAX_BYTES", "-7", copy_max, 5368709120},
      {"QUARN_CLOUD_COPY_MAX_BYTES", "+7", copy_max, 7},
      {"QUARN_CLOUD_COPY_MAX_BYTES", "18446744073709551616", copy_max, 5368709120},
      {"QUARN_CLOUD_PACKAGE_UPLOAD_TTL_SECS", "-5", ttl, 3600},
      {"QUARN_CLOUD_PACKAGE_UPLOAD_TTL_SECS", "0", ttl, 3600},
      {"QUARN_CLOUD_PACKAGE_UPLOAD_TTL_SECS", "1", ttl, 1},
      {"QUARN_CLOUD_PACKAGE_UPLOAD_TTL_SECS", "1.5", ttl, 3600},
      {"QUARN_CLOUD_INFLIGHT_PARTS_USER", "3", user, 3},
      {"QUARN_CLOUD_INFLIGHT_PARTS_USER", "4294967296", user, 16},
      {"QUARN_CLOUD_INFLIGHT_PARTS_PORTAL", "0", portal, 0},
      {"QUARN_CLOUD_INFLIGHT_PARTS_PORTAL", "-1", portal, 4},
      {"QUARN_CLOUD_INFLIGHT_PARTS_GLOBAL", "1 2", global, 64},
      {"QUARN_CLOUD_INFLIGHT_PARTS_GLOBAL", "+0", global, 0},
  };
  for (const auto& c : cases) {
    // One setting is given per load, so a case cannot pass because of a value left over from the
    // case before it.
    auto config = load_local({{c.name, c.value}});
    ASSERT_TRUE(config);
    EXPECT_EQ(c.field(*config), c.expected) << c.name << "=" << c.value;
  }
  auto defaults = load_local({});
  EXPECT_FALSE(defaults->fixed_part_geometry);
  EXPECT_EQ(defaults->inflight->per_user, 16u);
  EXPECT_EQ(defaults->inflight->per_portal, 4u);
  EXPECT_EQ(defaults->inflight->global, 64u);
  EXPECT_EQ(defaults->inflight->total, 0u);
  EXPECT_TRUE(defaults->limits_override.empty());
}

TEST_F(CloudConfigLoad, ABadLimitsValueLeavesTheBuiltInRows) {
  // The object before the stray `x` is well formed, yet none of it may be used: Premium keeps its
  // built-in row and does not become 1, 2, 3. The fault costs one warning, and the second line
  // shows that cloud storage still comes up.
  auto config = load_local({{"QUARN_CLOUD_LIMITS", R"({"premium":[1,2,3]} x)"}});
  ASSERT_TRUE(config);
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[0], ::testing::StartsWith("quarn-signal: cloud: bad QUARN_CLOUD_LIMITS: "));
  EXPECT_THAT(lines_[0], ::testing::EndsWith(" (ignored)"));
  EXPECT_EQ(lines_[1], ENABLED_DEFAULT);
  EXPECT_TRUE(config->limits_override.empty());
  EXPECT_EQ(plan_limits(*config, Plan::Premium), (CloudLimits{TIB, 2 * TIB, 2 * TIB}));

  // Blanks around the JSON are accepted, unlike other trailing text. With a good value the enabled
  // line is the one line written.
  config = load_local({{"QUARN_CLOUD_LIMITS", R"( {"premium":[1,2,3]} )"}});
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(plan_limits(*config, Plan::Premium), (CloudLimits{1, 2, 3}));
}

TEST_F(CloudConfigLoad, HubStartUpHoldsTheConfigurationInItsState) {
  const std::map<std::string, std::string> env{{"QUARN_CLOUD_DIR", dir_.path() + "/hub"}};
  EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> lines;
  Console console{[&](std::string_view l) { lines.emplace_back(l); }, [](std::string_view) {}};
  auto without = build_hub_state(HubConfig{}, lookup, console);
  EXPECT_FALSE(without->cloud_store);
  // `Contains` is used because the whole hub start-up writes to this console, so other lines may
  // stand beside the cloud one.
  EXPECT_THAT(lines, ::testing::Contains(NO_DATABASE_LINE));

  lines.clear();
  HubConfig config;
  config.pg_url = "postgresql://127.0.0.1:1/none";  // the pool connects on first use only
  auto with = build_hub_state(config, lookup, console);
  ASSERT_TRUE(with->cloud_store);
  // The cloud code must use the hub's own pool and not open a second one beside it.
  EXPECT_EQ(with->cloud_store->db, with->db.pool);
  EXPECT_THAT(lines, ::testing::Contains(ENABLED_DEFAULT));
}

TEST(CloudLimitsDecode, AcceptedValues) {
  struct Case {
    const char* text;
    CloudLimitsMap map;
  };
  // A row is storage, ingress, egress in that order; as an object its keys may come in any order
  // and unknown ones are skipped, so 3, 2, 1 under their names still reads as 1, 2, 3. Plan names
  // keep their case, a plan named twice takes the later row, and the largest 64-bit value fits.
  const Case cases[] = {
      {R"({"premium":[1,2,3]})", {{"premium", {1, 2, 3}}}},
      {R"({"basic":{"egressBytes":3,"ingressBytes":2,"storageBytes":1,"other":"x"}})", {{"basic", {1, 2, 3}}}},
      {R"({"Premium":[1,2,3],"free-send":[0,0,18446744073709551615]})",
       {{"Premium", {1, 2, 3}}, {"free-send", {0, 0, UINT64_MAX}}}},
      {R"({"max":[1,1,1],"max":[2,2,2]})", {{"max", {2, 2, 2}}}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    auto map = decode_cloud_limits(c.text);
    ASSERT_TRUE(map) << c.text << ": " << map.error().message;
    EXPECT_EQ(*map, c.map) << c.text;
  }
}

TEST(CloudLimitsDecode, AnyFaultRejectsTheWholeValue) {
  // One bad row discards the good ones too, as with `premium` beside a `basic` of -1. A field
  // repeated inside a row is refused although a repeated plan name is accepted. `1e3` is refused
  // even though it is a whole number, and 18446744073709551616 is one more than 64 bits can hold.
  for (const char* text : {
           R"({"premium":{"storageBytes":1,"ingressBytes":2}})",
           R"([[1,2,3]])",
           R"({"premium":[1,2,3],"basic":[-1,2,3]})",
           R"({"premium":[1.5,2,3]})",
           R"({"premium":[1e3,2,3]})",
           R"({"premium":[1,2,3]} trailing)",
           R"({"premium":[1,2]})",
           R"({"premium":[1,2,3,4]})",
           R"({"premium":{"storageBytes":1,"storageBytes":1,"ingressBytes":2,"egressBytes":3}})",
           R"({"premium":[18446744073709551616,2,3]})",
           R"({"premium":"1,2,3"})",
       }) {
    auto map = decode_cloud_limits(text);
    ASSERT_FALSE(map) << text;
    EXPECT_EQ(map.error().kind, ErrorKind::Invalid) << text;
    EXPECT_FALSE(map.error().message.empty());
  }
}

TEST(CloudLimitsDecode, AnOverrideReplacesOnlyTheRowItNames) {
  CloudConfig config;
  // `Basic` decodes without error but matches no plan because of its capital, so the Basic plan
  // keeps its built-in row below. Max and Free are not named and keep theirs too.
  config.limits_override = *decode_cloud_limits(R"({"premium":[7,8,9],"Basic":[1,1,1]})");
  EXPECT_EQ(plan_limits(config, Plan::Premium), (CloudLimits{7, 8, 9}));
  EXPECT_EQ(plan_limits(config, Plan::Basic), (CloudLimits{100 * GIB, 500 * GIB, 500 * GIB}));
  EXPECT_EQ(plan_limits(config, Plan::Max), (CloudLimits{5 * TIB, 10 * TIB, 10 * TIB}));
  EXPECT_EQ(plan_limits(config, Plan::Free), (CloudLimits{1, 1, 10 * GIB}));
}

TEST(InflightKey, SubjectOrPortalToken) {
  EXPECT_EQ(inflight_key(UploadCaller{UploadCaller::Account{"a b;$1"}}), "a b;$1");
  // The key is built from the portal's token and contains neither the owner nor the package. An
  // account's subject is used unchanged, special characters included, as the line above shows.
  EXPECT_EQ(inflight_key(UploadCaller{UploadCaller::PortalPackage{"owner", "pkg1", "tok"}}), "portal:tok");
  const UploadCaller portal{UploadCaller::PortalPackage{"owner", "pkg1", "tok"}};
  EXPECT_EQ(portal.owner_sub(), "owner");
}

}  // namespace
}  // namespace quarn::hub
