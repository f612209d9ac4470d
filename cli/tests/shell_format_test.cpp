// The texts of the progress line, the status lines and the shared command utilities.

#include <gtest/gtest.h>

#include <limits>

#include <string>

#include "cli/shell/brand_event.hpp"
#include "cli/shell/name_limit.hpp"
#include "cli/shell/output.hpp"
#include "cli/shell/progress_line.hpp"
#include "cli/shell/rate_texts.hpp"
#include "cli/shell/reporters.hpp"
#include "cli/shell/tag_args.hpp"
#include "core/json.hpp"
#include "core/tests/local_state_fixture.hpp"

namespace quarn::cli {
namespace {

using std::chrono::seconds;

// The progress line writes sizes and rates as the window does: decimal units, so 300 MiB is
// 314.6 MB and 1 GiB is 1.1 GB, never a binary value under an SI name.
TEST(ProgressText, SizesAndRatesInDecimalUnits) {
  // The rate comes first, then bytes done and bytes in total. The remaining time is (1,073,741,824
  // − 314,572,800) / 1,048,576 = 724 s, shown as 12:04, and the share done, 29.3 %, is shown as
  // 29%.
  EXPECT_EQ(human_progress_line("Receiving", 1'048'576, 314'572'800, 1'073'741'824, "", std::nullopt),
            "Receiving:  29% (314.6 MB / 1.1 GB) · 1.0 MB/s · ETA 12:04");
  // TB is the largest unit, so 10^15 bytes stay 1000.0 TB. A rate of 0 leaves the ETA part out
  // altogether.
  EXPECT_EQ(human_progress_line("Sending", 0, 1000, 1'000'000'000'000'000, "", std::nullopt),
            "Sending:   0% (1.0 KB / 1000.0 TB) · 0 B/s");
}

// Below one hour the text is minutes:seconds, from 3600 s on it is hours:minutes:seconds with the
// minutes padded to two digits.
TEST(ProgressText, RemainingTime) {
  EXPECT_EQ(format_eta(0), "0:00");
  EXPECT_EQ(format_eta(59 * 60 + 59), "59:59");
  // Fractions of a second are cut, not rounded: rounding 3599.9 up would jump to 1:00:00.
  EXPECT_EQ(format_eta(59 * 60 + 59.9), "59:59");
  EXPECT_EQ(format_eta(3600), "1:00:00");
  // 10,862 s is 3 h, 1 min and 2 s.
  EXPECT_EQ(format_eta(3 * 3600 + 62), "3:01:02");
  // A negative time is held at zero, whereas a time that is not finite has no value to show and
  // becomes a dash.
  EXPECT_EQ(format_eta(-5), "0:00");
  EXPECT_EQ(format_eta(std::numeric_limits<double>::infinity()), "—");
  EXPECT_EQ(format_eta(std::numeric_limits<double>::quiet_NaN()), "—");
}

TEST(ProgressText, WorkedExampleAndTheLabelAndVerdictParts) {
  // 1536 of 3,072,000 bytes is 0.05 %, hence 0%. The rest takes 3,070,464 / 2048 = 1499.25 s, cut
  // to 1499 s = 24:59.
  EXPECT_EQ(human_progress_line("Receiving", 2048, 1536, 3072000, "", std::nullopt),
            "Receiving:   0% (1.5 KB / 3.1 MB) · 2.0 KB/s · ETA 24:59");
  // No ETA until the rate is above 1 byte per second.
  EXPECT_EQ(human_progress_line("Sending", 1.0, 50, 100, "", std::nullopt), "Sending:  50% (50 B / 100 B) · 1 B/s");
  // A total of 0 must give 0% rather than a division by zero. The label comes before the verdict,
  // and an empty label or an absent verdict leaves no stray separator.
  EXPECT_EQ(human_progress_line("Sending", 0, 0, 0, "a.bin", Bottleneck::DestDisk),
            "Sending:   0% (0 B / 0 B) · 0 B/s · a.bin · dest-disk");
  // Negative counters read as 0.
  EXPECT_EQ(human_progress_line("Sending", 0, -4, -9, "", std::nullopt), "Sending:   0% (0 B / 0 B) · 0 B/s");

  // 32 characters is the longest label kept whole; the ellipsis appears only beyond that.
  const std::string exact(32, 'x');
  EXPECT_EQ(shorten_label(exact), exact);
  const std::string forty = "0123456789" + std::string(30, 'y');
  // The front is cut, so the end of a path, where the file name stands, survives. Of 40 characters
  // the first 8 go, and the ellipsis is added to the 32 kept.
  EXPECT_EQ(shorten_label(forty), "…" + forty.substr(8));
  // Characters, not bytes: 33 two-byte letters keep the last 32 of them.
  std::string wide;
  for (int i = 0; i < 33; ++i) wide += "\xc3\xa9";
  // One character too many means dropping one two-byte letter, so the expected text starts at byte
  // 2. Counting bytes would cut far more of the label.
  EXPECT_EQ(shorten_label(wide), "…" + wide.substr(2));
  // The peer's file name cannot reach the terminal raw.
  EXPECT_EQ(human_progress_line("Receiving", 0, 0, 0, "a\x1b[2Jb", std::nullopt),
            "Receiving:   0% (0 B / 0 B) · 0 B/s · a\\u{1b}[2Jb");
}

TEST(ProgressText, BottleneckLabels) {
  EXPECT_EQ(bottleneck_label(Bottleneck::SourceDisk), "source-disk");
  EXPECT_EQ(bottleneck_label(Bottleneck::SenderCpu), "sender-cpu");
  EXPECT_EQ(bottleneck_label(Bottleneck::Network), "network");
  EXPECT_EQ(bottleneck_label(Bottleneck::ReceiverCpu), "receiver-cpu");
  EXPECT_EQ(bottleneck_label(Bottleneck::DestDisk), "dest-disk");
  EXPECT_EQ(bottleneck_label(Bottleneck::ReceiverSide), "receiver-side");
  EXPECT_EQ(bottleneck_label(Bottleneck::SenderOrNetwork), "sender-or-network");
}

// Connected takes transport, relayed, reconnected, IPv6 and the security code, in that order;
// three adjacent flags are easy to swap, so the cases vary them separately.
TEST(ConnectionStatus, RouteTextsAndLines) {
  using conn_status::Connected;
  struct Case {
    RouteTransport t;
    bool relayed, ipv6;
    std::string route;
  };
  // With Auto the route is not named, so the relayed flag changes nothing. For the other
  // transports relaying changes the route's name and IPv6 adds a suffix.
  const Case cases[] = {
      {RouteTransport::Auto, false, false, "connected"},
      {RouteTransport::Auto, true, false, "connected"},
      {RouteTransport::Quic, false, true, "direct/ICE (QUIC) over IPv6"},
      {RouteTransport::Quic, true, false, "relay (QUIC)"},
      {RouteTransport::Https, false, false, "HTTPS (TCP)"},
      {RouteTransport::Https, true, true, "HTTPS relay (TCP) over IPv6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_status_text(Connected{c.t, c.relayed, false, c.ipv6, "ab-cd"}),
              "connected via " + c.route + "\nverification code (SAS): ab-cd  — compare it with the peer\n");
  }
  // A reconnect takes a single line that carries the new code, without the request to compare it.
  EXPECT_EQ(connection_status_text(Connected{RouteTransport::Quic, false, true, false, "x1"}),
            "reconnected via direct/ICE (QUIC) — resuming  (new SAS x1)\n");
  // Attempt 1 is the first connection; a later attempt number turns the text into a reconnect.
  EXPECT_EQ(connection_status_text(conn_status::Connecting{1}), "connecting…\n");
  EXPECT_EQ(connection_status_text(conn_status::Connecting{3}), "reconnecting (attempt 3)…\n");
  // Control characters in the reason are escaped, so its line feed cannot start a line of its own.
  // The delay of 0.2 s shows as 1s because the displayed wait never falls below one second.
  EXPECT_EQ(connection_status_text(conn_status::Lost{2, "reset\nby \x1b peer", 0.2}),
            "connection lost (attempt 2): reset\\u{a}by \\u{1b} peer\nretrying in 1s…\n");
  // Above one second the delay is cut to whole seconds: 7.9 becomes 7.
  EXPECT_EQ(connection_status_text(conn_status::Lost{4, "x", 7.9}), "connection lost (attempt 4): x\nretrying in 7s…\n");
  // Before any connection of the transfer existed none was lost.
  EXPECT_EQ(connection_status_text(conn_status::Lost{1, "timed out waiting for peer", 0.7, false}),
            "could not connect (attempt 1): timed out waiting for peer\nretrying in 1s…\n");
  // Nobody came into the room: the line names the code and the hub it waited at (made safe to print).
  conn_status::Lost nobody{1, "timed out waiting for peer", 3.2, false};
  // Setting the code and hub switches the message from the failure's reason to where the wait took
  // place; the attempt number and reason are then left out.
  nobody.waited_at.emplace("k7-\x1b[2J", "ws://127.0.0.1:9/ws");
  EXPECT_EQ(connection_status_text(nobody),
            "no peer joined code k7-\\u{1b}[2J on hub ws://127.0.0.1:9/ws yet\nretrying in 3s…\n");
  nobody.ever_connected = true;  // after a connection it is that connection's loss
  EXPECT_EQ(connection_status_text(nobody), "connection lost (attempt 1): timed out waiting for peer\nretrying in 3s…\n");
  // The event carries the transport's short name and the flags but not the security code.
  EXPECT_EQ(json::to_string(connected_event(Connected{RouteTransport::Https, true, true, false, "c"})),
            R"({"event":"connected","ipv6":false,"reconnected":true,"relayed":true,"transport":"https"})");
}

TEST(ConnectionStatus, ConnectedEmitsTheEventOnlyUnderJson) {
  for (bool json_mode : {false, true}) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The readable lines go to standard error in both modes, which keeps standard output purely
    // JSON for a program reading it.
    report_connection_status(Output(json_mode), conn_status::Connected{RouteTransport::Quic, false, false, true, "s"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "connected via direct/ICE (QUIC) over IPv6\nverification code (SAS): s  — compare it with the peer\n");
    EXPECT_EQ(out, json_mode ? "{\"event\":\"connected\",\"ipv6\":true,\"reconnected\":false,\"relayed\":false,"
                               "\"transport\":\"quic\"}\n"
                             : "");
  }
}

// ---- 12.116 utilities ----------------------------------------------------------------------------

class ClockTest : public ::testing::Test {
 protected:
  // The application clock is a global pointer to this fixture's member, so TearDown must reset it
  // before the fixture is destroyed; otherwise later code would read a dead object.
  void SetUp() override { set_app_clock(&clock_); }
  void TearDown() override { set_app_clock(nullptr); }
  quarn::test::FakeClock clock_;
};

TEST(Utilities, LimitTextChars) {
  // Absent and blank input both succeed with no value, so a caller cannot tell them apart; an
  // error is kept for text that is too long.
  EXPECT_EQ(limit_text_chars("name", std::nullopt, 10).value(), std::nullopt);
  EXPECT_EQ(limit_text_chars("name", "    ", 10).value(), std::nullopt);
  EXPECT_EQ(limit_text_chars("name", "  ab  ", 10).value(), "ab");
  std::string two_byte;
  for (int i = 0; i < 100; ++i) two_byte += "\xc3\xa9";
  // The limit counts characters: these 100 letters take 200 bytes and still pass.
  EXPECT_EQ(limit_text_chars("name", two_byte, 100).value(), two_byte);
  auto r = limit_text_chars("name", std::string(101, 'n'), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "name is 101 characters; the limit is 100");
}

TEST(Utilities, TagConnectOptionsDefaultsTheRoomWait) {
  TagConnArgs args;
  args.relay = true;
  args.force_turn = true;
  args.bandwidth = 12.5;
  args.cipher = Cipher::Chacha20;
  auto o = tag_connect_options("t#abc", args, "wss://hub/ws");
  EXPECT_EQ(o.code, "t#abc");
  // An unset wait becomes 600 s, and the value is written both to the outer options and to the
  // nested connection options, which must agree.
  EXPECT_EQ(o.wait, seconds(600));
  EXPECT_EQ(o.conn.wait, 600u);
  EXPECT_TRUE(o.conn.relay);
  EXPECT_TRUE(o.conn.force_turn);
  EXPECT_FALSE(o.conn.multiconnect);
  EXPECT_EQ(o.conn.bandwidth, 12.5);
  EXPECT_EQ(o.conn.cipher, Cipher::Chacha20);
  EXPECT_EQ(o.conn.signal, "wss://hub/ws");
  args.wait = 0;  // no limit
  // Zero is turned into a finite 31,536,000 s, or 365 days, not passed on as a wait of no length.
  EXPECT_EQ(tag_connect_options("c", args).wait, seconds(31'536'000));
  args.wait = 45;
  EXPECT_EQ(tag_connect_options("c", args).wait, seconds(45));
}

TEST_F(ClockTest, RateSuffix) {
  const auto start = clock_.mono;
  clock_.mono += std::chrono::milliseconds(40);
  EXPECT_EQ(rate_suffix(10 << 20, start), "");
  // An elapsed time of exactly 50 ms still gives no rate. Each instant is set from start, so the
  // earlier 40 ms does not add up.
  clock_.mono = start + std::chrono::milliseconds(50);
  EXPECT_EQ(rate_suffix(10 << 20, start), "");
  clock_.mono = start + seconds(2);
  EXPECT_EQ(rate_suffix(0, start), "");
  // 3,145,728 bytes over 2 s is 1,572,864 B/s, shown as 1.6 MB/s.
  EXPECT_EQ(rate_suffix(3 << 20, start), " · 1.6 MB/s");
  EXPECT_EQ(rate_suffix(1000, start), " · 500 B/s");
}

TEST_F(ClockTest, SpeedtestRecordSummary) {
  const std::uint64_t now = clock_.unix_seconds();
  // The gaps have fallbacks: a parallel count of 0 reads as 1×, a missing protocol as HTTPS, a
  // missing QUIC rate as not measured, and time 0 as "earlier" instead of an age.
  quarn::cloud::SpeedtestRecord r{.parallel = 0, .single_up_bps = 1048576, .parallel_up_bps = 3 << 20,
                                  .protocol = std::nullopt, .quic_up_bps = std::nullopt, .at = 0};
  EXPECT_EQ(speedtest_record_summary(r), "measured earlier over HTTPS: 1× 1.0 MB/s, 1× 3.1 MB/s, QUIC not measured");
  // Negative times also read as "earlier". The smallest 64-bit value is included because
  // subtracting it from the current time would overflow a signed integer.
  for (const std::int64_t before_1970 : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    r.at = before_1970;
    EXPECT_TRUE(speedtest_record_summary(r).starts_with("measured earlier over")) << before_1970;
  }
  r.protocol = "HTTP/2";
  r.parallel = 8;
  r.quic_up_bps = 2048;
  r.single_up_bps = -5;
  struct Case {
    std::int64_t ago;
    std::string when;
  };
  // Ages are cut to whole units: 86,399 s is one second short of a day and gives 23 h. A negative
  // age is a record stamped in the future, as after a clock change, and reads as "just now".
  const Case cases[] = {{59 * 60, "just now"}, {-600, "just now"}, {2 * 3600, "2 h ago"},
                        {86399, "23 h ago"},   {3 * 86400 + 7, "3 day(s) ago"}};
  for (const auto& c : cases) {
    // The current time is unsigned, so it is converted first to keep the subtraction signed.
    r.at = static_cast<std::int64_t>(now) - c.ago;
    EXPECT_EQ(speedtest_record_summary(r),
              "measured " + c.when + " over HTTP/2: 1× 0 B/s, 8× 3.1 MB/s, QUIC 2.0 KB/s");
  }
}

// Each key is present even without a value, so a reader can rely on a fixed shape. The name is the
// exception to null: unset, it is an empty string.
TEST(Utilities, BrandJsonWritesAbsentValuesAsNull) {
  EXPECT_EQ(json::to_string(brand_json(BrandSettings{})),
            R"({"allowed":false,"event":"brand","hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","updatedAt":null})");
  BrandSettings b{true, "Acme", true, "image/png", 2048, 1700000000};
  EXPECT_EQ(json::to_string(brand_json(b)),
            R"({"allowed":true,"event":"brand","hasLogo":true,"logoBytes":2048,"logoMime":"image/png","name":"Acme","updatedAt":1700000000})");
}

TEST(Utilities, TagNameArgument) {
  // A leading @ is dropped and capitals are folded before the name is returned.
  EXPECT_EQ(parse_tag_name_arg("@BoB_7").value(), "bob_7");
  auto r = parse_tag_name_arg("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  EXPECT_EQ(r.error().message, "'x' is not a valid @tag (too short) — 3-32 characters, a-z 0-9 _, starting with a letter");
  r = parse_tag_name_arg("a\nb");
  ASSERT_FALSE(r);
  // The rejected input is quoted back with its line feed escaped, which keeps the error on one
  // line.
  EXPECT_EQ(r.error().message, "'a\\u{a}b' is not a valid @tag (invalid character) — 3-32 characters, a-z 0-9 _, starting with a letter");
}

TEST_F(ClockTest, StorageProgressRedrawsOnPercentChangesAndAtTheEnd) {
  ::testing::internal::CaptureStderr();
  auto p = storage_progress_new("Uploading");
  // The clock then stands still at one second, so each rate below equals the byte count so far.
  clock_.mono += seconds(1);
  // Unlike the transfer line, this one keeps the ETA part and shows a dash when the rate is 0. The
  // trailing spaces cover what a longer earlier frame left behind.
  EXPECT_EQ(storage_progress_update(p, 0, 1000).value(), "\rUploading:   0% (0 B / 1.0 KB) · 0 B/s · ETA —     ");
  EXPECT_FALSE(storage_progress_update(p, 5, 1000));  // still 0 %
  EXPECT_EQ(storage_progress_update(p, 500, 1000).value(),
            "\rUploading:  50% (500 B / 1.0 KB) · 500 B/s · ETA 0:01     ");
  // 509 of 1000 is still 50 % once cut, the percentage already drawn, so nothing is returned.
  EXPECT_FALSE(storage_progress_update(p, 509, 1000));
  EXPECT_TRUE(storage_progress_update(p, 1000, 1000));
  EXPECT_TRUE(storage_progress_update(p, 1000, 1000));  // the end always draws
  EXPECT_TRUE(storage_progress_update(p, 0, 0));        // 0 of 0 is complete too
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The returned text is also written to standard error; a skipped update must leave no trace
  // there either.
  EXPECT_EQ(err.find("509 B"), std::string::npos);
  EXPECT_NE(err.find("\rUploading: 100% (1.0 KB / 1.0 KB) · 1.0 KB/s · ETA 0:00     "), std::string::npos);
}

}  // namespace
}  // namespace quarn::cli
