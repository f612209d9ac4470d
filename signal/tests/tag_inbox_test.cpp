// Opening the identity-tag inbox against a scripted hub: what the connect-time limits must say,
// the subscription it sends, events with and without a deadline, and the end of the connection.

#include <gtest/gtest.h>

#include "signal/tag_inbox.hpp"
#include "signal/tests/client_support.hpp"
#include "signal/tests/test_hub.hpp"

namespace quarn {
namespace {

using testing::TestHub;

TEST(TagInboxOpen, RefusedUnlessTheLimitsAdvertiseTags) {
  struct Case {
    const char* name;
    std::optional<std::string> limits;  // the hub's first frame; none sends nothing
    bool close = false;                 // the hub closes after it
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other caps", R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["chat"]}})", false,
       std::string(TAG_INBOX_NO_CAP_TEXT)},
      {"no caps", R"({"type":"limits","code":"","payload":{"plan":"free"}})", false, std::string(TAG_INBOX_NO_CAP_TEXT)},
      {"no limits", std::nullopt, false, std::string(TAG_INBOX_NO_LIMITS_TEXT)},
      {"closed first", std::nullopt, true, std::string(SIGNAL_CLOSED_TEXT)},
  };
  EXPECT_EQ(TAG_INBOX_NO_CAP_TEXT, R"(no tag capability: the signaling server does not advertise "tag")");
  for (const auto& c : cases) {
    Runtime rt{2};
    TestHub hub;
    TagInboxOptions options;
    options.limits_wait = std::chrono::milliseconds(300);
    auto opening = testing::start(rt, open_tag_inbox(hub.url(), options));
    auto conn = hub.accept();
    ASSERT_TRUE(conn) << c.name;
    if (c.limits) conn->send_text(*c.limits);
    if (c.close) conn->close();
    auto inbox = testing::finish(opening);
    ASSERT_FALSE(inbox) << c.name;
    EXPECT_EQ(inbox.error().message, c.error) << c.name;
    // Nothing was subscribed on a refused connection.
    if (!c.close) {
      EXPECT_EQ(conn->read().kind, testing::HubFrame::Kind::Close) << c.name;
    }
  }
}

TEST(TagInboxOpen, SubscribesAndPassesEventsUntilTheEnd) {
  Runtime rt{2};
  TestHub hub;
  auto opening = testing::start(rt, open_tag_inbox(hub.url()));
  auto conn = hub.accept();
  ASSERT_TRUE(conn);
  conn->send_text(R"({"type":"limits","code":"","payload":{"plan":"free","serverCaps":["tag","chat"]}})");
  auto inbox = testing::finish(opening);
  ASSERT_TRUE(inbox) << inbox.error().message;
  EXPECT_EQ(inbox->server_caps(), (std::vector<std::string>{"tag", "chat"}));
  EXPECT_EQ(conn->read_text(), R"({"type":"tagSub","code":""})");

  // A deadline already passed with nothing queued is a timeout; the event sent later still comes.
  auto waited = testing::run(rt, next_inbox_event_until(*inbox, std::chrono::steady_clock::now()));
  EXPECT_TRUE(std::holds_alternative<SignalTimedOut>(waited));
  conn->send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"offerAccepted","id":"o1","room":"t#r"}})");
  conn->send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"message","id":"m1","from":"bob","body":"hi"}})");
  auto first = testing::run(rt, next_inbox_event_until(*inbox, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  ASSERT_TRUE(std::holds_alternative<std::optional<TagEvent>>(first));
  EXPECT_EQ(std::get<0>(first), (TagEvent{.kind = "offerAccepted", .id = "o1", .room = "t#r"}));
  EXPECT_EQ(testing::run(rt, next_inbox_event(*inbox)), (TagEvent{.kind = "message", .id = "m1", .from = "bob", .body = "hi"}));
  conn->close();
  EXPECT_EQ(testing::run(rt, next_inbox_event(*inbox)), std::nullopt);
  auto after = testing::run(rt, next_inbox_event_until(*inbox, std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  ASSERT_TRUE(std::holds_alternative<std::optional<TagEvent>>(after));
  EXPECT_EQ(std::get<0>(after), std::nullopt);
}

}  // namespace
}  // namespace quarn
