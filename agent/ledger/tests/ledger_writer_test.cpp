/*
 * Checks how a finished transfer becomes a ledger row, how queued rows reach sealed segment files,
 * and which segments retention deletes. The first group calls transfer_row() directly with fixed
 * inputs. The LedgerTest group goes through record_transfer(), which queues a row and hands over a
 * flush that the fixture collects in launched, so nothing is written until a test runs it or calls
 * flush_ledger() itself. The retention group works on plain files in a temporary folder, where
 * only names and sizes count.
 */
#include "agent/ledger/ledger_writer.hpp"

#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "agent/ledger/tests/ledger_fixture.hpp"
#include "agent/report/progress.hpp"
#include "core/sealed.hpp"

namespace fs = std::filesystem;

namespace quarn {
namespace {

using test::LedgerTest;

// The byte counts become the links list in order, giving index 0 with 1000 bytes and index 1 with
// 2000; the texts expected below depend on these numbers.
LedgerRoute direct_route() {
  LedgerRoute r;
  r.label = "quic-direct";
  r.subflow_count = 2;
  r.subflow_bytes = {1000, 2000};
  return r;
}

// The defaults describe 1000 bytes in 2.5 seconds, which makes an achieved rate of 400.
TransferSummary summary(double seconds = 2.5, std::uint64_t bytes = 1000) {
  TransferSummary s;
  s.seconds = seconds;
  s.bytes = bytes;
  s.chunk_size = 4 * 1024 * 1024;
  s.streams = 8;
  return s;
}

// Time, network label and the missing hardware ceilings are fixed here, so a row depends only on
// the arguments a test passes.
TransferRow row_of(const ledger::StageCounters& st, const TransferSummary& s, const LedgerRoute& route = direct_route()) {
  return transfer_row(route, st, s, std::nullopt, 1'700'000'000, "0123456789abcdef");
}

// The row's JSON, and a check that the decoder reads it back unchanged.
std::string encoded(const TransferRow& row) {
  const Row r(row);
  const std::string text = encode_row(r);
  auto back = decode_ledger_rows("[" + text + "]");
  EXPECT_TRUE(back) << back.error().text();
  // gtest's ASSERT macros return without a value and so cannot be used in a function that returns
  // a string. The plain checks guard the dereference and front() instead.
  if (back) {
    EXPECT_EQ(back->size(), 1u);
    if (!back->empty()) {
      EXPECT_EQ(back->front(), r) << text;
    }
  }
  return text;
}

TEST(LedgerRowValuesTest, StageMembersAppearOnlyAboveEightMebibytesAndFiftyMilliseconds) {
  struct Case {
    const char* member;
    std::uint64_t ledger::StageCounters::*bytes;
    std::uint64_t ledger::StageCounters::*ns;
  };
  // Two stages have no byte counter of their own: the hash rate is taken over the bytes read, and
  // the verify rate over the bytes written.
  const Case cases[] = {
      {"read_bps", &ledger::StageCounters::read_bytes, &ledger::StageCounters::read_ns},
      {"hash_bps", &ledger::StageCounters::read_bytes, &ledger::StageCounters::hash_ns},
      {"codec_bps", &ledger::StageCounters::codec_bytes, &ledger::StageCounters::codec_ns},
      {"net_bps", &ledger::StageCounters::net_bytes, &ledger::StageCounters::net_ns},
      {"verify_bps", &ledger::StageCounters::write_bytes, &ledger::StageCounters::verify_ns},
      {"write_bps", &ledger::StageCounters::write_bytes, &ledger::StageCounters::write_ns},
  };
  ledger::StageCounters at_limit;
  // All six stages sit exactly on both limits at once. The shared byte counters are set twice to
  // the same value.
  for (const auto& c : cases) {
    at_limit.*c.bytes = 8'388'608;
    at_limit.*c.ns = 50'000'000;
  }
  const std::string none = encoded(row_of(at_limit, summary()));
  for (const auto& c : cases) EXPECT_EQ(none.find(c.member), std::string::npos) << c.member;

  for (const auto& c : cases) {
    // One stage at a time, with the other counters at zero: just over both limits it appears, and
    // with either the time or the bytes on its limit it is left out.
    for (auto [bytes, ns, shown] : {std::tuple{8'388'609ull, 50'000'001ull, true},
                                    std::tuple{8'388'609ull, 50'000'000ull, false},
                                    std::tuple{8'388'608ull, 50'000'001ull, false}}) {
      ledger::StageCounters st;
      st.*c.bytes = bytes;
      st.*c.ns = ns;
      const std::string text = encoded(row_of(st, summary()));
      EXPECT_EQ(text.find(std::string("\"") + c.member + "\"") != std::string::npos, shown)
          << c.member << " " << bytes << " " << ns << ": " << text;
    }
  }
  ledger::StageCounters st;
  st.read_bytes = 1'000'000'000;
  st.read_ns = 2'000'000'000;
  // 1,000,000,000 bytes in 2 seconds make 500,000,000 bytes per second.
  EXPECT_EQ(row_of(st, summary()).read_bps, 500'000'000.0);
}

TEST(LedgerRowValuesTest, LinksCarryARateOnlyWhenOneAboveZeroWasGiven) {
  auto s = summary();
  EXPECT_NE(encoded(row_of({}, s)).find(R"("links":[{"index":0,"bytes":1000},{"index":1,"bytes":2000}])"),
            std::string::npos);
  // A rate of 0.0 is treated like a missing one, so link 0 has no "bps" while link 1 shows 1.5.
  s.link_rates = {0.0, 1.5};
  EXPECT_NE(encoded(row_of({}, s)).find(R"("links":[{"index":0,"bytes":1000},{"index":1,"bytes":2000,"bps":1.5}])"),
            std::string::npos);
  s.link_rates = {7.0, 8.0, 9.0};  // more rates than subflows: the extra ones are not used
  EXPECT_EQ(row_of({}, s).links.size(), 2u);
  LedgerRoute no_subflows = direct_route();
  // Only the byte list is emptied and subflow_count stays 2, so it is the list that decides
  // whether "links" is written at all.
  no_subflows.subflow_bytes.clear();
  EXPECT_EQ(encoded(row_of({}, s, no_subflows)).find("links"), std::string::npos);
}

TEST(LedgerRowValuesTest, WallTimeAndAchievedRateFromTheSeconds) {
  struct Case {
    double seconds;
    std::uint64_t wall_ms;
    double achieved;
  };
  // 0.0015 s is 1.5 ms and is cut to 1, while the rate still uses the uncut seconds. Zero,
  // negative and NaN durations give 0 for both values rather than a division by them. 1e30 s
  // exceeds what 64 bits can hold in milliseconds, so wall_ms stops at the maximum.
  for (const auto& c : {Case{2.5, 2500, 400.0}, Case{0.0, 0, 0.0}, Case{-3.0, 0, 0.0}, Case{0.0015, 1, 1000 / 0.0015},
                        Case{std::numeric_limits<double>::quiet_NaN(), 0, 0.0},
                        Case{1e30, std::numeric_limits<std::uint64_t>::max(), 1000 / 1e30}}) {
    const auto row = row_of({}, summary(c.seconds, 1000));
    EXPECT_EQ(row.wall_ms, c.wall_ms) << c.seconds;
    EXPECT_EQ(row.achieved_bps, c.achieved) << c.seconds;
    // Called for its round-trip check alone: the extreme values must also survive encoding and
    // decoding.
    encoded(row);
  }
}

TEST(LedgerRowValuesTest, VerdictSlugsAndNoneLeftOut) {
  using B = ledger::Bottleneck;
  // Slugs are coarser than verdicts: the three kinds of sender CPU limit share one slug, so a
  // stored row does not tell them apart.
  const std::pair<B, const char*> cases[] = {
      {B::SenderCpuHash, "sender-cpu"},     {B::SenderCpuCompress, "sender-cpu"}, {B::SenderCpuHashCompress, "sender-cpu"},
      {B::SourceDisk, "source-disk"},       {B::Network, "network"},              {B::ReceiverCpu, "receiver-cpu"},
      {B::DestDisk, "dest-disk"},           {B::ReceiverSide, "receiver-side"},   {B::SenderOrNetwork, "sender-or-network"},
  };
  for (const auto& [verdict, slug] : cases) {
    auto s = summary();
    s.verdict = verdict;
    EXPECT_NE(encoded(row_of({}, s)).find(std::string(R"("bottleneck":")") + slug + "\""), std::string::npos) << slug;
  }
  auto s = summary();
  s.verdict = B::None;
  // Pins the number behind None, so a change to the enumeration that shifts it fails here.
  EXPECT_EQ(static_cast<int>(B::None), 10);
  EXPECT_EQ(encoded(row_of({}, s)).find("bottleneck"), std::string::npos);
}

TEST(LedgerRowValuesTest, SignedCountsSaturateAndTheRouteIsCopied) {
  auto s = summary();
  // The row stores signed 64-bit counts. A plain cast of this value would give -1, so it must be
  // clamped to the signed maximum; the streams value, 2^63, is the smallest one that needs
  // clamping.
  s.chunk_size = std::numeric_limits<std::uint64_t>::max();
  s.streams = (1ull << 63);
  LedgerRoute route = direct_route();
  route.label = "quic-direct-v6";
  route.receiving = true;
  route.relay_limited = true;
  const auto row = row_of({}, s, route);
  EXPECT_EQ(row.chunk_size, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(row.streams, std::numeric_limits<std::int64_t>::max());
  const std::string text = encoded(row);
  EXPECT_NE(text.find(R"("chunk_size":9223372036854775807,"streams":9223372036854775807)"), std::string::npos);
  EXPECT_NE(text.find(R"("role":"receiver","transport":"quic-direct-v6")"), std::string::npos);
  EXPECT_NE(text.find(R"("relay_limited":true,"multiconnect":false,"subflows":2)"), std::string::npos);
  // Exactly the signed maximum: it fits and passes through unchanged.
  s.chunk_size = (1ull << 63) - 1;
  EXPECT_EQ(row_of({}, s).chunk_size, std::numeric_limits<std::int64_t>::max());
}

TEST(LedgerRowValuesTest, InterfaceHintAppliesBySide) {
  struct Case {
    bool receiving, multiconnect, tls;
    std::uint32_t subflows;
    bool applies;
  };
  // In these cases multiconnect rules the hint out on either side. A sender without it gets the
  // hint even with TLS and 8 subflows, while a receiver gets it with 2 subflows but not with 3,
  // and not over TLS with 1.
  for (const auto& c : {Case{false, false, true, 8, true}, Case{false, true, false, 1, false},
                        Case{true, false, false, 2, true}, Case{true, false, false, 3, false},
                        Case{true, false, true, 1, false}, Case{true, true, false, 1, false}}) {
    LedgerRoute r;
    r.receiving = c.receiving;
    r.multiconnect = c.multiconnect;
    r.tls_over_tcp = c.tls;
    r.subflow_count = c.subflows;
    EXPECT_EQ(nic_hint_applies(r), c.applies) << c.receiving << c.multiconnect << c.tls << c.subflows;
  }
}

TEST_F(LedgerTest, RecordTransferQueuesTheRowWithCeilingsAndStartsOneFlush) {
  HwCeilings hw{1e9, 2e9, 3e9, 4e9, std::nullopt};
  // The ceilings are set apart from the transfer, and record_transfer() has to pick them up for
  // the row.
  set_hw_ceilings(hw);
  ProgressMeter meter;
  meter.read_bytes = 100'000'000;
  meter.read_ns = 1'000'000'000;
  record_transfer(direct_route(), meter, summary());
  // The flush was handed over but not run, which is why the row can still be taken from the queue
  // below.
  ASSERT_EQ(launched.size(), 1u);
  auto rows = pending_rows().take_all();
  ASSERT_EQ(rows.size(), 1u);
  const TransferRow* row = rows[0].transfer();
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->hw, hw);
  EXPECT_EQ(row->read_bps, 100'000'000.0);
  EXPECT_EQ(row->net.size(), 16u);
  EXPECT_GT(row->ts, 1'600'000'000u);
}

TEST_F(LedgerTest, RecordingSwitchedOffAddsNothingAndStartsNoFlush) {
  // This row is queued while recording is on, so the first check shows that switching off discards
  // waiting rows, and the second that later transfers add none.
  push_row(connect_row(1));
  set_ledger_enabled(false);
  EXPECT_EQ(pending_rows().size(), 0u);
  ProgressMeter meter;
  record_transfer(direct_route(), meter, summary());
  EXPECT_EQ(pending_rows().size(), 0u);
  EXPECT_TRUE(launched.empty());
}

TEST_F(LedgerTest, WithoutAnAccountRowsStayQueuedAndNoFileAppears) {
  ProgressMeter meter;
  for (int i = 0; i < 3; ++i) record_transfer(direct_route(), meter, summary());
  ASSERT_EQ(launched.size(), 3u);
  // Each flush runs without an account. It must leave the rows in the queue and must not even
  // create the folder.
  for (auto& f : launched) f();
  EXPECT_EQ(pending_rows().size(), 3u);
  EXPECT_FALSE(fs::exists(diag_dir()));
  // Signed in but without the profile key: still nothing on disk.
  set_active_account("alice");
  flush_ledger();
  EXPECT_EQ(pending_rows().size(), 3u);
  EXPECT_FALSE(fs::exists(diag_dir()));
}

TEST_F(LedgerTest, FailedWritePutsRowsBackInFrontAndTheNextFlushWritesAllInOrder) {
  sign_in();
  int attempts = 0;
  // Stands in for the real file writer and always fails, which sends the flush down its path for
  // returning rows. The counter shows that the write was tried once and not repeated.
  detail::set_segment_writer([&attempts](const fs::path&, std::string_view) -> Result<void> {
    ++attempts;
    return fail(ErrorKind::Other, "disk full");
  });
  push_row(connect_row(1));
  push_row(connect_row(2));
  flush_ledger();
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(pending_rows().size(), 2u);
  // The claimed name does not stay behind as an empty segment.
  EXPECT_TRUE(list_segments(diag_dir()).empty());

  push_row(connect_row(3));
  // A null writer brings back the real one, so the next flush does write a file.
  detail::set_segment_writer(nullptr);
  flush_ledger();
  EXPECT_EQ(pending_rows().size(), 0u);
  const auto segments = list_segments(diag_dir());
  ASSERT_EQ(segments.size(), 1u);
  auto content = read_sealed_file(segments[0].path);
  ASSERT_TRUE(content && *content);
  auto segment = decode_segment(**content);
  ASSERT_TRUE(segment) << segment.error().text();
  ASSERT_EQ(segment->rows.size(), 3u);
  // Rows 1 and 2 came back from the failed write and row 3 was pushed afterwards; the order 1, 2,
  // 3 shows that returned rows go in front.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(segment->rows[i], connect_row(i + 1));
}

TEST_F(LedgerTest, FailedWriteKeepsTheNewest2048Rows) {
  sign_in();
  // A row that arrives while the failing write is under way lands behind the returned ones.
  detail::set_segment_writer([](const fs::path&, std::string_view) -> Result<void> {
    push_row(connect_row(5000));
    return fail(ErrorKind::Other, "no");
  });
  // Fills the queue with rows 0 to MAX_PENDING_ROWS - 1. The flush takes them all, the writer adds
  // row 5000, and putting the others back makes one too many. Row 0 is dropped, so row 1 leads and
  // 5000 stays last.
  for (std::uint64_t i = 0; i < MAX_PENDING_ROWS; ++i) push_row(connect_row(i));
  flush_ledger();
  auto rows = pending_rows().take_all();
  ASSERT_EQ(rows.size(), MAX_PENDING_ROWS);
  EXPECT_EQ(rows.front(), connect_row(1));
  EXPECT_EQ(rows[MAX_PENDING_ROWS - 2], connect_row(MAX_PENDING_ROWS - 1));
  EXPECT_EQ(rows.back(), connect_row(5000));
}

TEST_F(LedgerTest, SameSecondFlushesTakeTheNextNumberAndEverySegmentIsSealed) {
  sign_in();
  test::FakeClock clock;
  // The clock stands still, so all three flushes ask for the same file name and have to be told
  // apart by a number.
  set_app_clock(&clock);
  const std::uint64_t s = clock.unix_seconds();
  for (std::uint64_t i = 0; i < 3; ++i) {
    push_row(connect_row(i));
    flush_ledger();
  }
  std::set<std::string> names;
  for (const auto& seg : list_segments(diag_dir())) {
    names.insert(seg.path.filename().string());
    EXPECT_EQ(seg.time, s);
    // The raw file begins with the seal's marker, while the JSON prefix checked below shows only
    // after read_sealed_file() has opened it.
    EXPECT_EQ(test::read_bytes(seg.path).substr(0, 4), "QRP1") << seg.path;
    auto content = read_sealed_file(seg.path);
    // The result wraps an optional, so both layers must hold something before the double
    // dereference.
    ASSERT_TRUE(content && *content);
    auto segment = decode_segment(**content);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->rows.size(), 1u);
    EXPECT_EQ((**content).substr(0, 15), R"({"v":1,"rows":[)");
  }
  const std::string base = "ledger-" + std::to_string(s);
  // The first file of a second has no number; the following ones take -1 and -2.
  EXPECT_EQ(names, (std::set<std::string>{base + ".qrp", base + "-1.qrp", base + "-2.qrp"}));
}

TEST(LedgerSegmentNameTest, ParsesTheSecondsBeforeAnyDash) {
  // The seconds end at the first dash, so "ledger--5.qrp" has none and is refused. Leading zeros
  // and one plus sign are accepted, a space is not, and the prefix is case-sensitive. The largest
  // unsigned 64-bit number parses, while one more is refused rather than wrapped.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"ledger-0012-7.qrp", 12},
      {"ledger-+5.qrp", 5},
      {"ledger-1.qrp", 1},
      {"ledger-1700000000-3.qrp", 1'700'000'000},
      {"ledger-18446744073709551615.qrp", std::numeric_limits<std::uint64_t>::max()},
      {"ledger-18446744073709551616.qrp", std::nullopt},
      {"ledger-abc.qrp", std::nullopt},
      {"ledger-.qrp", std::nullopt},
      {"ledger-+.qrp", std::nullopt},
      {"ledger--5.qrp", std::nullopt},
      {"ledger-12.json", std::nullopt},
      {"ledger-1 .qrp", std::nullopt},
      {"Ledger-12.qrp", std::nullopt},
      {"notes.txt", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(parse_segment_name(name), want) << name;
}

// Retention gets its folder and the current time as arguments, so these tests use a folder of
// their own and small made-up times instead of the signed-in diagnostics folder.
class LedgerRetentionTest : public LedgerTest {
 protected:
  void SetUp() override {
    // The base fixture's own preparation must still run, since this override replaces it.
    LedgerTest::SetUp();
    fs::create_directories(dir);
  }
  fs::path make(const std::string& name, std::uint64_t size) {
    const fs::path p = dir / name;
    // The file is created empty and then stretched, so sizes of several MiB need no content to be
    // built. Retention must therefore get by without opening the files.
    test::write_bytes(p, "");
    fs::resize_file(p, size);
    return p;
  }
  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  quarn::testing::TempDir tmp{"quarn-ledger-retention"};
  // Members are initialised in the order they are declared, so tmp has to stay above this one,
  // which reads its path.
  fs::path dir = fs::path(tmp.path()) / "diagnostics";
};

TEST_F(LedgerRetentionTest, NinetyDaysExactlyIsKeptOneSecondMoreIsNot) {
  const std::uint64_t now = 100'000'000;
  make("ledger-" + std::to_string(now - LEDGER_MAX_AGE_SECONDS) + ".qrp", 10);
  make("ledger-" + std::to_string(now - LEDGER_MAX_AGE_SECONDS - 1) + ".qrp", 10);
  // Its time lies 50 seconds after now. An unsigned subtraction would wrap to a huge age and get
  // the file deleted, so the age has to stop at 0.
  make("ledger-" + std::to_string(now + 50) + ".qrp", 10);  // from the future: age 0
  apply_ledger_retention(dir, now);
  EXPECT_EQ(left(), (std::set<std::string>{"ledger-" + std::to_string(now - LEDGER_MAX_AGE_SECONDS) + ".qrp",
                                           "ledger-" + std::to_string(now + 50) + ".qrp"}));
}

TEST_F(LedgerRetentionTest, EightMebibytesInAllIsKeptOneByteMoreDeletesTheOldest) {
  const std::uint64_t now = 1'000;
  // The sizes add up to 4 + 2 + 2 = 8 MiB, which is still allowed. One byte more removes
  // ledger-400-1, the oldest by name although it was not created first, and the remaining 6 MiB
  // and one byte fit.
  make("ledger-500.qrp", 4 * 1024 * 1024);
  make("ledger-400-1.qrp", 2 * 1024 * 1024);
  make("ledger-600.qrp", 2 * 1024 * 1024);
  apply_ledger_retention(dir, now);
  EXPECT_EQ(left().size(), 3u);
  fs::resize_file(dir / "ledger-600.qrp", 2 * 1024 * 1024 + 1);
  apply_ledger_retention(dir, now);
  EXPECT_EQ(left(), (std::set<std::string>{"ledger-500.qrp", "ledger-600.qrp"}));
}

TEST_F(LedgerRetentionTest, TheNewestGoesTooWhenItAloneIsOverTheLimit) {
  make("ledger-900.qrp", 100);
  // Deleting the older file is not enough, as this one exceeds the limit alone, so there is no
  // exception for the last segment.
  make("ledger-950.qrp", LEDGER_MAX_BYTES + 1);
  apply_ledger_retention(dir, 1'000);
  EXPECT_TRUE(left().empty());
}

TEST_F(LedgerRetentionTest, ForeignFilesAreNeverCountedOrDeleted) {
  const std::set<std::string> foreign = {"ledger-abc.qrp", "ledger-.qrp", "ledger-12.json", "notes.txt"};
  // Each of these files is over the limit by itself. If even one were counted, the small real
  // segment would be deleted to make room.
  for (const auto& name : foreign) make(name, LEDGER_MAX_BYTES + 1);
  make("ledger-12.qrp", 100);
  apply_ledger_retention(dir, 1'000);
  auto expected = foreign;
  expected.insert("ledger-12.qrp");
  EXPECT_EQ(left(), expected);
  EXPECT_EQ(list_segments(dir).size(), 1u);
  apply_ledger_retention(dir / "missing", 1'000);  // an absent folder is no fault
}

TEST_F(LedgerRetentionTest, ListingIsOrderedByNameTime) {
  // Created out of order and with sizes that match their times, so the checks show both the
  // sorting and that each size stays with its own file.
  make("ledger-300.qrp", 3);
  make("ledger-100.qrp", 1);
  make("ledger-200-4.qrp", 2);
  const auto segs = list_segments(dir);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_EQ(segs[0].time, 100u);
  EXPECT_EQ(segs[1].time, 200u);
  EXPECT_EQ(segs[1].size, 2u);
  EXPECT_EQ(segs[2].time, 300u);
}

}  // namespace
}  // namespace quarn
