// The uploader page's engine when requests go wrong, in headless Chromium against the real hub:
// parts lost on the way and found again through the upload status, a completion whose answer was
// lost, package completion meeting open uploads, and a hub that says it is busy, both for real and
// through intercepted replies with the page's timers held.
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/portal_page_browser.hpp"

namespace quarn::hub::testing {
namespace {

using ::testing::HasSubstr;

class PortalPageEngine : public PortalPageBrowser {
 protected:
  struct Seen {
    std::map<std::string, std::string> out;
    std::map<std::string, int> routes;          // "METHOD /route" -> requests
    std::map<std::string, int> parts;           // part number -> requests
    std::map<std::string, int> statuses;        // "METHOD /route status" -> requests
  };

  // Sends `files` (paths under the scratch folder) through portal_page_intercept.js with `rules`.
  Seen send(const std::string& token, const std::vector<std::string>& files, const std::string& rules,
            bool fake_timers = false) {
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ",") + json::quote(scratch_path(f));
    Seen seen;
    seen.out = PageBrowser::run("portal_page_intercept.js",
                                config(page_url(token), ",\"files\":[" + list + "],\"rules\":[" + rules + "]" +
                                                            (fake_timers ? ",\"fakeTimers\":true" : "")));
    if (seen.out.contains("error")) return seen;
    for (const std::string& line : page_lines(seen.out["requests"])) {
      const std::string route = route_of(line, token);
      if (route.empty()) continue;
      std::string bare = route.substr(0, route.find('?'));
      if (bare.starts_with("POST /package/")) bare = "POST /package/" + bare.substr(bare.rfind('/') + 1);
      ++seen.routes[bare];
      ++seen.statuses[bare + " " + line.substr(line.rfind("status=") + 7)];
      if (bare == "PUT /upload/part") ++seen.parts[route.substr(route.rfind("&n=") + 3)];
    }
    return seen;
  }

  // The package's status and error, and whether `path` in it holds `bytes`.
  void expect_package(const std::string& token, const std::string& status, const std::string& path = {},
                      const std::string& bytes = {}) {
    const auto rows = package_row(token);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_THAT(rows[0], HasSubstr("|" + status + "|")) << rows[0];
    if (path.empty()) return;
    const std::string folder = rows[0].substr(rows[0].find('|') + 1, rows[0].find('|', rows[0].find('|') + 1) -
                                                                          rows[0].find('|') - 1);
    EXPECT_EQ(digest(stored_bytes(folder + "/" + path)), digest(bytes));
  }
};

std::string rule(const std::string& match, const std::string& glob, const std::string& stage, const std::string& action,
                 int times, int status = 0, const std::string& headers = "{}", const std::string& body = "{}") {
  return "{\"match\":" + json::quote(match) + ",\"glob\":" + json::quote(glob) + ",\"stage\":" + json::quote(stage) +
         ",\"action\":" + json::quote(action) + ",\"times\":" + std::to_string(times) +
         ",\"status\":" + std::to_string(status) + ",\"headers\":" + headers + ",\"body\":" + json::quote(body) + "}";
}

TEST_F(PortalPageEngine, TwoPartsLostOnTheWayAreFoundMissingByOneStatusAndSentAgain) {
  const std::string token = add_portal();
  make_file("big.bin", 16 * MIB, 'q');
  const auto seen = send(token, {"big.bin"}, rule(R"(/upload/part\?)", "*/upload/part*", "Request", "fail", 2));
  ASSERT_FALSE(seen.out.contains("error")) << seen.out.at("error");
  EXPECT_EQ(seen.out.at("doneH"), "Delivered to Invoices");
  EXPECT_EQ(seen.out.at("labels"), "Done");
  EXPECT_EQ(seen.routes.at("GET /upload/status"), 1);
  EXPECT_EQ(seen.routes.at("POST /upload/init"), 1);
  EXPECT_EQ(seen.routes.at("POST /upload/complete"), 1);
  // Each part reached the hub once: the two that failed on the way went twice from the browser.
  ASSERT_EQ(seen.parts.size(), 4u);
  int twice = 0;
  for (const auto& [n, count] : seen.parts) twice += count == 2;
  EXPECT_EQ(twice, 2);
  EXPECT_EQ(seen.statuses.at("PUT /upload/part 200"), 4);
  expect_package(token, "complete", "big.bin", pattern(16 * MIB, 'q'));
  expect_clean(seen.out);
}

TEST_F(PortalPageEngine, ACompletionWhoseAnswerWasLostEndsAsAlreadyUploadedWithoutSendingAgain) {
  const std::string token = add_portal();
  make_file("big.bin", 16 * MIB, 'r');
  const auto seen = send(token, {"big.bin"}, rule("/upload/complete$", "*/upload/complete", "Response", "fail", 1));
  ASSERT_FALSE(seen.out.contains("error")) << seen.out.at("error");
  EXPECT_EQ(seen.out.at("applied"), "Response POST upload/complete");
  EXPECT_EQ(seen.out.at("doneH"), "Delivered to Invoices");
  EXPECT_EQ(seen.out.at("labels"), "Done");
  // The second completion and the status find no upload; the new start hears the file is stored.
  EXPECT_EQ(seen.statuses.at("POST /upload/complete 404"), 1);
  EXPECT_EQ(seen.statuses.at("GET /upload/status 404"), 1);
  EXPECT_EQ(seen.statuses.at("POST /upload/init 200"), 1);
  EXPECT_EQ(seen.statuses.at("POST /upload/init 400"), 1);
  ASSERT_EQ(seen.parts.size(), 4u);
  for (const auto& [n, count] : seen.parts) EXPECT_EQ(count, 1) << n;
  expect_package(token, "complete", "big.bin", pattern(16 * MIB, 'r'));
  expect_clean(seen.out);
}

TEST_F(PortalPageEngine, PackageCompletionAsksAgainAfterFiveConflictsAndFailsOnTheSixth) {
  const std::string conflict = R"({"error":"an upload of the package is still open"})";
  struct Case {
    int conflicts;
    std::string done_h;
    std::string prog_err;
    std::string status;
  };
  const std::vector<Case> cases = {
      {5, "Delivered to Invoices", "", "complete"},
      {6, "", "Something went wrong (an upload of the package is still open).", "abandoned"},
  };
  make_file("a.bin", 1024, 'c');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conflicts);
    const std::string token = add_portal();
    const auto seen = send(token, {"a.bin"},
                           rule("/package/[0-9a-f]+/complete$", "*/complete", "Request", "fulfill", c.conflicts, 409,
                                "{}", conflict),
                           true);
    ASSERT_FALSE(seen.out.contains("error")) << seen.out.at("error");
    EXPECT_EQ(seen.out.at("doneH"), c.done_h);
    EXPECT_EQ(seen.out.at("progErr"), c.prog_err);
    EXPECT_EQ(seen.out.at("delays"), "1500,1500,1500,1500,1500");
    EXPECT_EQ(seen.routes.at("POST /package/complete"), 6);
    EXPECT_EQ(seen.routes.contains("POST /package/abort"), c.conflicts == 6);
    expect_package(token, c.status);
    expect_clean(seen.out);
  }
}

TEST_F(PortalPageEngine, ABusyHubIsWaitedOutForTwoMinutesAndThenGivenUp) {
  const std::string token = add_portal();
  make_file("a.bin", 1024, 'b');
  const auto seen = send(token, {"a.bin"},
                         rule("/package$", "*/package", "Request", "fulfill", 100, 503,
                              R"({"x-quarn-busy":"1","retry-after":"5"})", R"({"error":"server is busy"})"),
                         true);
  ASSERT_FALSE(seen.out.contains("error")) << seen.out.at("error");
  EXPECT_EQ(seen.out.at("delays"), "5000,5000,5000,8000,16000,30000,30000");
  EXPECT_EQ(seen.out.at("formErr"), "The server is busy — gave up after 2 minutes. Try again later.");
  EXPECT_EQ(seen.out.at("view"), "form");
  EXPECT_EQ(seen.routes.at("POST /package"), 8);
  EXPECT_TRUE(package_row(token).empty());
  expect_clean(seen.out);
}

TEST_F(PortalPageEngine, AReplysErrorTextIsShownAsTextWhereverItFails) {
  const std::string markup = "<img src=x onerror=alert(1)>\"><svg onload=alert(2)>";
  const std::string body = R"({"error":)" + json::quote(markup) + "}";
  struct Case {
    std::string name;
    std::string rule;
    std::string form_err;
    std::string prog_err;
  };
  const std::vector<Case> cases = {
      {"package creation", rule("/package$", "*/package", "Request", "fulfill", 1, 400, "{}", body),
       "Something went wrong (" + markup + ").", ""},
      {"small file", rule(R"(/file\?)", "*/file?*", "Request", "fulfill", 1, 400, "{}", body), "",
       "Something went wrong (" + markup + ")."},
  };
  make_file("a.bin", 1024, 'e');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = add_portal();
    const auto seen = send(token, {"a.bin"}, c.rule);
    ASSERT_FALSE(seen.out.contains("error")) << seen.out.at("error");
    EXPECT_EQ(seen.out.at("formErr"), c.form_err);
    EXPECT_EQ(seen.out.at("progErr"), c.prog_err);
    EXPECT_EQ(seen.out.at("elements"), "0");
    expect_clean(seen.out);
  }
}

TEST_F(PortalPageEngine, PartsMeetingTheHubsRealBusyRepliesStillComplete) {
  serve({{"QUARN_CLOUD_INFLIGHT_PARTS_PORTAL", "1"}});
  const std::string token = add_portal();
  make_file("big.bin", 40 * MIB, 'z');
  const auto seen = send(token, {"big.bin"}, "");
  ASSERT_FALSE(seen.out.contains("error")) << seen.out.at("error");
  EXPECT_EQ(seen.out.at("doneH"), "Delivered to Invoices");
  EXPECT_EQ(seen.statuses.at("PUT /upload/part 200"), 5);
  EXPECT_GE(seen.statuses.at("PUT /upload/part 429"), 1);
  expect_package(token, "complete", "big.bin", pattern(40 * MIB, 'z'));
  expect_clean(seen.out);
}

TEST_F(PortalPageEngine, StatisticsRedrawEveryHalfSecondWithSizesSpeedsAndTimeLeft) {
  const std::string token = add_portal();
  make_file("small.bin", 1023, 's');
  make_file("kilo.bin", 1024, 'k');
  make_file("mid.bin", 1572864, 'm');
  make_file("one.bin", 1048576, 'o');
  make_file("big16.bin", 16 * MIB, 'g');
  make_file("huge.bin", 0);
  std::filesystem::resize_file(scratch_path("huge.bin"), std::uint64_t(1) << 30);
  // The large file's start is held, so the clock alone decides the speed of what went before it.
  const std::string start = R"([{"match":"/upload/init$","glob":"*/upload/init","stage":"Request"}])";
  const std::string answer = R"([{"match":"/file\\?","glob":"*/file?*","stage":"Response"}])";
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::string hold;
    int ms;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"hours", {"small.bin", "kilo.bin", "mid.bin", "huge.bin"}, start, 5720,
       "sizes=1.0 KB|1.0 KB|1.6 MB|1.1 GB\nevery=500\nstats=3 of 4 · 1.6 MB / 1.1 GB · 275.3 KB/s · 1 h 5 min left\n"
       "bar=0\nwidth=0%\nrows=Done|Done|Done|Uploading\n"},
      {"minutes", {"one.bin", "big16.bin"}, start, 7500,
       "sizes=1.0 MB|16.8 MB\nevery=500\nstats=1 of 2 · 1.0 MB / 17.8 MB · 139.8 KB/s · 2 min left\nbar=6\nwidth=6%\n"
       "rows=Done|Uploading\n"},
      {"seconds", {"one.bin", "big16.bin"}, start, 3690,
       "sizes=1.0 MB|16.8 MB\nevery=500\nstats=1 of 2 · 1.0 MB / 17.8 MB · 284.2 KB/s · 59 s left\nbar=6\nwidth=6%\n"
       "rows=Done|Uploading\n"},
      // Every byte went, the answer has not come: the bar is full and the row stays below 100.
      {"answer held", {"mid.bin"}, answer, 1000,
       "sizes=1.6 MB\nevery=500\nstats=0 of 1 · 1.6 MB / 1.6 MB · 1.6 MB/s\nbar=100\nwidth=100%\nrows=Uploading 99%\n"},
  };
  std::string list;
  for (const Case& c : cases) {
    std::string files;
    for (const auto& f : c.files) files += (files.empty() ? "" : ",") + json::quote(scratch_path(f));
    list += std::string(list.empty() ? "" : ",") + "{\"name\":" + json::quote(c.name) + ",\"files\":[" + files +
            "],\"hold\":" + c.hold + ",\"ms\":" + std::to_string(c.ms) + "}";
  }
  auto out = PageBrowser::run("portal_page_stats.js", config(page_url(token), ",\"cases\":[" + list + "]"));
  ASSERT_FALSE(out.contains("error")) << out["error"];
  for (const Case& c : cases) EXPECT_EQ(out[c.name], c.seen) << c.name;
  expect_clean(out);
}

TEST_F(PortalPageEngine, AHubRestartedMidUploadHasTheFileResumedAndThePackageCompletes) {
  const std::string token = add_portal();
  make_file("big.bin", 40 * MIB, 'h');
  auto running = start_script("portal_page_restart.js",
                              config(page_url(token), ",\"files\":[" + json::quote(scratch_path("big.bin")) + "]"));
  if (reached("restart", running)) {
    // Same port, database and folder; the new hub takes the open upload over from its record.
    const std::uint16_t same = port;
    stop_hub();
    serve({}, "127.0.0.1:" + std::to_string(same));
  }
  go("restart");
  auto out = running.get();
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_EQ(out["progErr"], "");
  EXPECT_EQ(out["doneH"], "Delivered to Invoices");
  EXPECT_EQ(out["labels"], "Done");
  std::map<std::string, int> statuses;
  for (const std::string& line : page_lines(out["requests"])) {
    const std::string route = route_of(line, token);
    if (route.empty()) continue;
    ++statuses[route.substr(0, route.find('?')) + " " + line.substr(line.rfind("status=") + 7)];
  }
  EXPECT_EQ(statuses["POST /upload/init 200"], 1);
  EXPECT_EQ(statuses["GET /upload/status 404"], 0);
  EXPECT_EQ(statuses["PUT /upload/part 404"], 0);
  EXPECT_EQ(statuses["POST /upload/complete 200"], 1);
  expect_package(token, "complete", "big.bin", pattern(40 * MIB, 'h'));
  expect_clean(out);
}

}  // namespace
}  // namespace quarn::hub::testing
