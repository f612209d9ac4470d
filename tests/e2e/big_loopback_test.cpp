// Big same-host transfers between two command-line processes through the real hub over loopback:
// one file of 1 GiB, and a folder of 2,000 small files with nested empty folders. Each arrives
// byte for byte over direct QUIC, and the hub's session history (PostgreSQL) labels both peers'
// route as direct QUIC.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/history.hpp"
#include "tests/support/postgres.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;

struct BigPayload {
  const char* name;
  // Builds the payload under `root` and gives the path to send; what arrives is `out`/its name.
  std::function<std::string(const std::string& root)> build;
  std::uint64_t bytes;
};

void PrintTo(const BigPayload& p, std::ostream* os) { *os << p.name; }

std::string one_gib_file(const std::string& root) {
  write_random_file(root + "/one.bin", std::uint64_t{1} << 30, 11);
  return root + "/one.bin";
}

constexpr int SMALL_FILES = 2000;

// 2,000 files of 0 to 4,096 bytes spread over folders three deep, with empty folders at every
// depth, some of them inside folders that also hold files.
std::string small_file_tree(const std::string& root) {
  const std::string tree = root + "/tree";
  for (int i = 0; i < SMALL_FILES; ++i) {
    const auto size = static_cast<std::uint64_t>((i * 2654435761u) % 4097u);
    write_random_file(fmt::format("{}/d{:02}/s{}/f{:04}.dat", tree, i % 20, i % 3, i), size,
                      static_cast<std::uint64_t>(i) + 100);
  }
  for (const char* empty : {"empty", "empty/a/b/c", "d07/hollow", "d11/s2/deeper/still", "z-last/"})
    fs::create_directories(tree + "/" + empty);
  return tree;
}

std::uint64_t small_tree_bytes() {
  std::uint64_t total = 0;
  for (int i = 0; i < SMALL_FILES; ++i) total += (i * 2654435761u) % 4097u;
  return total;
}

const BigPayload PAYLOADS[] = {
    {"OneGibFile", one_gib_file, std::uint64_t{1} << 30},
    {"TwoThousandSmallFilesWithEmptyFolders", small_file_tree, small_tree_bytes()},
};

bool direct_quic_label(const std::string& label) { return label == "quic-direct" || label == "quic-direct-v6"; }

// Both roles have a row that carries a route label the client reported (an intent ends "-intent").
bool both_routes_reported(const std::vector<HistoryRow>& rows) {
  for (const std::string role : {"sender", "receiver"}) {
    const auto labels = transports_of(rows, role);
    if (std::none_of(labels.begin(), labels.end(), [](const std::string& l) { return !l.ends_with("-intent"); }))
      return false;
  }
  return true;
}

class BigLoopback : public ::testing::TestWithParam<BigPayload> {};

TEST_P(BigLoopback, ArrivesByteForByteOverDirectQuicAndTheHistoryLabelsTheRoute) {
  const BigPayload& payload = GetParam();
  quarn::testing::PostgresCluster pg;
  if (!pg.ok()) GTEST_SKIP() << pg.error();
  Hub hub({}, {{"QUARN_PG", pg.url()}});
  ASSERT_TRUE(hub.ok()) << hub.proc().err();

  quarn::testing::TempDir work("quarn-e2e-big");
  const std::string sent = payload.build(work.path() + "/src");
  const std::string out = work.path() + "/out";
  fs::create_directories(out);

  const std::string code = fresh_code();
  ASSERT_FALSE(code.empty());
  Peer sender, receiver;
  auto send = sender.run({"--json", "--yes", "send", "--signal", hub.url(), "--code", code, sent});
  auto recv = receiver.run({"--json", "--yes", "recv", "--signal", hub.url(), "--out", out, "--code", code});
  ASSERT_EQ(recv.wait(600s), 0) << recv.err();
  ASSERT_EQ(send.wait(60s), 0) << send.err();

  // A single file arrives as out/one.bin: compare the folders that hold it.
  if (fs::is_directory(sent)) {
    EXPECT_EQ(compare_trees(sent, out + "/" + fs::path(sent).filename().string()), "");
  } else {
    EXPECT_EQ(compare_trees(fs::path(sent).parent_path().string(), out), "");
  }
  for (const auto* p : {&send, &recv}) {
    const auto events = json_events(p->out());
    const auto connected = first_event(events, "connected");
    ASSERT_TRUE(connected.is_object()) << p->out();
    EXPECT_EQ(connected["transport"], "quic");
    EXPECT_EQ(connected["relayed"], false);
    const auto done = first_event(events, "done");
    ASSERT_TRUE(done.is_object()) << p->out();
    EXPECT_EQ(done.value("bytes", std::uint64_t{0}), payload.bytes) << done.dump();
  }
  EXPECT_EQ(sas_code(send.err()), sas_code(recv.err()));

  // The usage reporter's session closes after the transfer's final report; its row follows in a
  // task of the hub's own.
  const HistoryWait history = wait_for_history(pg, both_routes_reported, 60s);
  ASSERT_TRUE(history.ready) << describe(history.rows) << history.last_error << "\n" << hub.proc().err();
  // Each side's label names the family its `connected` event reported.
  for (const auto& [role, proc] : {std::pair{std::string("sender"), &send}, std::pair{std::string("receiver"), &recv}}) {
    const bool ipv6 = first_event(json_events(proc->out()), "connected").value("ipv6", false);
    for (const auto& label : transports_of(history.rows, role)) {
      if (label.ends_with("-intent")) continue;
      EXPECT_TRUE(direct_quic_label(label)) << role << ": " << describe(history.rows);
      EXPECT_EQ(label, ipv6 ? "quic-direct-v6" : "quic-direct") << role << ": " << describe(history.rows);
    }
  }
  // The reported rows account for every byte of the payload on each side.
  for (const std::string role : {"sender", "receiver"}) {
    std::uint64_t bytes = 0;
    for (const auto& r : history.rows)
      if (r.role == role) bytes += r.bytes;
    EXPECT_GE(bytes, payload.bytes) << role << ": " << describe(history.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(SameHost, BigLoopback, ::testing::ValuesIn(PAYLOADS),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::e2e
