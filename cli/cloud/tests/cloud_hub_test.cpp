// The cloud verbs against the hub program with PostgreSQL and a folder store, signed in with
// tokens the hub checks against a key set served here: the status lines and event, the listing,
// folders and deletion, and the hub's moves and copies with their refusals.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_fixture.hpp"
#include "cloud/store.hpp"
#include "core/json.hpp"
#include "tests/support/nghttpx.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {
namespace {

// Runs the cloud verbs in process against a hub started by each test and compares the exact text,
// event or error they give. A test calls start first, since the other helpers reach into the hub,
// then become, which writes a token into the shared state the commands run with. Files are seeded
// through put, straight to the hub, so a test of one verb does not depend on another verb having
// uploaded them. State on the hub builds up within a test, so the order of its steps matters.
class CloudHubTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip in the base set-up only returns from that function, so it has to be checked here
    // before a database is asked for.
    if (IsSkipped()) return;
    create_database("cloudcli");
  }

  // Starts the hub; `limits` is its QUARN_CLOUD_LIMITS.
  void start(const std::string& limits) {
    hub_.emplace(url(), std::map<std::string, std::string>{{"QUARN_CLOUD_LIMITS", limits}});
    // A fatal assertion leaves only this helper, not the calling test; the hub's own error output
    // is printed as the reason for the absent port.
    ASSERT_TRUE(hub_->port) << hub_->err;
  }

  // Makes `sub` on `plan` the signed-in account of the next commands.
  std::string become(const std::string& sub, const std::string& plan = "premium") {
    *state_.token = hub_->token(sub, plan);
    // The token is written through the pointer held in the state, so a later call replaces the
    // account for the commands and puts that follow.
    return *state_.token;
  }

  CloudRun cloud(std::vector<std::string> args, bool json = false) {
    // The switch goes in front of everything, so rows may begin with their own switches, such as
    // --http-mode, before the verb.
    args.insert(args.begin(), {"--signal", hub_->signal_url()});
    return run_cloud(std::move(args), json);
  }

  void put(const std::string& path, std::size_t bytes) {
    // Stored under the account signed in at that moment; the bytes count towards its storage and
    // its upload traffic.
    auto stored = hub_->put(*state_.token, path, std::string(bytes, 'q'));
    ASSERT_TRUE(stored) << path << ": " << stored.error().message;
  }

  json::Value event_of(const CloudRun& r) {
    auto v = json::parse(r.out);
    // A non-fatal check, because a fatal one cannot be used in a function that returns a value.
    EXPECT_TRUE(v) << r.out;
    return v ? *v : json::Value();
  }

  CloudCliState state_;
  // Optional because the hub starts in the test body, where each test picks its own plan limits.
  std::optional<CloudHub> hub_;
};

TEST_F(CloudHubTest, StatusShowsPlanQuotaTrafficLaneAndTheStoredSpeedTest) {
  start(R"({"premium":[0,0,0],"basic":[2097152,1048576,3145728]})");
  become("status-user");
  // Speed tests are remembered per storage address, so this has to match the one the command works
  // out for the hub.
  const std::string base = fmt::format("http://127.0.0.1:{}/storage", *hub_->port);

  auto first = cloud({"status"}, true);
  ASSERT_TRUE(first.ok()) << first.error();
  const json::Value event = event_of(first);
  // The month depends on the day of the run, so it is read from the event and put back into the
  // expected text; the other fields are compared literally.
  const std::string month = *event.as_object()->find("traffic")->as_object()->find("month")->as_string();
  EXPECT_EQ(first.out, fmt::format(R"({{"event":"status","httpMode":"http1","plan":"premium",)"
                                   R"("storage":{{"limit":0,"objects":0,"used":0}},)"
                                   R"("traffic":{{"egress":0,"egressLimit":0,"ingress":0,"ingressLimit":0,"month":"{}"}},)"
                                   R"("transport":"HTTP · HTTP/1.1 [http1]"}})"
                                   "\n",
                                   month));

  // Each row adds a file and reads the storage and upload figures back.
  struct Row {
    std::size_t add;
    std::string figure;
    int objects;
  };
  // Sizes add up over the rows: 512, then 512 + 1024 = 1536, then 1048576 in total. Figures use
  // decimal units, so 1536 prints as 1.5 KB and 1048576 as 1.0 MB.
  const std::vector<Row> rows = {{512, "512 B", 1}, {1024, "1.5 KB", 2}, {1048576 - 1536, "1.0 MB", 3}};
  for (const auto& row : rows) {
    put(fmt::format("f{}.bin", row.objects), row.add);
    auto human = cloud({"status"});
    ASSERT_TRUE(human.ok()) << human.error();
    // The same figure stands for storage and upload, as each stored byte was also sent once;
    // nothing is downloaded, so that side stays at 0 B.
    EXPECT_EQ(human.out, fmt::format("Plan:    premium\n"
                                     "Storage: {0} / unlimited  ({1} object(s))\n"
                                     "Traffic {2}: up {0} / unlimited \u00b7 down 0 B / unlimited\n"
                                     "Transport: HTTP \u00b7 HTTP/1.1 [http1] (not QUIC)\n"
                                     "HTTP mode: http1\n"
                                     "Speedtest: none stored (run `quarn cloud speedtest`)\n",
                                     row.figure, row.objects, month));
  }

  // A record of another hub is not this one's; this hub's is summarised, and never in the event.
  quarn::cloud::SpeedtestRecord record;
  record.mb = 16;
  record.parallel = 4;
  record.single_up_bps = 1048576;
  // 3145728 bytes a second, printed as 3.1 MB/s. No QUIC speed is set, which gives the "QUIC not
  // measured" ending.
  record.parallel_up_bps = 3 * 1048576;
  record.protocol = "HTTPS \u00b7 HTTP/1.1";
  ASSERT_TRUE(quarn::cloud::remember_speedtest("https://other.example/storage", record));
  EXPECT_NE(cloud({"status"}).out.find("Speedtest: none stored (run `quarn cloud speedtest`)\n"), std::string::npos);
  ASSERT_TRUE(quarn::cloud::remember_speedtest(base, record));
  // The short name h2 is reported as h2-adaptive, and over this plain HTTP address the protocol is
  // still HTTP/1.1.
  auto tuned = cloud({"--http-mode", "h2", "status"});
  ASSERT_TRUE(tuned.ok()) << tuned.error();
  EXPECT_TRUE(tuned.out.ends_with("Transport: HTTP \u00b7 HTTP/1.1 [h2-adaptive] (not QUIC)\n"
                                  "HTTP mode: h2-adaptive\n"
                                  "Speedtest: measured just now over HTTPS \u00b7 HTTP/1.1: 1\u00d7 1.0 MB/s, "
                                  "4\u00d7 3.1 MB/s, QUIC not measured\n"))
      << tuned.out;
  auto quiet = cloud({"status"}, true);
  // The first newline is also the last character, so the output is a single event line.
  EXPECT_EQ(quiet.out.find('\n'), quiet.out.size() - 1) << quiet.out;
  EXPECT_EQ(quiet.out.find("measured"), std::string::npos);

  // A plan with limits shows them as sizes.
  become("basic-user", "basic");
  auto limited = cloud({"status"});
  ASSERT_TRUE(limited.ok()) << limited.error();
  // The three limits are storage, upload and download in that order: 2097152 prints as 2.1 MB,
  // 1048576 as 1.0 MB and 3145728 as 3.1 MB.
  EXPECT_NE(limited.out.find("Storage: 0 B / 2.1 MB  (0 object(s))\n"), std::string::npos) << limited.out;
  EXPECT_NE(limited.out.find(": up 0 B / 1.0 MB \u00b7 down 0 B / 3.1 MB\n"), std::string::npos) << limited.out;
}

TEST_F(CloudHubTest, TheTransportLineNamesTheProtocolOfTheLane) {
  start(R"({"premium":[0,0,0]})");
  become("lane-user");
  quarn::testing::Nghttpx front(*hub_->port);
  if (!front.ok()) GTEST_SKIP() << front.error();
  http::StreamClientOptions roots;
  roots.extra_root_pems = {front.ca_pem()};
  set_cloud_lane_options(roots);
  // Sends storage requests through the TLS front while --signal still names the hub directly; the
  // front's certificate authority was added above so that its certificate is accepted.
  quarn::testing::ScopedEnv over("QUARN_CLOUD_URL", front.base_url() + "/storage");
  struct Row {
    std::string mode, transport;
  };
  // Only a forced mode adds its name in brackets. The http1 row stays on HTTP/1.1 although the
  // same front gives HTTP/2 to the other two.
  const std::vector<Row> rows = {{"auto", "HTTPS \u00b7 HTTP/2"},
                                 {"http1", "HTTPS \u00b7 HTTP/1.1 [http1]"},
                                 {"h2-adaptive", "HTTPS \u00b7 HTTP/2 [h2-adaptive]"}};
  for (const auto& row : rows) {
    auto human = cloud({"--http-mode", row.mode, "status"});
    ASSERT_TRUE(human.ok()) << row.mode << ": " << human.error();
    EXPECT_NE(human.out.find(fmt::format("Transport: {} (not QUIC)\nHTTP mode: {}\n", row.transport, row.mode)),
              std::string::npos)
        << human.out;
    auto event = event_of(cloud({"--http-mode", row.mode, "status"}, true));
    EXPECT_EQ(*event.as_object()->find("transport")->as_string(), row.transport);
    EXPECT_EQ(*event.as_object()->find("httpMode")->as_string(), row.mode);
  }
}

TEST_F(CloudHubTest, FoldersAreListedCreatedAndDeleted) {
  start(R"({"premium":[0,0,0]})");
  become("folder-user");
  EXPECT_EQ(cloud({"ls"}).out, "(empty)\n");
  // Events are one per entry, so an empty folder prints nothing at all instead of a placeholder.
  EXPECT_EQ(cloud({"ls"}, true).out, "");

  auto made = cloud({"mkdir", "docs"});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.out, "Created docs/\n");
  ASSERT_TRUE(cloud({"mkdir", "docs/sub/"}).ok());
  put("docs/a.txt", 5);
  put("docs/big.bin", 3 * 1048576);

  auto listed = cloud({"ls", "docs"});
  ASSERT_TRUE(listed.ok()) << listed.error();
  // The hub's order: folders, then files.
  EXPECT_EQ(listed.out, "         -  sub/\n"
                        "       5 B  a.txt\n"
                        "    3.1 MB  big.bin\n");
  auto root = cloud({"ls"}, true);
  ASSERT_TRUE(root.ok()) << root.error();
  // Only docs appears, not docs/sub, so a listing goes one level deep; a folder has a null time
  // and size 0.
  EXPECT_EQ(root.out, R"({"event":"entry","isDir":true,"modified":null,"name":"docs","path":"","size":0})"
                      "\n");
  auto files = cloud({"ls", "docs"}, true);
  // The modification time varies between runs, so the event is matched in two pieces around it.
  EXPECT_NE(files.out.find(R"({"event":"entry","isDir":false,"modified":)"), std::string::npos) << files.out;
  EXPECT_NE(files.out.find(R"(,"name":"a.txt","path":"docs","size":5})"), std::string::npos) << files.out;

  auto missing = cloud({"rm", "docs/nothing.txt"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "404: no such file");
  auto file = cloud({"rm", "docs/a.txt"});
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file.out, "Deleted docs/a.txt\n");
  // The folder still holds big.bin and sub here, so this also shows that --dir removes a folder
  // with its contents.
  auto folder = cloud({"rm", "--dir", "docs"}, true);
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder.out, R"({"dir":true,"event":"deleted","path":"docs"})"
                        "\n");
  EXPECT_EQ(cloud({"ls"}).out, "(empty)\n");
  // A space and a two-byte UTF-8 letter must survive the trip to the hub and back; the parent "a
  // b" is created along with the folder.
  const std::string spaced = "a b/\xc3\xbc";
  ASSERT_TRUE(cloud({"mkdir", spaced}).ok());
  EXPECT_EQ(cloud({"ls", "a b"}).out, "         -  \xc3\xbc/\n");
}

TEST_F(CloudHubTest, MovesAndCopiesReportWhatTheHubDid) {
  start(R"({"premium":[0,0,0],"basic":[100,0,0]})");
  become("mover");
  put("docs/a.txt", 10);
  auto moved = cloud({"mv", "docs/a.txt", "docs/b.txt"});
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved.out, "Moved docs/a.txt \u2192 docs/b.txt (10 B)\n");

  for (const char* name : {"one", "two", "three"}) put(fmt::format("src/{}.txt", name), 100);
  auto copied = cloud({"cp", "--dir", "src", "dst"});
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(copied.out, "Copied src \u2192 dst (3 file(s), 300 B)\n");
  auto copy_event = cloud({"cp", "--dir", "src", "dst2"}, true);
  EXPECT_EQ(copy_event.out, R"({"bytes":300,"count":3,"dir":true,"event":"copied","from":"src","to":"dst2"})"
                            "\n");
  // The earlier move took docs/a.txt away, so it is stored anew; docs/b.txt stays in place for the
  // conflict below.
  put("docs/a.txt", 7);
  auto move_event = cloud({"mv", "docs/a.txt", "docs/c.txt"}, true);
  EXPECT_EQ(move_event.out, R"({"bytes":7,"count":1,"dir":false,"event":"moved","from":"docs/a.txt","to":"docs/c.txt"})"
                            "\n");

  // An existing destination: the hub's refusal and the advice that fits the switch, which is
  // given whether or not --overwrite was; with it the hub replaces or merges.
  put("docs/a.txt", 3);
  struct Refused {
    std::vector<std::string> args;
    std::string error;
  };
  // Both targets exist from the steps above: docs/b.txt from the first move and dst from the first
  // copy.
  const std::vector<Refused> refused = {
      {{"mv", "docs/a.txt", "docs/b.txt"},
       "409: destination exists \u2014 re-run with --overwrite to replace the existing file"},
      {{"cp", "--dir", "src", "dst"},
       "409: destination exists \u2014 re-run with --overwrite to merge into the existing folder (same-named files "
       "are replaced)"},
  };
  for (const auto& row : refused) {
    auto r = cloud(row.args);
    ASSERT_FALSE(r.ok()) << row.args[0];
    EXPECT_EQ(r.error(), row.error);
    EXPECT_EQ(r.out, "");
  }
  auto replaced = cloud({"mv", "--overwrite", "docs/a.txt", "docs/b.txt"});
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  // The 3 bytes show that the refused move had left its source where it was.
  EXPECT_EQ(replaced.out, "Moved docs/a.txt \u2192 docs/b.txt (3 B)\n");
  auto merged = cloud({"cp", "--dir", "--overwrite", "src", "dst"});
  ASSERT_TRUE(merged.ok()) << merged.error();
  // Same-named files are replaced and counted, so the merge again reports all three.
  EXPECT_EQ(merged.out, "Copied src \u2192 dst (3 file(s), 300 B)\n");

  // A copy the plan has no room for is refused with the figures and no advice.
  become("small", "basic");
  put("note.txt", 60);
  // The copy would need 60 + 60 = 120 bytes against a limit of 100; the message gives the 60
  // already used, not the total asked for.
  auto full = cloud({"cp", "note.txt", "again.txt"}, true);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "storage quota exceeded (60 B of 100 B used)");
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(*error_event(full.result.error()).as_object()->find("kind")->as_string(), "PlanLimit");
}

}  // namespace
}  // namespace quarn::cli::testing
