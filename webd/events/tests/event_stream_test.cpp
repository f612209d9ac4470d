// The event stream served by the daemon's real router in this process, read by page sockets: what a
// page gets first, that live events reach every page in order while one page stalls, that pings
// and closes are answered, and the upgrade's own checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/httpd/server.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/unique_fd.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/events/tests/page_socket.hpp"
#include "webd/http/web_request.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::webd {
namespace {

using testing::PageSocket;
using testing::PageSocketOptions;

ProgressEvent progress(std::string id, std::string state, std::string file = {}) {
  ProgressEvent e;
  e.transfer_id = std::move(id);
  e.role = "receiver";
  e.state = std::move(state);
  e.file_name = std::move(file);
  return e;
}

std::string text_of(const ProgressEvent& e) { return encode_ws_event(e); }

using quarn::testing::eventually;

class EventStream : public ::testing::Test {
 protected:
  void publish(ProgressEvent e) {
    auto done = boost::asio::co_spawn(rt_.executor(), publish_session_status(daemon_.state(), std::move(e)),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }
  PageSocketOptions page() const { return {.token = std::string(quarn::testing::IN_PROCESS_TOKEN)}; }
  // Waits until `n` sockets have subscribed (their snapshot is sent).
  bool subscribed(std::size_t n) {
    return eventually([&] { return daemon_.state().sessions->events.receiver_count() == n; });
  }

  Runtime rt_{2};
  quarn::testing::InProcessDaemon daemon_;
};

TEST_F(EventStream, APageGetsEachTransfersLatestEventFirstThenLiveOnes) {
  ASSERT_TRUE(daemon_.serving());
  publish(progress("a", "connecting"));
  publish(progress("a", "connected"));
  publish(progress("b", "downloading"));
  // Nobody listens: not kept, so no later page gets it.
  EXPECT_FALSE(broadcast_event(daemon_.state(), progress("c", "notices")));

  PageSocket page_socket(daemon_.port(), page());
  ASSERT_TRUE(page_socket.open()) << page_socket.status();
  ASSERT_TRUE(page_socket.wait_messages(2));
  ASSERT_TRUE(subscribed(1));
  publish(progress("a", "disconnected"));
  ASSERT_TRUE(page_socket.wait_messages(3));
  const auto got = page_socket.messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::set<std::string>{got[0], got[1]}),
            (std::set<std::string>{text_of(progress("a", "connected")), text_of(progress("b", "downloading"))}));
  EXPECT_EQ(got[2], text_of(progress("a", "disconnected")));
}

// A page that opens late gets what it needs to draw a card whole: the latest catalog and the
// files finished since, then the latest event, each once.
TEST_F(EventStream, ALatePageGetsTheCatalogAndTheFinishedFilesBeforeTheLatestEvent) {
  ASSERT_TRUE(daemon_.serving());
  struct Case {
    std::vector<std::string> published;  // states of the case's transfer, in order
    std::vector<std::string> snapshot;   // what a socket opened then gets first
  };
  const Case cases[] = {
      {{"connected", "catalog", "downloading"}, {"catalog", "downloading"}},
      {{"connected", "catalog"}, {"catalog"}},
      {{"catalog", "downloading", "fileReady"}, {"catalog", "fileReady"}},
      {{"catalog", "fileReady", "downloading", "fileReady", "downloading"},
       {"catalog", "fileReady", "fileReady", "downloading"}},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(round++);
    SCOPED_TRACE(id);
    for (const auto& state : c.published) publish(progress(id, state));
    std::vector<std::string> mine;
    {
      PageSocket page_socket(daemon_.port(), page());
      ASSERT_TRUE(page_socket.open()) << page_socket.status();
      // Every earlier case's transfer comes too; this one's records keep their order.
      ASSERT_TRUE(subscribed(1));
      publish(progress(id, "disconnected"));
      const std::string last = text_of(progress(id, "disconnected"));
      ASSERT_TRUE(page_socket.wait_for([&](const std::string& m) { return m == last; }));
      for (const auto& m : page_socket.messages())
        if (m.find("\"transferId\":\"" + id + "\"") != std::string::npos) mine.push_back(m);
    }
    std::vector<std::string> want;
    for (const auto& state : c.snapshot) want.push_back(text_of(progress(id, state)));
    want.push_back(text_of(progress(id, "disconnected")));
    EXPECT_EQ(mine, want);
    ASSERT_TRUE(subscribed(0));
  }
}

TEST_F(EventStream, ASwitchCarriesTheSecurityHeadersAndAnsweredPingsAndClosesEndTheSocket) {
  PageSocket pinged(daemon_.port(), {.token = std::string(quarn::testing::IN_PROCESS_TOKEN), .read_at_once = false});
  ASSERT_TRUE(pinged.open());
  EXPECT_EQ(pinged.status(), 101u);
  for (const auto* name : {"x-frame-options", "content-security-policy", "x-content-type-options", "referrer-policy"})
    EXPECT_NE(pinged.response().find(name), pinged.response().end()) << name;
  ASSERT_TRUE(subscribed(1));
  pinged.ping();
  // The pong arrives among the events: each read that returns one has seen what came before it.
  bool ponged = false;
  for (int round = 0; round < 1000 && !ponged; ++round) {
    broadcast_event(daemon_.state(), progress("p", "notices"));
    ASSERT_EQ(pinged.read_one(), text_of(progress("p", "notices")));
    ponged = pinged.wait_pong(std::chrono::seconds(0));
  }
  EXPECT_TRUE(ponged);

  // The close ends the socket's task, and with it its subscription, without any further event.
  pinged.close();
  EXPECT_TRUE(subscribed(0));
}

TEST_F(EventStream, AStalledPageSkipsToTheOldestKeptWhileFiftyOthersGetEveryEvent) {
  constexpr int OTHERS = 50;
  constexpr int STALLING = 1200;  // large ones, well past the ring's 512 and the socket buffers
  constexpr int LIVE = 600;       // small ones, while the others listen too
  constexpr int BATCH = 100;
  // A small receive window: the daemon's writes to this page soon stop, so its task falls behind.
  PageSocketOptions stalled_options = page();
  stalled_options.receive_buffer = 4096;
  stalled_options.read_at_once = false;
  PageSocket stalled(daemon_.port(), stalled_options);
  ASSERT_TRUE(stalled.open());
  ASSERT_TRUE(subscribed(1));

  int sent = 0;
  auto event = [](int i, const std::string& filler) { return progress("t" + std::to_string(i), "notices", filler); };
  const std::string large(16 * 1024, 'x');
  // Never waits, whatever the stalled page does.
  for (int i = 0; i < STALLING; ++i) broadcast_event(daemon_.state(), event(sent++, large));

  std::vector<std::unique_ptr<PageSocket>> others;
  for (int i = 0; i < OTHERS; ++i) {
    others.push_back(std::make_unique<PageSocket>(daemon_.port(), page()));
    ASSERT_TRUE(others.back()->open());
  }
  ASSERT_TRUE(subscribed(OTHERS + 1));
  const int first_live = sent;
  for (int i = 0; i < LIVE; ++i) {
    broadcast_event(daemon_.state(), event(sent++, "y"));
    // The others are paced by what they have read, never by the stalled page.
    if ((i + 1) % BATCH == 0) {
      for (auto& o : others) ASSERT_TRUE(o->wait_messages(static_cast<std::size_t>(i + 1)));
    }
  }
  for (auto& o : others) {
    const auto got = o->messages();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(LIVE));
    for (int i = 0; i < LIVE; ++i) ASSERT_EQ(got[i], text_of(event(first_live + i, "y")));
  }

  stalled.start_reading();
  const std::string last = text_of(event(sent - 1, "y"));
  ASSERT_TRUE(stalled.wait_for([&](const std::string& m) { return m == last; }));
  const auto got = stalled.messages();
  EXPECT_LT(got.size(), static_cast<std::size_t>(sent));
  // In order. It lost its place while the first burst raced ahead of it, and once more while it
  // stalled: after that last gap it resumed at the oldest item the ring still kept and read on
  // without another.
  std::vector<int> seen;
  for (const auto& m : got) {
    auto v = json::parse(m);
    ASSERT_TRUE(v);
    seen.push_back(std::stoi(v->as_object()->find("transferId")->as_string()->substr(1)));
  }
  std::size_t resumed = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_GT(seen[i], seen[i - 1]);
    if (seen[i] != seen[i - 1] + 1) resumed = i;
  }
  ASSERT_NE(resumed, 0u);
  EXPECT_EQ(seen[resumed], sent - static_cast<int>(SessionsState::EVENT_SLOTS));
  EXPECT_EQ(seen.size() - resumed, SessionsState::EVENT_SLOTS);
}

// The upgrade's refusals, with the daemon's own guard layer out of the way.
class UnguardedEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    auto router = std::make_shared<const httpd::Router>(httpd::Router{
        [this](httpd::HttpExchange& ex) -> boost::asio::awaitable<void> {
          WebRequest req{ex, state_, ROW, {}, std::nullopt, port_};
          co_await events_handler(req);
        },
        {}});
    server_ = std::thread([this, fd, router] { (void)httpd::serve_http(rt_, UniqueFd(fd), router); });
  }
  void TearDown() override {
    rt_.stop();
    if (server_.joinable()) server_.join();
  }

  static constexpr WebRoute ROW{Method::Get, "/api/events", BodyRule::None, {}, events_handler};
  AppState state_ = make_app_state(quarn::testing::InProcessDaemon::default_seed());
  Runtime rt_{2};
  std::thread server_;
  std::uint16_t port_ = 0;
};

TEST_F(UnguardedEvents, AForeignOriginOrAnotherPortIsRefusedByTheHandlerItself) {
  struct Case {
    const char* name;
    std::optional<std::string> host;
    std::optional<std::string> origin;
  };
  const std::string other_port = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  const Case cases[] = {
      {"foreign site", std::nullopt, std::string("https://evil.example")},
      {"page of another loopback port", std::nullopt, "http://127.0.0.1:" + other_port},
      {"rebinding host name", std::string("evil.example:" + std::to_string(port_)), std::string("")},
  };
  for (const auto& c : cases) {
    PageSocket s(port_, {.host = c.host, .origin = c.origin, .read_at_once = false});
    EXPECT_FALSE(s.open()) << c.name;
    EXPECT_EQ(s.status(), 403u) << c.name;
    EXPECT_EQ(s.response().body(), "cross-origin websocket rejected") << c.name;
    EXPECT_NE(s.response().find("content-security-policy"), s.response().end()) << c.name;
  }
  PageSocket own(port_, {.read_at_once = false});
  EXPECT_TRUE(own.open());
}

}  // namespace
}  // namespace quarn::webd
