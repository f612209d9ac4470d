// The start-up routine in-process, with its environment, console and history import replaced.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/hub/main.hpp"

namespace quarn::hub {
namespace {

// Drives hub_main in this process and records what it would have done to the outside world.
// hooks() starts from process_hooks() and swaps the environment, console, history import and
// router build for lambdas that read or fill these fields, so a test sets env and import_result
// first, calls run(), then inspects the rest. The lambdas hold this, so the harness must outlive
// the hooks. Nothing is cleared between runs: err, imports and again keep growing when one harness
// runs twice.
struct Harness {
  std::map<std::string, std::string> env;
  std::string err, out;
  std::vector<std::pair<std::string, std::string>> imports;  // (pg_url, path)
  std::vector<bool> again;
  Result<ImportReport> import_result = ImportReport{7};
  bool built = false;

  HubHooks hooks() {
    HubHooks h = process_hooks();
    h.install_logger = false;
    h.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    h.console = Console{[this](std::string_view l) { err.append(l).append("\n"); },
                        [this](std::string_view l) { out.append(l).append("\n"); }};
    h.import_history = [this](const std::string& pg, const std::string& path, bool a, Runtime&, const Console&) {
      imports.emplace_back(pg, path);
      // Kept at the same index as the pair in imports, so again[i] belongs to imports[i].
      again.push_back(a);
      return import_result;
    };
    h.build = [this](HubConfig, Runtime&, const EnvLookup&, const Console&,
                     HistoryStore) -> std::shared_ptr<const Router> {
      // Only sets a marker: a test can tell whether start-up got as far as building the router,
      // and no real one is needed.
      built = true;
      return nullptr;
    };
    return h;
  }

  int run(const std::vector<std::string>& args) {
    Runtime rt(1);
    return hub_main(args, hooks(), rt);
  }
};

TEST(HubStartup, ImportPathFromTheEnvironmentBeatsTheFlag) {
  Harness h;
  h.env = {{"QUARN_PG", "postgresql://db/hub"}, {"QUARN_MIGRATE_SQLITE", " /env/old.db"}};
  EXPECT_EQ(h.run({"-migrate-sqlite", "/flag/old.db"}), 0);
  ASSERT_EQ(h.imports.size(), 1u);
  EXPECT_EQ(h.imports[0].first, "postgresql://db/hub");
  EXPECT_EQ(h.imports[0].second, " /env/old.db");  // taken unchanged
  EXPECT_EQ(h.err, "quarn-signal: migrated 7 session row(s) from  /env/old.db to PostgreSQL\n");
  // An import run ends with its own exit status before any router is built.
  EXPECT_FALSE(h.built);
}

TEST(HubStartup, ImportReportsSkippedAndErasedRowsAndPassesTheRepeatAsk) {
  Harness h;
  h.env = {{"QUARN_PG", "postgresql://db/hub"}};
  h.import_result = ImportReport{.imported = 5, .skipped = 2, .erased = 3};
  EXPECT_EQ(h.run({"-migrate-again", "-migrate-sqlite", "/old.db"}), 0);
  // The second and third lines depend on their counts: the seven-row import above, with nothing
  // skipped or erased, printed the first line alone.
  EXPECT_EQ(h.err,
            "quarn-signal: migrated 5 session row(s) from /old.db to PostgreSQL\n"
            "quarn-signal: WARNING — skipped 2 row(s) holding a value of the wrong kind\n"
            "quarn-signal: left out 3 row(s) of users erased from the history\n");
  EXPECT_EQ(h.run({"-migrate-sqlite", "/old.db"}), 0);
  EXPECT_EQ(h.again, (std::vector<bool>{true, false}));
}

TEST(HubStartup, ImportFromTheFlagAndItsFailure) {
  Harness h;
  // A value of blanks counts as unset, so the flag's path is used; a value with any other
  // character is passed on with its spaces.
  h.env = {{"QUARN_PG", "postgresql://db/hub"}, {"QUARN_MIGRATE_SQLITE", "   "}};
  h.import_result = fail(ErrorKind::Other, "open /flag/old.db: no such file");
  // Both dash forms are accepted, and of two occurrences the first one wins. A failed import turns
  // into exit status 1.
  EXPECT_EQ(h.run({"--migrate-sqlite", "/flag/old.db", "-migrate-sqlite", "/second.db"}), 1);
  ASSERT_EQ(h.imports.size(), 1u);
  EXPECT_EQ(h.imports[0].second, "/flag/old.db");
  EXPECT_EQ(h.err, "quarn-signal: migration FAILED: open /flag/old.db: no such file\n");
}

TEST(HubStartup, ValidationRunsBeforeTheImport) {
  Harness h;
  h.env = {{"QUARN_PG", "postgresql://db/hub"}};
  // With both flags given, validation answers and exits 0 without touching the import.
  EXPECT_EQ(h.run({"--validate-policy", "-migrate-sqlite", "/flag/old.db"}), 0);
  EXPECT_TRUE(h.imports.empty());
  EXPECT_EQ(h.err, "quarn-signal: QUARN_VERSION_POLICY is unset — policy dormant.\n");
}

TEST(HubStartup, NoteOnlyWithoutDatabaseAddress) {
  Harness h;
  h.env = {{"QUARN_PG", "postgresql://db/hub"}, {"QUARN_DB_PATH", "/old.db"}};
  EXPECT_EQ(h.run({"-validate-policy"}), 0);
  EXPECT_EQ(h.err.find("NOTE"), std::string::npos);
}

TEST(HubStartup, UnresolvableHostGivesTheResolverError) {
  Harness h;
  auto hooks = h.hooks();
  // Set on a local copy because run() builds its hooks afresh. The host arrives without its port,
  // as the bracketed name in the expected text shows.
  hooks.resolver = [](const std::string& host, std::uint16_t) -> Result<std::vector<SocketAddr>> {
    return fail(ErrorKind::Io, "failed to lookup address information: Name or service not known (" + host + ")");
  };
  Runtime rt(1);
  EXPECT_EQ(hub_main({"-addr", "hub.invalid:9000"}, hooks, rt), 1);
  EXPECT_EQ(h.err,
            "quarn-signal: cannot bind hub.invalid:9000: failed to lookup address information: Name or service not "
            "known (hub.invalid)\n");
}

}  // namespace
}  // namespace quarn::hub
