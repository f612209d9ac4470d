// Joining from the page against senders whose offer cannot land: a made-up catalog whose paths
// cannot all exist below one folder, from the fault-installed command-line program, and a real
// sender's folder that the destination holds as a link to a folder elsewhere. Each session ends in
// an error record that names the failure's kind, and nothing reaches the disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "webd/api/sessions/tests/session_harness.hpp"
#include "webd/events/ws_event.hpp"

namespace quarn::webd {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using e2e::Hub;
using e2e::Peer;

// Collects every path below `root`, relative to it and with forward slashes, so a test can compare
// a whole folder with a literal set. Directory links are listed but not entered, which is the
// iterator's default. An error ends the walk without throwing, and what was gathered up to then is
// returned.
std::set<std::string> tree_below(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(it->path().lexically_relative(root).generic_string());
  return out;
}

// The values are pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string join_body(const std::string& code, const std::string& dest, const std::string& hub) {
  return R"({"code":")" + code + R"(","dest":")" + dest + R"(","signalUrl":")" + hub + R"("})";
}

bool saw_state(const std::vector<std::string>& seen, const std::string& state) {
  return std::find(seen.begin(), seen.end(), state) != seen.end();
}

TEST(JoinRefusalsE2e, AnOfferWhosePathsCannotAllLandIsABadCatalogAndWritesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
  };
  // The same clash in both orders: `p.bin` has to be a file and also the folder that holds
  // `q.bin`. Either entry alone could land, so the clash first exists at the second one.
  const Case cases[] = {
      {"FileWhereALaterEntryNeedsAFolder", {"p.bin", "p.bin/q.bin"}},
      {"FolderOfAnEarlierEntryIsALaterFile", {"d/p.bin/q.bin", "d/p.bin"}},
  };
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string offered = d.work() + "/offered.bin";
  e2e::write_random_file(offered, 1000, 21);
  auto client = d.daemon().client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = e2e::fresh_code();
    Peer sender;
    std::vector<std::string> argv = {quarn::testing::program_path("quarn_faulty")};
    // The first case gives `--catalog-entry p.bin --catalog-entry p.bin/q.bin`, ahead of the
    // `send` command and its one real file.
    for (const auto& e : c.entries) argv.insert(argv.end(), {"--catalog-entry", e});
    argv.insert(argv.end(), {"--json", "--yes", "send", "--signal", hub.url(), "--code", code, offered});
    e2e::Proc send(argv, sender.env());

    // Opened before the join, so that the later check for a "catalog" state covers the session
    // from its start.
    PageView page(d.state());
    auto joined = client.post("/api/join", join_body(code, d.granted(), hub.url()));
    ASSERT_EQ(joined.status, 200) << joined.body;
    const std::string id = member(joined.body, "transferId");
    auto failed = page.wait_state(d.rt(), id, "error");
    ASSERT_TRUE(failed) << ::testing::PrintToString(page.seen()) << send.err();
    EXPECT_EQ(failed->error_kind, "BadCatalog") << failed->error;
    // Index 1 in both cases, counted from zero: the entry that completes the clash is the one
    // blamed.
    EXPECT_TRUE(failed->error.starts_with("bad catalog: files[1] ")) << failed->error;
    // The field is also checked in the encoded event, since that text is what carries the kind to
    // a page.
    EXPECT_NE(encode_ws_event(*failed).find(R"("errorKind":"BadCatalog")"), std::string::npos)
        << encode_ws_event(*failed);
    // The refusal has to come before the page is offered anything to select.
    EXPECT_FALSE(saw_state(page.seen(), "catalog")) << ::testing::PrintToString(page.seen());
    EXPECT_EQ(tree_below(d.granted()), std::set<std::string>{});
    // The sender is told why.
    EXPECT_NE(send.wait(60s), -1) << send.err();
    EXPECT_NE(send.err().find("quarn_faulty: receiver answered frame 5: "), std::string::npos) << send.err();
    EXPECT_EQ(client.post("/api/disconnect", R"({"transferId":")" + id + R"("})").status, 200);
  }
}

TEST(JoinRefusalsE2e, AFolderLinkInTheDestinationEndsTheSessionAsABadManifest) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  SessionDaemon d;
  const std::string src = d.work() + "/src/d", elsewhere = d.work() + "/elsewhere";
  e2e::write_random_file(src + "/a.bin", 1000, 22);
  fs::create_directories(elsewhere);
  // The sender offers the folder `d`, so storing its `a.bin` would have to pass through this link
  // and end up in `elsewhere`.
  fs::create_directory_symlink(elsewhere, d.granted() + "/d");
  const std::string code = e2e::fresh_code();
  Peer sender;
  auto send = sender.run({"--yes", "send", "--signal", hub.url(), "--code", code, src});

  PageView page(d.state());
  auto client = d.daemon().client();
  auto joined = client.post("/api/join", join_body(code, d.granted(), hub.url()));
  ASSERT_EQ(joined.status, 200) << joined.body;
  const std::string id = member(joined.body, "transferId");
  auto catalog = page.wait_state(d.rt(), id, "catalog");
  ASSERT_TRUE(catalog) << ::testing::PrintToString(page.seen()) << send.err();
  ASSERT_EQ(catalog->files.size(), 1u);
  // Unlike a bad catalog, this offer is listed normally and the selection is accepted with 200.
  // The refusal arrives afterwards, as the session's error record.
  ASSERT_EQ(client.post("/api/download", R"({"transferId":")" + id + R"(","indices":[0]})").status, 200);
  auto failed = page.wait_state(d.rt(), id, "error");
  ASSERT_TRUE(failed) << ::testing::PrintToString(page.seen()) << send.err();
  EXPECT_EQ(failed->error_kind, "BadManifest") << failed->error;
  EXPECT_NE(failed->error.find("refusing to follow a symlink in the destination: d"), std::string::npos)
      << failed->error;
  EXPECT_FALSE(saw_state(page.seen(), "fileReady")) << ::testing::PrintToString(page.seen());
  // A write through the link would show up here and not in the granted folder's listing, which
  // stops at the link.
  EXPECT_EQ(tree_below(elsewhere), std::set<std::string>{});
  // The one remaining entry is the link made above.
  EXPECT_EQ(tree_below(d.granted()), std::set<std::string>{"d"});
  EXPECT_NE(send.wait(60s), -1) << send.err();
}

}  // namespace
}  // namespace quarn::webd
