// Rooms of accepted tag offers through a real hub: which codes are such rooms, who may take which
// seat, and the refusal that ends the connection.
#include <gtest/gtest.h>

#include "signal-server/tests/tag_push_fixture.hpp"

namespace quarn::hub {
namespace {

using namespace quarn::hub::testing;

// Builds the join frame by pasting the arguments in unescaped, so the code and role must hold no
// quotes or backslashes. The code "t#x" with role "sender" gives
// {"type":"join","code":"t#x","role":"sender"}.
std::string join_text(const std::string& code, const char* role) {
  return R"({"type":"join","code":")" + code + R"(","role":")" + role + R"("})";
}

class TagRoomTest : public TagPushTest {
 protected:
  // Both join; each is seated and paired, or each is refused and let go.
  void expect_admitted(RawWs& sender, RawWs& receiver, const std::string& code, const std::string& label = {}) {
    // Both joins are sent before either socket is read, because the frame awaited on each side
    // announces that the pair is complete. Reading right after the first join would wait for a
    // partner who has not asked yet.
    sender.text(join_text(code, "sender"));
    receiver.text(join_text(code, "receiver"));
    EXPECT_EQ(next_text(sender), peer_joined_frame(code)) << label;
    EXPECT_EQ(next_text(receiver), peer_joined_frame(code)) << label;
  }
  // Expects the error frame first and the close right after it, so the client learns the reason
  // before the connection ends. The message is the same whatever the cause.
  void expect_refused(RawWs& c, const std::string& code, const char* role, const std::string& label = {}) {
    c.text(join_text(code, role));
    EXPECT_EQ(next_text(c), R"({"type":"error","code":")" + code + R"(","payload":{"message":"tag room not authorized"}})")
        << label;
    auto close = c.read_data();
    EXPECT_TRUE(close && close->is_close()) << label;
  }
  // Stores one offer row whose id is built from the token, so different tokens give different ids.
  // The expiry is relative to now, and a negative expires_in puts it in the past.
  void accepted_offer(const std::string& token, const std::string& from, const std::string& to,
                      const std::string& state = "accepted", std::int64_t expires_in = 100) {
    sql(fmt::format("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, "
                    "state, room_token, created_at, updated_at, expires_at) VALUES ('id-{0}', '{1}', '{2}', '[]', "
                    "0, 0, '{3}', '{0}', 1, 1, {4})",
                    token, from, to, state, now() + expires_in));
  }
};

TEST_F(TagRoomTest, WithoutAStoreTheCodeIsOrdinary) {
  // No pool is passed, so there is no tag store to ask, and a code starting with "t#" pairs like
  // an ordinary one.
  start_hub(TagWsHubOptions{});
  auto a = connect("ann-sub"), b = connect("bob-sub");
  expect_admitted(*a, *b, "t#x");
  hub_.reset();
  start_hub(TagWsHubOptions{.auth_required = false});
  RawWs c(hub_->port), d(hub_->port);
  expect_admitted(c, d, "t#y");
}

TEST_F(TagRoomTest, WithoutSignInTheRoomIsRefusedUnasked) {
  // The test keeps its own handle on the pool, so it can still ask about connections after the
  // hubs are done with it.
  auto watched = pool();
  start_hub(TagWsHubOptions{.pool = watched, .auth_required = false});
  RawWs c(hub_->port);
  expect_refused(c, "t#abc", "sender");
  hub_.reset();
  start_hub(TagWsHubOptions{.pool = watched});
  // An empty subject gives the hub no identity to compare with an offer's two parties.
  auto nobody = connect("");
  expect_refused(*nobody, "t#abc", "receiver");
  // Both hubs were given this pool, so zero open connections shows that the refusals came without
  // a trip to the database.
  EXPECT_EQ(watched->open_connections(), 0u);
}

TEST_F(TagRoomTest, OnlyThePartiesOfAnAcceptedOfferInTheirRoles) {
  // The defaults describe a live accepted offer between two enabled users, but with refusal as the
  // outcome. Each row names just what differs, and a row that should get in must say so.
  struct Case {
    std::string label;
    std::string state = "accepted";
    bool recipient_enabled = true;
    bool sender_enabled = true;
    std::int64_t expires_in = 100;
    bool swapped = false;
    bool admitted = false;
  };
  // Two rows are easy to get wrong. A disabled sender is still admitted while a disabled recipient
  // is not, and an accepted offer past its expiry still opens its room, because the state decides
  // here and not the expiry time.
  const Case cases[] = {
      {.label = "sender and recipient", .admitted = true},
      {.label = "roles swapped", .swapped = true},
      {.label = "created", .state = "created"},
      {.label = "delivered", .state = "delivered"},
      {.label = "declined", .state = "declined"},
      {.label = "canceled", .state = "canceled"},
      {.label = "expired", .state = "expired"},
      {.label = "done", .state = "done"},
      {.label = "recipient disabled", .recipient_enabled = false},
      {.label = "sender disabled", .sender_enabled = false, .admitted = true},
      {.label = "past its expiry", .expires_in = -100, .admitted = true},
  };
  // Every case has its own two users and its own token, so no case can lean on another's rows.
  // Case 10 uses "s10-sub", "r10-sub" and "t#" followed by 31 zeros and an "a".
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto s = fmt::format("s{}", i), r = fmt::format("r{}", i);
    user(s + "-sub", s, c.sender_enabled);
    user(r + "-sub", r, c.recipient_enabled);
    accepted_offer(fmt::format("t#{:032x}", i), s + "-sub", r + "-sub", c.state, c.expires_in);
  }
  start_hub();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const auto token = fmt::format("t#{:032x}", i);
    auto sender = connect(fmt::format("s{}-sub", i));
    auto recipient = connect(fmt::format("r{}-sub", i));
    if (c.admitted) {
      expect_admitted(*sender, *recipient, token, c.label);
      continue;
    }
    // With swapped set, each party asks for the other's seat. In the other refused cases both ask
    // for their proper seat, so the refusal comes from the offer's state or the disabled user.
    expect_refused(*sender, token, c.swapped ? "receiver" : "sender", c.label);
    expect_refused(*recipient, token, c.swapped ? "sender" : "receiver", c.label);
  }
  // The bare prefix is a room code too, and no offer carries it.
  auto ann = connect("s0-sub");
  expect_refused(*ann, "t#", "sender");
}

TEST_F(TagRoomTest, OtherSpellingsAreOrdinaryCodes) {
  // Both users exist but no offer is stored, so being admitted shows that these codes are not
  // looked up as tag rooms.
  user("ann-sub", "ann");
  user("bob-sub", "bob");
  start_hub();
  // The prefix is matched exactly and at the start: a capital letter, a leading space or the "#t"
  // at the end does not make a tag room.
  for (const std::string code : {"T#x", " t#x", "x#t"}) {
    auto a = connect("ann-sub"), b = connect("bob-sub");
    expect_admitted(*a, *b, code, code);
  }
}

TEST_F(TagRoomTest, WithoutTheDatabaseEveryRoomIsRefused) {
  // Nothing is expected to listen on this port, so the check of the offer cannot be made. The room
  // must then be refused, not treated as an ordinary code that anyone could join.
  start_hub(TagWsHubOptions{.pool = std::make_shared<ConnectionPool>(
                                "postgresql://quarn@127.0.0.1:1/none?connect_timeout=5", HUB_POOL_SIZE)});
  auto ann = connect("ann-sub");
  expect_refused(*ann, "t#00000000000000000000000000000000", "sender");
}

}  // namespace
}  // namespace quarn::hub
