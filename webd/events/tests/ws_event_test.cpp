// The events' JSON text: members in their order, each conditional member present exactly when it
// carries something, and the numbers' spellings.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "webd/events/ws_event.hpp"

namespace quarn::webd {
namespace {

// Also the base from which the single-member cases build their expected text. The counts are
// spelled 0 and the rate 0.0 because they go through different writer calls.
constexpr std::string_view EMPTY_PROGRESS =
    R"({"kind":"Progress","transferId":"","role":"","state":"","fileName":"","totalBytes":0,"transferBytes":0,)"
    R"("totalChunks":0,"doneChunks":0,"bytesPerSec":0.0,"relayLimited":false})";

// The whole string is compared, so a conditional member written at its default value fails here
// too.
TEST(WsEvent, AnEmptyProgressHoldsTheNineAlwaysMembersAndRelayLimited) {
  EXPECT_EQ(encode_ws_event(ProgressEvent{}), EMPTY_PROGRESS);
}

// Each case sets one field on a fresh record and compares the whole text, which shows where the
// member stands and that it brings no other along.
TEST(WsEvent, EachConditionalMemberIsWrittenInItsPlaceOnlyWhenItCarriesSomething) {
  struct Case {
    const char* name;
    std::function<void(ProgressEvent&)> set;
    std::string member;  // as written after bytesPerSec's 0.0 (relayLimited false follows in its place)
  };
  // Rows from elapsedMs to ipv6 are written before relayLimited, those from reconnecting on after
  // it. A new row belongs on the matching side of reconnecting.
  const Case cases[] = {
      {"elapsedMs", [](ProgressEvent& e) { e.elapsed_ms = 7; }, R"("elapsedMs":7)"},
      {"sas", [](ProgressEvent& e) { e.sas = "48151623"; }, R"("sas":"48151623")"},
      {"confirmId", [](ProgressEvent& e) { e.confirm_id = "ab"; }, R"("confirmId":"ab")"},
      {"path", [](ProgressEvent& e) { e.path = "ice"; }, R"("path":"ice")"},
      {"ipv6", [](ProgressEvent& e) { e.ipv6 = true; }, R"("ipv6":true)"},
      {"reconnecting", [](ProgressEvent& e) { e.reconnecting = true; }, R"("reconnecting":true)"},
      {"reason", [](ProgressEvent& e) { e.reason = "lost"; }, R"("reason":"lost")"},
      {"bottleneck", [](ProgressEvent& e) { e.bottleneck = ledger::Bottleneck::DestDisk; }, R"("bottleneck":"dest-disk")"},
      {"error", [](ProgressEvent& e) { e.error = "boom"; }, R"("error":"boom")"},
      {"errorCode", [](ProgressEvent& e) { e.error_code = "upgradeRequired"; }, R"("errorCode":"upgradeRequired")"},
      {"errorKind", [](ProgressEvent& e) { e.error_kind = "BadCatalog"; }, R"("errorKind":"BadCatalog")"},
      {"files", [](ProgressEvent& e) { e.files.push_back({.index = 1, .name = "a", .size = 2}); },
       R"("files":[{"index":1,"name":"a","size":2}])"},
      {"links", [](ProgressEvent& e) { e.links.push_back({"eth0", 1.5}); }, R"("links":[{"name":"eth0","bytesPerSec":1.5}])"},
      {"receivers", [](ProgressEvent& e) { e.receivers.push_back({"r1", "1234", true, 0.5, 2.0}); },
       R"("receivers":[{"tag":"r1","sas":"1234","relayed":true,"frac":0.5,"bytesPerSec":2.0}])"},
      {"notices", [](ProgressEvent& e) { e.notices = {"one", "two"}; }, R"("notices":["one","two"])"},
      {"lan", [](ProgressEvent& e) { e.lan = true; }, R"("lan":true)"},
      {"peerCanSpeedtest", [](ProgressEvent& e) { e.peer_can_speedtest = true; }, R"("peerCanSpeedtest":true)"},
      {"peerTag", [](ProgressEvent& e) { e.peer_tag = "@ann"; }, R"("peerTag":"@ann")"},
      {"firstTime", [](ProgressEvent& e) { e.first_time = true; }, R"("firstTime":true)"},
      {"keyChanged", [](ProgressEvent& e) { e.key_changed = true; }, R"("keyChanged":true)"},
      {"keyMissing", [](ProgressEvent& e) { e.key_missing = true; }, R"("keyMissing":true)"},
  };
  // The members that come before relayLimited go between bytesPerSec and it; the rest after it.
  const std::string head(EMPTY_PROGRESS.substr(0, EMPTY_PROGRESS.size() - std::string_view(R"("relayLimited":false})").size()));
  // Turns false at the reconnecting row and stays so, which is why the order of the rows matters.
  bool before_relay = true;
  for (const auto& c : cases) {
    ProgressEvent e;
    c.set(e);
    if (std::string(c.name) == "reconnecting") before_relay = false;
    // The head ends in the comma after 0.0. So ipv6 gives 0.0,"ipv6":true,"relayLimited":false}
    // and lan gives 0.0,"relayLimited":false,"lan":true}.
    const std::string want = before_relay ? head + c.member + R"(,"relayLimited":false})"
                                          : head + R"("relayLimited":false,)" + c.member + "}";
    EXPECT_EQ(encode_ws_event(e), want) << c.name;
  }
}

// Several conditional members set at once show their order among themselves, which one at a time
// cannot. Those left at their defaults, such as confirm_id and ipv6, must leave no stray comma.
TEST(WsEvent, EverythingSetComesInItsOrder) {
  ProgressEvent e;
  e.transfer_id = "t";
  e.role = "receiver";
  e.state = "downloading";
  // The quote inside the name has to come out escaped.
  e.file_name = "a\"b";
  e.total_bytes = 10;
  e.transfer_bytes = 5;
  e.total_chunks = 2;
  e.done_chunks = 1;
  e.bytes_per_sec = 0.25;
  e.elapsed_ms = 9;
  e.sas = "s";
  e.path = "relay";
  // False in the other cases; true shows that the field's value is written, not a constant.
  e.relay_limited = true;
  e.bottleneck = ledger::Bottleneck::Network;
  e.notices = {"n"};
  e.key_changed = true;
  EXPECT_EQ(encode_ws_event(e),
            R"({"kind":"Progress","transferId":"t","role":"receiver","state":"downloading","fileName":"a\"b",)"
            R"("totalBytes":10,"transferBytes":5,"totalChunks":2,"doneChunks":1,"bytesPerSec":0.25,"elapsedMs":9,)"
            R"("sas":"s","path":"relay","relayLimited":true,"bottleneck":"network","notices":["n"],"keyChanged":true})");
}

TEST(WsEvent, RatesThatAreNotFiniteAreNull) {
  // JSON has no spelling for NaN or infinity. The comma in the searched text makes null the whole
  // value and shows that the member is kept.
  for (const double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    ProgressEvent e;
    e.bytes_per_sec = d;
    EXPECT_NE(encode_ws_event(e).find(R"("bytesPerSec":null,)"), std::string::npos);
  }
}

TEST(WsEvent, TagEventsLeaveOutWhatTheyDoNotCarryButUpOnceSet) {
  EXPECT_EQ(encode_ws_event(TagEvent{.event = "profile"}), R"({"kind":"Tag","event":"profile"})");
  TagEvent down{.event = "inbox"};
  // Setting the optional is enough to have it written, unlike replay, which disappears when false.
  down.up = false;
  EXPECT_EQ(encode_ws_event(down), R"({"kind":"Tag","event":"inbox","up":false})");
  // Every field carries something, so the text shows the full order, which is also the declaration
  // order that designated initializers must follow.
  TagEvent full{.event = "offer",
                .id = "o1",
                .from = "@bo",
                .files = {{"a.txt", 3}},
                .total_bytes = 3,
                .key = "k",
                .expires_at = 5,
                .body = "hi",
                .ts = 6,
                .replay = true,
                .transfer_id = "x",
                .up = true,
                .caps = {"chat"},
                .error = "e"};
  EXPECT_EQ(encode_ws_event(full),
            R"({"kind":"Tag","event":"offer","id":"o1","from":"@bo","files":[{"n":"a.txt","s":3}],"totalBytes":3,)"
            R"("key":"k","expiresAt":5,"body":"hi","ts":6,"replay":true,"transferId":"x","up":true,"caps":["chat"],)"
            R"("error":"e"})");
}

}  // namespace
}  // namespace quarn::webd
