/*
 * Checks the JSON form of ledger rows in both directions and the bounded queue that holds rows
 * before they are written. The decoding tests start from a valid row text and change one part of
 * it by string replacement, so a refusal can be traced to that part. The writing tests encode rows
 * and decode them again. The queue tests use a local PendingRows, except the last one, which works
 * on the process-wide queue behind push_row().
 */
#include "agent/ledger/ledger.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace quarn {
namespace {

// The three rungs cover a timed one, one with an error and an empty one. The array-form test
// spells out the same row by position and expects an equal result, so the two texts must change
// together.
const std::string CONNECT =
    R"({"kind":"connect","ts":1700000000,"role":"sender","transport":"quic-direct","relayed":false,"turn":false,)"
    R"("multiconnect":true,"subflows":4,"rungs":[{"rung":"ice","ms":120},{"rung":"https","ms":3,"err":"Timeout"},{}],)"
    R"("net":"0123456789abcdef"})";

// The fourteen required keys of a transfer row, without "kind".
const std::string TRANSFER_REQUIRED =
    R"("ts":1700000100,"role":"receiver","transport":"ws-relay","relayed":true,"turn":false,"relay_limited":true,)"
    R"("multiconnect":false,"subflows":1,"chunk_size":4194304,"streams":8,"wall_ms":5000,"bytes":10000000,)"
    R"("achieved_bps":2000000.5,"net":"fedcba9876543210")";

// The extra text is pasted right behind the last required member, so it must be empty or begin
// with a comma.
std::string transfer_with(std::string_view extra) {
  return "{\"kind\":\"transfer\"," + TRANSFER_REQUIRED + std::string(extra) + "}";
}

json::JsonResult<std::vector<Row>> decode(std::string_view rows) { return decode_ledger_rows(rows); }

TEST(LedgerDecodeTest, RowListMustBeAnArray) {
  auto empty = decode("[]");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(decode("{}"));
  EXPECT_FALSE(decode("null"));
  EXPECT_FALSE(decode("[1]"));
  EXPECT_FALSE(decode("[" + CONNECT));  // malformed text
}

TEST(LedgerDecodeTest, KindMayComeAnywhereButMustBeExact) {
  // With "kind" last, the decoder meets the other members before it knows which row type they
  // belong to; the result must equal that of the row with "kind" first.
  const std::string last = R"({"ts":1,"role":"r","transport":"t","relayed":false,"turn":true,"multiconnect":false,)"
                           R"("subflows":0,"net":"n","kind":"connect"})";
  const std::string first = R"({"kind":"connect","ts":1,"role":"r","transport":"t","relayed":false,"turn":true,)"
                            R"("multiconnect":false,"subflows":0,"net":"n"})";
  auto a = decode("[" + last + "]");
  auto b = decode("[" + first + "]");
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*a, *b);
  ASSERT_NE((*a)[0].connect(), nullptr);
  EXPECT_TRUE((*a)[0].connect()->turn);

  for (std::string_view bad_kind : {R"("Connect")", "0", "null"}) {
    std::string row = first;
    // The 9 characters replaced are the word and both its quotes, so a bad kind can also be a bare
    // number or null.
    row.replace(row.find(R"("connect")"), 9, bad_kind);
    EXPECT_FALSE(decode("[" + row + "]")) << row;
  }
  std::string no_kind = first;
  // Erasing from position 1 keeps the opening brace, so the text stays well-formed and only the
  // kind is gone.
  no_kind.erase(1, std::string_view(R"("kind":"connect",)").size());
  EXPECT_FALSE(decode("[" + no_kind + "]"));
  EXPECT_FALSE(decode(R"([{"kind":"connect","kind":"connect"}])"));
  EXPECT_FALSE(decode("[[]]"));
}

TEST(LedgerDecodeTest, AnyBadRowFailsTheWholeList) {
  std::string fractional_ts = transfer_with("");
  // A timestamp must be written as an integer: 1.0 is refused although its value is whole.
  fractional_ts.replace(fractional_ts.find("1700000100"), 10, "1.0");
  std::string no_net = transfer_with("");
  no_net.erase(no_net.find(R"(,"net")"), std::string_view(R"(,"net":"fedcba9876543210")").size());
  for (const auto& bad_row : {fractional_ts, no_net}) {
    // The first row is valid on its own, yet the result holds an error and not a shortened list.
    auto r = decode("[" + CONNECT + "," + bad_row + "]");
    EXPECT_FALSE(r) << bad_row;
  }
  EXPECT_FALSE(decode("[" + CONNECT + R"(,{"kind":"connect","ts":1,"ts":2}])"));
}

TEST(LedgerDecodeTest, FourteenRequiredKeysSuffice) {
  auto r = decode("[" + transfer_with("") + "]");
  ASSERT_TRUE(r) << r.error().text();
  const TransferRow* t = (*r)[0].transfer();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->bytes, 10000000u);
  EXPECT_TRUE(t->relay_limited);
  for (const auto* rate : {&t->read_bps, &t->hash_bps, &t->codec_bps, &t->net_bps, &t->verify_bps, &t->write_bps})
    EXPECT_FALSE(rate->has_value());
  EXPECT_FALSE(t->bottleneck);
  EXPECT_FALSE(t->hw);
  EXPECT_TRUE(t->links.empty());
}

TEST(LedgerDecodeTest, FieldTypeTable) {
  struct Case {
    std::string extra_or_replacement;
    bool ok;
  };
  // Null stands for an absent optional rate, bottleneck or hw, but not for an empty links list.
  // Links and hw may be objects or arrays. A link object may leave out its rate but not its bytes,
  // and hw passes with four values because its fifth is optional. Unknown keys are skipped,
  // whatever they hold.
  const Case cases[] = {
      {R"(,"read_bps":null,"bottleneck":null,"hw":null)", true},
      {R"(,"links":null)", false},
      {R"(,"links":[{"index":0,"bytes":5}])", true},
      {R"(,"links":[{"index":0}])", false},
      {R"(,"links":[[1,2,3.5]])", true},
      {R"(,"links":[[1]])", false},
      {R"(,"hw":[1,2,3,4])", true},
      {R"(,"hw":[1,2,3])", false},
      {R"(,"hw":{"disk_read_bps":1,"disk_write_bps":2,"hash_bps":3,"crypto_bps":4,"extra":true})", true},
      {R"(,"bottleneck":"network","unknown_key":[1,{"x":2}])", true},
      {R"(,"read_bps":"fast")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra_or_replacement);
    EXPECT_EQ(decode("[" + transfer_with(c.extra_or_replacement) + "]").has_value(), c.ok);
  }

  // If the searched text is not in the row, find() gives npos and replace() throws
  // std::out_of_range, so a mistyped key cannot quietly test the unchanged row.
  auto replaced = [](std::string_view key_value, std::string_view with) {
    std::string row = transfer_with("");
    row.replace(row.find(key_value), key_value.size(), with);
    return "[" + row + "]";
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit count can hold; the next line shows that
  // the largest value itself passes.
  EXPECT_FALSE(decode(replaced(R"("subflows":1)", R"("subflows":4294967296)")));
  EXPECT_TRUE(decode(replaced(R"("subflows":1)", R"("subflows":4294967295)")));
  EXPECT_FALSE(decode(replaced(R"("bytes":10000000)", R"("bytes":-1)")));
  EXPECT_FALSE(decode(replaced(R"("streams":8)", R"("streams":8.0)")));
  // This is 2^63, one past the largest signed 64-bit value. The field is signed, as is chunk_size,
  // which is why -1 is accepted there while "bytes" refuses it.
  EXPECT_FALSE(decode(replaced(R"("streams":8)", R"("streams":9223372036854775808)")));
  auto negative = decode(replaced(R"("chunk_size":4194304)", R"("chunk_size":-1)"));
  ASSERT_TRUE(negative) << negative.error().text();
  EXPECT_EQ((*negative)[0].transfer()->chunk_size, -1);
  auto whole = decode(replaced(R"("achieved_bps":2000000.5)", R"("achieved_bps":12)"));
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[0].transfer()->achieved_bps, 12.0);
  // The rate is a required member, so null is refused here although the optional rates accept it.
  EXPECT_FALSE(decode(replaced(R"("achieved_bps":2000000.5)", R"("achieved_bps":null)")));

  std::string connect_null_rungs = CONNECT;
  // The old list moves under the unknown key "x", which keeps the text well-formed, so the null
  // rungs value is the only thing wrong.
  connect_null_rungs.replace(connect_null_rungs.find(R"("rungs":[)"), 9, R"("rungs":null,"x":[)");
  EXPECT_FALSE(decode("[" + connect_null_rungs + "]"));
}

TEST(LedgerDecodeTest, EmptyRungReadsAsNothingToSay) {
  auto r = decode("[" + CONNECT + "]");
  ASSERT_TRUE(r) << r.error().text();
  const auto& rungs = (*r)[0].connect()->rungs;
  ASSERT_EQ(rungs.size(), 3u);
  EXPECT_EQ(rungs[1], (RungOutcome{"https", 3, "Timeout"}));
  EXPECT_EQ(rungs[2], RungOutcome{});
}

TEST(LedgerDecodeTest, ArrayFormNeedsEveryFieldUpToNet) {
  // Values are matched by position, with the kind first. The rungs mix object and array form on
  // purpose, and an empty array must read the same as an empty object.
  const std::string as_array = R"([["connect",1700000000,"sender","quic-direct",false,false,true,4,)"
                               R"([{"rung":"ice","ms":120},["https",3,"Timeout"],[]],"0123456789abcdef"]])";
  auto arr = decode(as_array);
  auto obj = decode("[" + CONNECT + "]");
  ASSERT_TRUE(arr) << arr.error().text();
  ASSERT_TRUE(obj);
  EXPECT_EQ(*arr, *obj);

  // Without its rungs value, the network label lands where the rungs belong.
  EXPECT_FALSE(decode(R"([["connect",1,"sender","t",false,false,true,4,"0123456789abcdef"]])"));
  // One value too many.
  EXPECT_FALSE(decode(R"([["connect",1,"sender","t",false,false,true,4,[],"n","extra"]])"));
}

TEST(LedgerWriteTest, RoundTripIsByteExact) {
  TransferRow t;
  t.ts = 1700000100;
  t.role = "sender";
  t.transport = "quic-direct-v6";
  t.multiconnect = true;
  t.subflows = 2;
  // A double cannot hold this value exactly, so a detour through floating point on the way out or
  // back would break the equality below.
  t.chunk_size = std::numeric_limits<std::int64_t>::max();
  t.streams = 16;
  t.wall_ms = 4321;
  t.bytes = 123456789;
  t.achieved_bps = 28571346.25;
  t.read_bps = 1.5e9;
  t.net_bps = 0.1;
  t.bottleneck = "network";
  t.links = {{0, 100, 2.5e7}, {1, 23, std::nullopt}};
  t.hw = HwCeilings{3e9, 2e9, 6e9, 4e9, std::nullopt};
  t.net = "0123456789abcdef";

  // The first rung has 0 ms, which is left out of the text, and the quote inside the network label
  // has to be escaped and restored.
  const std::vector<Row> rows = {Row(ConnectRow{1700000000, "receiver", "ws-relay", true, false, false, 1,
                                                {{"ice", 0, "Timeout"}, {}}, "net\"label"}),
                                 Row(t)};
  const std::string text = encode_segment(rows);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // rfind() with start position 0 can match only at the very beginning, so this is a prefix test
  // that also fixes the order of the members.
  EXPECT_EQ(text.rfind(R"({"v":1,"rows":[{"kind":"connect","ts":1700000000,"role":"receiver",)", 0), 0u);
  EXPECT_NE(text.find(R"("rungs":[{"rung":"ice","err":"Timeout"},{}])"), std::string::npos);
  EXPECT_NE(text.find(R"("links":[{"index":0,"bytes":100,"bps":2.5e+07},{"index":1,"bytes":23}])"),
            std::string::npos);

  auto segment = decode_segment(text);
  ASSERT_TRUE(segment) << segment.error().text();
  EXPECT_EQ(segment->v, 1u);
  EXPECT_EQ(segment->rows, rows);
  EXPECT_EQ(encode_segment(segment->rows), text);
}

// JSON has no notation for NaN or infinity, so null takes their place.
TEST(LedgerWriteTest, NonFiniteDoublesAreWrittenAsNull) {
  TransferRow t;
  t.achieved_bps = std::nan("");
  t.read_bps = std::numeric_limits<double>::infinity();
  const std::string text = encode_row(Row(t));
  EXPECT_NE(text.find(R"("achieved_bps":null,"read_bps":null)"), std::string::npos);
  // The required one cannot be read back; the optional one alone would read as absent.
  EXPECT_FALSE(decode("[" + text + "]"));
}

// Both limits are exclusive: exactly 8388608 bytes or exactly 50,000,000 ns gives no rate. One
// byte more over one second gives 8388609.0, so the result is in bytes per second.
TEST(LedgerWriteTest, StageRatesNeedMoreThan8MiBAndMoreThan50ms) {
  EXPECT_FALSE(stage_rate(8388608, 1'000'000'000));
  EXPECT_FALSE(stage_rate(100'000'000, 50'000'000));
  EXPECT_EQ(stage_rate(8388609, 1'000'000'000), 8388609.0);
  EXPECT_TRUE(stage_rate(8388609, 50'000'001));
}

TEST(LedgerSegmentTest, SegmentNeedsBothKeysAndSkipsOthers) {
  // Key order is free and a version other than 1 is accepted, but it must fit an unsigned 32-bit
  // integer and may appear only once.
  EXPECT_TRUE(decode_segment(R"({"x":{"y":[1]},"rows":[],"v":7})"));
  EXPECT_TRUE(decode_segment(R"([1,[]])"));
  EXPECT_FALSE(decode_segment(R"({"v":1})"));
  EXPECT_FALSE(decode_segment(R"({"rows":[]})"));
  EXPECT_FALSE(decode_segment(R"({"v":-1,"rows":[]})"));
  EXPECT_FALSE(decode_segment(R"({"v":4294967296,"rows":[]})"));
  EXPECT_FALSE(decode_segment(R"({"v":1,"rows":[],"v":1})"));
}

Row numbered(std::uint64_t ts) {
  ConnectRow r;
  r.ts = ts;
  return Row(std::move(r));
}

TEST(PendingRowsTest, FullQueueDropsItsOldest) {
  PendingRows queue;
  // One row more than fits: pushing the last one drops row 1, so the queue runs from 2 to
  // MAX_PENDING_ROWS + 1.
  for (std::uint64_t i = 1; i <= MAX_PENDING_ROWS + 1; ++i) queue.push(numbered(i));
  auto rows = queue.take_all();
  ASSERT_EQ(rows.size(), MAX_PENDING_ROWS);
  EXPECT_EQ(rows.front().connect()->ts, 2u);
  EXPECT_EQ(rows.back().connect()->ts, MAX_PENDING_ROWS + 1);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(PendingRowsTest, PutBackGoesInFrontAndKeepsTheNewest) {
  PendingRows queue;
  queue.push(numbered(3));
  std::vector<Row> failed;
  // The returned rows are numbered 0, 2, 3 and so on, and they fill the queue by themselves. With
  // the waiting row 3 behind them there is one too many, so row 0 goes and row 2 leads.
  for (std::uint64_t i = 1; i <= MAX_PENDING_ROWS; ++i) failed.push_back(numbered(i == 1 ? 0 : i));
  queue.put_back(std::move(failed));
  auto rows = queue.take_all();
  ASSERT_EQ(rows.size(), MAX_PENDING_ROWS);
  EXPECT_EQ(rows.front().connect()->ts, 2u);  // the oldest taken row went
  EXPECT_EQ(rows.back().connect()->ts, 3u);   // rows pushed since stay last
}

TEST(PendingRowsTest, SwitchingRecordingOffEmptiesTheQueue) {
  // This queue is shared by the whole process, so rows left by an earlier test would spoil the
  // count of 2.
  pending_rows().clear();
  push_row(numbered(1));
  push_row(Row(TransferRow{}));
  EXPECT_EQ(pending_rows().size(), 2u);
  EXPECT_TRUE(ledger_enabled());
  set_ledger_enabled(false);
  EXPECT_FALSE(ledger_enabled());
  EXPECT_EQ(pending_rows().size(), 0u);
  // The switch outlives the test, and push_row() in later tests of the same process depends on it
  // being on.
  set_ledger_enabled(true);
}

}  // namespace
}  // namespace quarn
