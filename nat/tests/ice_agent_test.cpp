// The ICE agent against the end of the runtime it was made on: two real agents, each in a network
// namespace of its own on either end of one link, connected by their own candidate exchange. A task
// still waiting on an agent when its runtime goes (a connection still closing as a program ends)
// must not keep the agent, and its thread, posting into the gone runtime.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "nat/ice_agent.hpp"
#include "nat/tests/ice_support.hpp"
#include "nat/tests/relay_support.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The candidates an agent gathered, complete once gathering has ended.
struct GatheredCandidates {
  std::mutex mutex;
  std::vector<std::string> texts;
  bool over = false;
  std::promise<void> ended;
  std::future<void> done = ended.get_future();

  std::function<void(std::optional<LocalCandidate>)> hook() {
    return [this](std::optional<LocalCandidate> c) {
      std::lock_guard lock(mutex);
      if (c) texts.push_back(c->text);
      else if (!over) ended.set_value();
      over = over || !c;
    };
  }
};

struct TeardownSide {
  GatheredCandidates gathered;  // the agent's hook writes here, so it goes last
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>(2);
  std::shared_ptr<IceAgent> agent;
};

// The test runner waits for a value.
asio::awaitable<bool> completed(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return true;
}

// Reads datagrams until the link fails; the first one read fulfils `first`.
asio::awaitable<void> read_until_link_fails(std::shared_ptr<IceAgent> agent, std::shared_ptr<std::promise<void>> first) {
  std::vector<std::uint8_t> buffer(2048);
  for (;;) {
    auto got = co_await agent->recv(buffer);
    if (!got) co_return;
    if (first) std::exchange(first, nullptr)->set_value();
  }
}

class IceAgentTeardown : public ::testing::Test {
 protected:
  testing::NetNamespaces net;
  TeardownSide a, b;

  void SetUp() override {
    if (auto why = testing::NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
    const std::string ns_a = net.add("aa"), ns_b = net.add("ab");
    net.link(ns_a, "10.99.94.1/24", ns_b, "10.99.94.2/24");
    for (auto [side, ns, controlling] : {std::tuple{&a, ns_a, true}, {&b, ns_b, false}}) {
      IceAgentConfig config;
      config.controlling = controlling;
      config.thread_setup = testing::ice::inside(ns);
      auto made = IceAgent::create(side->rt->executor(), config);
      ASSERT_TRUE(made) << made.error().message;
      side->agent = *made;
      side->agent->on_candidate(side->gathered.hook());
    }
  }

  // Each agent learns the other's credentials and candidates, then both wait for READY.
  void connect() {
    for (auto [self, peer] : {std::pair{&a, &b}, {&b, &a}}) {
      auto credentials = self->agent->set_remote_credentials(peer->agent->local_ufrag(), peer->agent->local_pwd());
      testing::run(*self->rt, completed(std::move(credentials)));
      auto gathered = testing::run(*self->rt, self->agent->gather());
      ASSERT_TRUE(gathered) << gathered.error().message;
    }
    for (auto [self, peer] : {std::pair{&a, &b}, {&b, &a}}) {
      ASSERT_EQ(peer->gathered.done.wait_for(30s), std::future_status::ready);
      std::lock_guard lock(peer->gathered.mutex);
      ASSERT_FALSE(peer->gathered.texts.empty());
      for (const auto& text : peer->gathered.texts) {
        auto parsed = testing::run(*self->rt, self->agent->parse_remote("a=candidate:" + text));
        ASSERT_TRUE(parsed) << text;
        testing::run(*self->rt, completed(self->agent->add_remote(std::move(*parsed))));
      }
    }
    for (TeardownSide* side : {&a, &b}) ASSERT_TRUE(testing::run(*side->rt, side->agent->wait_connected(), 60s));
  }

  void send_to_a(std::string_view text) {
    const std::vector<std::uint8_t> datagram(text.begin(), text.end());
    (void)testing::run(*b.rt, b.agent->send(datagram));
  }
};

TEST_F(IceAgentTeardown, ARuntimeGoingStopsItsAgentAndLetsTheTaskWaitingOnItGo) {
  connect();
  // A task holds A and waits in its receive, as a link's pump does; the test lets A go.
  auto first = std::make_shared<std::promise<void>>();
  auto read_one = first->get_future();
  asio::co_spawn(a.rt->executor(), read_until_link_fails(a.agent, first), asio::detached);
  send_to_a("first");
  ASSERT_EQ(read_one.wait_for(30s), std::future_status::ready);
  const std::weak_ptr<IceAgent> weak = a.agent;
  a.agent.reset();

  a.rt.reset();
  // The waiting task was destroyed with the runtime, and with it the last hold on the agent.
  EXPECT_TRUE(weak.expired());
  // What the peer still sends reaches no thread of the gone runtime.
  for (int i = 0; i < 20; ++i) send_to_a("after");
}

}  // namespace
}  // namespace quarn
