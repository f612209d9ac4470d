// The security-code question of real offers to @bob at the command line (page_sas_hub.js), with
// the daemon's pin file prepared by the test: a pin of another key asks with the changed-key
// warning, Escape answers false, the transfer ends and the pin is kept; the same question answered
// later in a second tab is expired and pins nothing. With no pin, two offers whose questions are
// up at once are asked one after the other with the first-time text, both arrive and bob's key is
// then pinned verified.
#include <gtest/gtest.h>

#include "webd/page/tests/page_hub_fixture.hpp"

namespace quarn::webd::pagehub {
namespace {

class SasHubPage : public HubPeopleTest {
 protected:
  void SetUp() override {
    pins_ = fs::path(pins_dir_.path()) / "pins.json";
    daemon_env_["QUARN_TAG_PINS_PATH"] = pins_.string();
    HubPeopleTest::SetUp();
  }
  void write_pins(const std::string& text) const { std::ofstream(pins_) << text; }
  std::string pins() const { return quarn::testing::read_file_text(pins_.string()); }

  quarn::testing::TempDir pins_dir_{"quarn-sas-pins"};
  fs::path pins_;
};

// A pin of bob that no peer holds.
constexpr const char* OTHER_KEY_PINNED = R"({
  "version": 1,
  "pins": {
    "bob": {
      "pubkey": "b3RoZXIta2V5LW9mLWJvYi1vdGhlci1rZXktb2YtYm9iLW90aGVyLWtleQ",
      "verified": true,
      "first_seen": 1700000000,
      "last_verified": 1700000000
    }
  }
})";

TEST_F(SasHubPage, APreparedPinAsksWithItsTextAnEscapedQuestionEndsTheTransferAndALateAnswerExpires) {
  write_pins(OTHER_KEY_PINNED);
  const std::string work = root_ + "/work";
  for (const char* name : {"changed.bin", "one.bin", "two.bin"})
    e2e::write_random_file(work + "/" + name, 150'000, static_cast<std::uint64_t>(name[0]));
  json::Object extra;
  extra.set("changed", work + "/changed.bin");
  extra.set("one", work + "/one.bin");
  extra.set("two", work + "/two.bin");
  auto script = start_script("page_sas_hub.js", "pins", std::move(extra));

  ASSERT_TRUE(reached("offered", script)) << ended(script);
  const std::string refused_id = offer_to("bob");
  ASSERT_FALSE(refused_id.empty());
  const std::string inbox = bob_.peer.home() + "/inbox";
  e2e::Proc refused = bob_.start({"tag", "offers", "accept", refused_id, "--out", inbox}, "y\n");
  go("offered");
  ASSERT_TRUE(reached("refused", script)) << ended(script) << refused.err();
  // The refusal ends bob's side; neither answer changed the pin.
  EXPECT_NE(refused.wait(180s), 0) << refused.out() << refused.err();
  EXPECT_FALSE(fs::exists(inbox + "/changed.bin"));
  EXPECT_EQ(pins(), OTHER_KEY_PINNED);
  write_pins(R"({"version": 1, "pins": {}})");
  go("refused");

  ASSERT_TRUE(reached("two", script)) << ended(script);
  std::vector<std::string> ids;
  for (int i = 0; i < 200 && ids.size() < 2; ++i) {
    const std::string rows = sql(
        "select o.id from tag_offers o join tag_users u on u.user_sub = o.recipient_sub where o.state in ('created', "
        "'delivered') and u.tag = 'bob' order by o.created_at");
    ids.clear();
    for (std::size_t at = 0; at < rows.size();) {
      const auto end = rows.find('\n', at);
      ids.push_back(rows.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? rows.size() : end + 1;
    }
    if (ids.size() < 2) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(ids.size(), 2u);
  // The second accept starts once the first one's question is up: two runs of one account that
  // start at the same moment can both refresh its sign-in, and the provider takes only one.
  std::vector<e2e::Proc> accepts;
  accepts.push_back(bob_.start({"tag", "offers", "accept", ids[0], "--out", inbox}, "y\n"));
  go("two");
  ASSERT_TRUE(reached("asked", script)) << ended(script) << "\nbob's first accept: " << accepts[0].err();
  accepts.push_back(bob_.start({"tag", "offers", "accept", ids[1], "--out", inbox}, "y\n"));
  go("asked");
  ASSERT_TRUE(reached("confirmed", script)) << ended(script) << "\nbob's first accept: " << accepts[0].err()
                                            << "\nbob's second accept: " << accepts[1].err() << "\n" << daemon_->log();
  for (auto& accept : accepts) EXPECT_EQ(accept.wait(180s), 0) << accept.out() << accept.err();
  for (const char* name : {"one.bin", "two.bin"})
    EXPECT_TRUE(quarn::testing::read_file_text(work + "/" + name) == quarn::testing::read_file_text(inbox + "/" + name)) << name;
  go("confirmed");

  auto out = script.get();
  ASSERT_EQ(out["error"], "") << daemon_->log();
  EXPECT_EQ(out["faults"], "");
  // A pin of another key: the warning is the dialog's main text, in both tabs.
  EXPECT_EQ(out["changedLead"],
            "Warning: bob presents a different key than the one you verified before. Someone may be intercepting this "
            "transfer. Accept only if bob confirms a new device.");
  EXPECT_EQ(out["changedWarning"], "true");
  EXPECT_EQ(out["changedPeer"], "Peer: bob");
  EXPECT_EQ(out["changedInSecond"], "true");
  // Escape answers false for that question; the second tab's later "true" is refused as expired.
  EXPECT_EQ(out["escapedId"], "true");
  EXPECT_NE(out["escaped"].find(R"("accept":false)"), std::string::npos) << out["escaped"];
  EXPECT_NE(out["late"].find(R"("accept":true)"), std::string::npos) << out["late"];
  EXPECT_EQ(out["lateStatus"], "200 404");
  EXPECT_EQ(out["lateNotice"], "That security-code question has expired: the transfer stopped waiting for it.");
  // No pin: two questions, one dialog at a time, each the first-time text.
  EXPECT_EQ(out["twoIds"], "2");
  EXPECT_EQ(out["shownOfTwo"], "1");
  const std::string first_time =
      "This is your first transfer with bob. Compare the code once; the key is remembered when the codes match.";
  EXPECT_EQ(out["firstTimeLead"], first_time);
  EXPECT_EQ(out["firstTimeWarning"], "false");
  EXPECT_EQ(out["nextLead"], first_time);
  EXPECT_EQ(out["twoAnswers"], "0:true 1:true");
  // The matching codes pinned bob's key as verified.
  const auto pinned = object_of(pins());
  ASSERT_TRUE(pinned) << pins();
  const json::Value* all = pinned->find("pins");
  ASSERT_TRUE(all && all->as_object()) << pins();
  const json::Value* bob = all->as_object()->find("bob");
  ASSERT_TRUE(bob && bob->as_object()) << pins();
  EXPECT_NE(json::to_string(*bob).find(R"("verified":true)"), std::string::npos) << pins();
  EXPECT_EQ(json::to_string(*bob).find("b3RoZXIta2V5"), std::string::npos) << pins();
}

}  // namespace
}  // namespace quarn::webd::pagehub
