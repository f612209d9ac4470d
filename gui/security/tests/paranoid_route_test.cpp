// The security level chosen in the window decides whether a transfer may go through a relay. The
// window's jobs run inside the receiver's network namespace, and the real `quarn send` in the
// sender's; the router between them lets only coturn's TURN relay join the two sides.
// - Paranoid, chosen in the first-run dialog (whose hint says relays are never used): the receive
//   ends with the no-direct-route refusal, which the Receive page shows; nothing arrives.
// - Standard, chosen in the same dialog: the receive goes through the relay, the code question
//   carries the relay note, and the file arrives whole.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fmt/core.h>

#include "agent/session/route_plan.hpp"
#include "core/settings/security_profile.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/security/security_level.hpp"
#include "gui/transfer/session_updates.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/e2e/route_net.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/thread_sandbox.hpp"

namespace quarn::gui {
namespace paranoid_route_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const RELAY_NOTE = "This session goes through a relay \u2014 verifying the code is especially important.";

struct Lane {
  const char* radio;
  SecurityProfile level;
  bool delivers;  // through the relay; else refused with the no-route text
};

// One level's receive in a window of its own, from the sender on `sender_ns`.
void receive_in_window(const Lane& lane, const std::string& hub_url, const std::string& sender_ns,
                       const std::string& work) {
  SCOPED_TRACE(lane.radio);  // traces are the thread's own
  auto frames = std::make_unique<testing::GuiFrames>();
  GuiApp& app = frames->app();
  testing::RepaintRecorder recorder(app.repaint);
  const auto frames_until = [&](const std::function<bool()>& done, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder.posts();
      frames->run_frame();
      if (done()) return true;
      recorder.wait_for_post_after(seen, 500ms);
    }
    return done();
  };

  // The level chosen in the first-run dialog.
  frames->settle();
  ASSERT_TRUE(app.items.find("security.continue")) << "the first-run dialog";
  EXPECT_TRUE(app.items.has_text(
      "Every transfer waits until you confirm the code, the other side is asked to confirm too, and relays are "
      "never used \u2014 some connections will fail instead of going through a middleman."));
  ASSERT_TRUE(frames->click(lane.radio));
  ASSERT_TRUE(frames->click("security.continue"));
  frames->settle();
  ASSERT_EQ(app.security_level, lane.level);

  const std::string src = fmt::format("{}/src-{}/file.bin", work, lane.radio);
  const std::string out = fmt::format("{}/out-{}", work, lane.radio);
  e2e::write_random_file(src, 1'500'000, lane.delivers ? 71 : 72);
  fs::create_directories(out);
  const std::string code = e2e::fresh_code();
  ASSERT_FALSE(code.empty());
  // The sender asks the window to confirm the code, so the standard receive asks too; its own
  // question is answered on its standard input.
  e2e::Peer sender(sender_ns);
  e2e::Proc send =
      sender.run({"send", "--require-verify", "--signal", hub_url, "--code", code, src}, {}, std::string("y\n"));

  app.signal_url = hub_url;
  app.save_dir = out;
  switch_page(app, PAGE_RECEIVE);
  app.room_code = code;
  frames->settle();
  ASSERT_TRUE(frames->click("action.primary")) << "Receive";
  const auto state = [&] { return app.transfer.with([](const SessionStatus& s) { return s.state; }); };
  const auto text = [&] { return app.transfer.copy().status_text; };
  const auto asked = [&] { return app.items.find("sas.accept") != nullptr; };

  if (!lane.delivers) {
    ASSERT_TRUE(frames_until([&] { return state() == SESSION_FAILED || asked(); }, 300s)) << text();
    EXPECT_FALSE(asked()) << "no session, no question";
    EXPECT_EQ(state(), SESSION_FAILED);
    EXPECT_EQ(text(), NO_DIRECT_ROUTE_TEXT);
    frames->settle();
    EXPECT_TRUE(app.items.has_text(std::string(NO_DIRECT_ROUTE_TEXT))) << "the page shows why";
    EXPECT_TRUE(fs::is_empty(out));
    send.kill(SIGTERM);  // on the standard level it would wait on in the room
    (void)send.wait(60s);
  } else {
    ASSERT_TRUE(frames_until([&] { return asked() || state() == SESSION_FAILED; }, 300s)) << text();
    ASSERT_TRUE(asked()) << text() << "\n" << send.err();
    frames->settle();
    EXPECT_TRUE(app.items.has_text(RELAY_NOTE));
    ASSERT_TRUE(frames->click("sas.accept"));
    ASSERT_TRUE(frames_until([&] { return app.items.find("client.download_all") != nullptr || state() == SESSION_FAILED; },
                             180s))
        << text();
    ASSERT_NE(state(), SESSION_FAILED) << text() << "\n" << send.err();
    ASSERT_TRUE(frames->click("client.download_all"));
    ASSERT_TRUE(frames_until([&] { return state() == SESSION_DONE || state() == SESSION_FAILED; }, 300s)) << text();
    EXPECT_EQ(state(), SESSION_DONE) << text();
    EXPECT_EQ(e2e::compare_trees(fs::path(src).parent_path().string(), out), "");
    EXPECT_EQ(send.wait(120s), 0) << send.err();
  }
  // The window goes before the next one (its runtime first, as the frames' end does).
  if (transfer_active(app)) {
    disconnect_session(app);
    frames_until([&] { return !transfer_active(app); }, 60s);
  }
}

TEST(ParanoidWindow, OnlyARelayJoinsThemParanoidRefusesItOnThePageAndStandardTakesItWithTheNote) {
  if (auto why = e2e::route_net_unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  e2e::RouteNet net;
  ASSERT_EQ(net.error(), "");
  quarn::testing::Coturn turn(net.router(), std::string(e2e::ROUTE_ROUTER_IP), std::string("quarn-test-secret"),
                              std::string("quarn.test"));
  ASSERT_TRUE(turn.ok()) << turn.error();
  e2e::Hub hub({"-enable-relay"}, {{"QUARN_TURN_URL", turn.url()}, {"QUARN_TURN_SECRET", turn.secret()}}, net.router(),
               fmt::format("{}:0", e2e::ROUTE_ROUTER_IP));
  ASSERT_TRUE(hub.ok()) << hub.proc().err();
  ASSERT_EQ(net.apply({.turn = true}, hub.port(), hub.relay_port()), "");

  quarn::testing::TempDir work("quarn-gui-paranoid-route");
  for (const Lane lane : {Lane{"security.level.paranoid", SecurityProfile::Paranoid, false},
                          Lane{"security.level.standard", SecurityProfile::Standard, true}}) {
    // A window of its own for each level, on a thread inside the receiver's namespace: its frames,
    // its runtime's threads and every socket they make live there.
    (void)quarn::testing::on_sandboxed_thread([&] { return quarn::testing::enter_netns(net.receiver()); },
                                              [&] {
                                                receive_in_window(lane, hub.url(), net.sender(), work.path());
                                                return true;
                                              });
  }
}

}  // namespace
}  // namespace paranoid_route_test
}  // namespace quarn::gui
