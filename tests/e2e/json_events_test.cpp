// What a script reading `--json` sees of a transfer between two command-line processes through
// the real hub: one `file` event per delivered file on each side, however quickly each one went.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> file_event_names(const Proc& p) {
  std::vector<std::string> names;
  for (const auto& e : json_events(p.out()))
    if (e.value("event", std::string()) == "file") names.push_back(e.value("name", std::string()));
  return names;
}

TEST(JsonEvents, EachSideNamesEveryDeliveredFileOnce) {
  Hub hub;
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  quarn::testing::TempDir work("quarn-e2e-file-events");
  struct Case {
    std::string what;
    std::string path;                 // what is sent
    std::vector<std::string> names;   // the names the events carry, sorted
  };
  std::vector<Case> cases;
  {
    // Small files go by many to a progress tick.
    Case folder{"a folder of 120 small files", work.path() + "/src/many", {}};
    for (int i = 0; i < 120; ++i) {
      const std::string rel = fmt::format("many/{}/f{:03}.bin", i % 3 == 0 ? "sub" : "top", i);
      write_random_file(work.path() + "/src/" + rel, 100 + static_cast<std::uint64_t>(i) * 37, 500 + i);
      folder.names.push_back(rel);
    }
    std::sort(folder.names.begin(), folder.names.end());
    cases.push_back(std::move(folder));
    // One file is over before the first tick.
    write_random_file(work.path() + "/src/one.bin", 4000, 77);
    cases.push_back({"one small file", work.path() + "/src/one.bin", {"one.bin"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = work.path() + "/out-" + fs::path(c.path).filename().string();
    fs::create_directories(out);
    const std::string code = fresh_code();
    Peer sender, receiver;
    auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, c.path});
    auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
    ASSERT_EQ(recv.wait(), 0) << recv.err();
    ASSERT_EQ(send.wait(), 0) << send.err();
    for (const Proc* p : {&send, &recv}) {
      std::vector<std::string> names = file_event_names(*p);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, c.names) << p->out();
      // Every file event comes before the end of the run.
      const auto events = json_events(p->out());
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().value("event", std::string()), "done") << p->out();
    }
  }
}

}  // namespace
}  // namespace quarn::e2e
