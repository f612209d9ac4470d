// The trickle pieces around the ICE agent: the summary line, the wire form of candidate texts, the
// intake of a peer's candidates into a real agent, and the one-shot failure hook.

#include <gtest/gtest.h>

#include "nat/candidates.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/relay_support.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using testing::ice::inside;

// The whole text is compared, so field order and spacing are fixed. The four kinds show even at
// zero, while the filtered part joins the end only once its count is above zero.
TEST(CandidateSummary, FilteredOnlyWhenNotZero) {
  CandidateCounts c;
  c.host = 2;
  c.srflx = 1;
  EXPECT_EQ(candidate_summary(c), "host=2 srflx=1 relay=0 prflx=0");
  c.filtered = 3;
  EXPECT_EQ(candidate_summary(c), "host=2 srflx=1 relay=0 prflx=0 filtered=3");
}

TEST(CandidateText, WireFormStartsWithTheFoundation) {
  const std::string body = "1 1 UDP 2013266431 10.0.0.5 5000 typ host";
  // Both prefixes reduce to the same body. The way back adds what is missing without doubling
  // "candidate:".
  EXPECT_EQ(candidate_wire_text("a=candidate:" + body), body);
  EXPECT_EQ(candidate_wire_text("candidate:" + body), body);
  EXPECT_EQ(candidate_wire_text(body), body);
  EXPECT_EQ(candidate_sdp_line(body), "a=candidate:" + body);
  EXPECT_EQ(candidate_sdp_line("candidate:" + body), "a=candidate:" + body);
  // Only a name in the address field counts: the .local text does, IPv4 and IPv6 literals do not,
  // and neither does a text too short to have that field.
  EXPECT_TRUE(candidate_names_host("1 1 UDP 2013266431 4a1f-c0de.local 5000 typ host"));
  EXPECT_FALSE(candidate_names_host(body));
  EXPECT_FALSE(candidate_names_host("1 1 UDP 2013266431 fd00::1 5000 typ host"));
  EXPECT_FALSE(candidate_names_host("garbage"));
}

TEST(IceFailedHook, FiresOnceOnTheFirstFailure) {
  auto q = detail::AsyncQueue<int>::create();
  auto hook = fire_on_ice_failed(q);
  hook(IceState::Connecting);
  EXPECT_FALSE(q->try_pop());
  EXPECT_FALSE(q->finished());
  // The second Failed must add nothing: one pop yields 1, the next is empty, and the queue then
  // reports its end, so a reader gets a single signal.
  hook(IceState::Failed);
  hook(IceState::Failed);
  EXPECT_EQ(q->try_pop(), 1);
  EXPECT_FALSE(q->try_pop());
  EXPECT_TRUE(q->finished());
}

// Members are destroyed in reverse order, so the fixture's hold on the agent goes before the
// namespaces and the runtime it was created with.
struct IntakeTest : ::testing::Test {
  Runtime rt{2};
  testing::NetNamespaces net;
  std::string ns;
  std::shared_ptr<IceAgent> agent;

  void SetUp() override {
    if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    // Only loopback inside: the agent can reach nothing, so nothing leaves this test.
    ns = net.add("in");
    IceAgentConfig cfg;
    cfg.thread_setup = inside(ns);
    auto made = IceAgent::create(rt.executor(), cfg);
    ASSERT_TRUE(made) << made.error().message;
    agent = *made;
  }

  std::shared_ptr<CandidateCounts> take(const std::vector<std::string>& texts, bool refuse_relayed = false) {
    auto q = detail::AsyncQueue<std::string>::create();
    // Every text is queued and the producers closed before the intake starts, so it ends after the
    // last text instead of waiting for more. The counts are new on each call, but the agent is the
    // fixture's and keeps what earlier calls added.
    for (const auto& t : texts) q->push(t);
    q->close_producers();
    auto counts = std::make_shared<CandidateCounts>();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine's frame across suspensions.
    auto intake = [](auto q, auto agent, auto counts, bool refuse) -> asio::awaitable<bool> {
      co_await remote_candidate_intake(std::move(q), std::move(agent), std::move(counts), refuse);
      co_return true;
    };
    testing::run(rt, intake(q, agent, counts, refuse_relayed));
    return counts;
  }
};

TEST_F(IntakeTest, FiltersCountsAndAdds) {
  auto counts = take({
      "1 1 UDP 2013266431 169.254.10.1 5000 typ host",
      "2 1 UDP 2013266431 0.0.0.0 5001 typ host",
      "3 1 UDP 2013266431 10.0.0.5 5002 typ host",
      "candidate:4 1 UDP 1677721855 10.0.0.6 5003 typ srflx raddr 10.0.0.5 rport 5002",
      "a=candidate:5 1 UDP 16777215 10.0.0.7 5004 typ relay raddr 10.0.0.6 rport 5003",
      "6 1 UDP 2013266431 4a1f-c0de.local 5005 typ host",
      "7 1 UDP 2013266431 fe80::1 5006 typ host",
      "garbage",
      "8 1 UDP",
  });
  EXPECT_EQ(candidate_summary(*counts), "host=1 srflx=1 relay=1 prflx=0 filtered=4");
  auto added = testing::run(rt, agent->remote_candidate_count());
  EXPECT_EQ(added, 3u);
}

// A transfer that uses no relay drops the peer's relayed candidates too, and either way remembers
// their addresses, so a pair that reaches one (seen as peer-reflexive) is known for a relayed one.
TEST_F(IntakeTest, RelayedCandidatesAreRefusedWhenAskedAndRememberedAlways) {
  const std::vector<std::string> texts = {
      "1 1 UDP 2013266431 10.0.0.5 5002 typ host",
      "2 1 UDP 16777215 10.0.0.7 5004 typ relay raddr 10.0.0.6 rport 5003",
  };
  for (const bool refuse : {false, true}) {
    auto counts = take(texts, refuse);
    EXPECT_EQ(candidate_summary(*counts), refuse ? "host=1 srflx=0 relay=0 prflx=0 filtered=1"
                                                 : "host=1 srflx=0 relay=1 prflx=0")
        << refuse;
    // Port 40000 differs from the candidate's 5004, so the match is by address alone.
    EXPECT_TRUE(counts->relayed_seen(*SocketAddress::parse("10.0.0.7", 40000))) << refuse;
    EXPECT_FALSE(counts->relayed_seen(*SocketAddress::parse("10.0.0.5", 5002))) << refuse;
  }
}

TEST_F(IntakeTest, IgnoresTextsAfterSixtyFour) {
  std::vector<std::string> texts;
  // Each text has its own foundation and address, so no duplicate can blur the agent's count of
  // 64.
  for (int i = 0; i < 70; ++i) texts.push_back(fmt::format("{} 1 UDP 2013266431 10.0.1.{} 5000 typ host", i, i + 1));
  texts.push_back("99 1 UDP 2013266431 169.254.1.1 5000 typ host");  // not even counted as filtered
  auto counts = take(texts);
  EXPECT_EQ(candidate_summary(*counts), "host=64 srflx=0 relay=0 prflx=0");
  EXPECT_EQ(testing::run(rt, agent->remote_candidate_count()), 64u);
}

}  // namespace
}  // namespace quarn
