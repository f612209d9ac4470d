// A send started from the Send page reaches the real command-line receiver through the real hub
// program: headless frames of the application clicking Send, and the real program under a private
// X server clicking "Send and copy code", the code read back from the clipboard with xclip. The
// page's speed-test button invites the receive session of the daemon and the desktop program, run
// in this process, and the test runs between the two.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/jobs/session_receive.hpp"
#include "core/env.hpp"
#include "core/runtime.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/transfer/session_updates.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"
#include "tests/support/process.hpp"
#include "transport/tls_identity.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::TempDir;

struct Hub {
  hub::testing::HubChild child{{"-addr", "127.0.0.1:0"}};
  std::uint16_t port = hub::testing::banner_port(child.wait_for_err("quarn-signal listening on ")).value_or(0);
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port) + "/ws"; }
};

// Two files in a folder, one with a name placeholders would read.
fs::path make_offer(const TempDir& dir) {
  const fs::path root = fs::path(dir.path()) / "offer";
  fs::create_directories(root / "inner");
  std::ofstream(root / "a.bin", std::ios::binary) << std::string(700'000, 'a');
  std::ofstream(root / "inner" / "{error}.txt", std::ios::binary) << "named like a placeholder";
  return root;
}

void expect_received(const fs::path& offer, const fs::path& out) {
  for (const char* rel : {"a.bin", "inner/{error}.txt"}) {
    const fs::path got = out / "offer" / rel;
    ASSERT_TRUE(fs::exists(got)) << got;
    EXPECT_EQ(quarn::testing::read_file_text(got.string()), quarn::testing::read_file_text((offer / rel).string())) << rel;
  }
}

std::future<quarn::testing::CommandResult> receive(const std::string& url, const std::string& code, const fs::path& out,
                                                   const std::string& home) {
  fs::create_directories(out);
  const std::map<std::string, std::string> env = {
      {"HOME", home}, {"QUARN_CONFIG_ROOT", home + "/config"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  const std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "recv", "--signal", url, "--code", code, "--out", out.string()};
  return std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 240s); });
}

// Starts the page's send of `offer`'s files; the room code the session waits under.
std::string start_send(testing::GuiFrames& f, testing::RepaintRecorder& repaints, const std::string& hub_url,
                       const fs::path& offer) {
  GuiApp& app = f.app();
  app.security_level = SecurityProfile::Standard;
  app.signal_url = hub_url;
  switch_page(app, PAGE_SEND);
  scan_send_catalog(app, {offer.string()});
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (app.send_added_files.size() < 2 && std::chrono::steady_clock::now() < until) {
    repaints.wait_for_post_after(repaints.posts(), 2s);
    f.run_frame();
  }
  EXPECT_EQ(app.send_added_files.size(), 2u);
  f.run_frame();
  EXPECT_TRUE(f.click("action.primary"));
  return app.room_code;
}

// Stops the page's host job and waits until it has ended, before the runtime goes.
void stop_send(GuiApp& app) {
  const std::shared_ptr<jobs::JobHandle> job = app.transfer_task;
  ASSERT_TRUE(job);
  disconnect_session(app);
  const auto ended_by = std::chrono::steady_clock::now() + 60s;
  while (job->status().state != jobs::JobState::Cancelled && std::chrono::steady_clock::now() < ended_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job->status().state, jobs::JobState::Cancelled);
}

TEST(SendPageTransfer, SendFromThePageReachesTheCommandLineReceiver) {
  EnvOverride env{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  Hub hub;
  ASSERT_NE(hub.port, 0);
  TempDir dir{"quarn-gui-send"};
  TempDir peer{"quarn-gui-peer"};
  const fs::path offer = make_offer(dir);
  testing::GuiFrames f;
  GuiApp& app = f.app();
  testing::RepaintRecorder repaints(app.repaint);
  const std::string before = app.room_code;
  start_send(f, repaints, hub.url(), offer);
  ASSERT_EQ(app.transfer_page, PAGE_SEND);
  ASSERT_NE(app.room_code, before);  // a fresh code for the session
  f.run_frame();
  EXPECT_NE(app.items.find("host.stop"), nullptr);
  EXPECT_NE(app.items.find("form.copy"), nullptr);

  auto received = receive(hub.url(), app.room_code, fs::path(dir.path()) / "out", peer.path());
  const auto result = received.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;
  expect_received(offer, fs::path(dir.path()) / "out");
  // The host goes on waiting for another receiver until it is stopped.
  stop_send(app);
}

TEST(SendPageTransfer, SpeedTestButtonInvitesTheReceiverAndTheTestRuns) {
  namespace asio = boost::asio;
  EnvOverride env{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  Hub hub;
  ASSERT_NE(hub.port, 0);
  TempDir dir{"quarn-gui-send"};
  const fs::path offer = make_offer(dir);
  const fs::path out = fs::path(dir.path()) / "out";
  fs::create_directories(out);
  testing::GuiFrames f;
  GuiApp& app = f.app();
  testing::RepaintRecorder repaints(app.repaint);
  const std::string code = start_send(f, repaints, hub.url(), offer);
  ASSERT_FALSE(code.empty());

  // The receiver selects nothing: it stays connected, taking invitations, until it is aborted. One
  // thread, so the race below needs no strand.
  Runtime rt{1};
  auto identity = make_self_signed_cert();
  ASSERT_TRUE(identity) << identity.error().message;
  SessionReceiveRequest request;
  request.options.signal_timeout = std::chrono::milliseconds(std::chrono::seconds(180));
  request.identity = *identity;
  request.signal_url = hub.url();
  request.room_code = code;
  request.destination = out;
  const auto receiver = std::make_shared<ProgressMeter>();
  request.meter = receiver;
  const auto abort = std::make_shared<TransferAbort>();
  request.abort = abort;
  // Raced against the abort's slot, which also ends a wait for the next selection or connection.
  const auto receiving = [](SessionReceiveRequest r, std::shared_ptr<jobs::CancelSlot> aborted) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    (void)co_await (receive_with_reconnect(std::move(r)) || aborted->wait());
  };
  auto done = asio::co_spawn(rt.executor(), receiving(std::move(request), abort->slot()), asio::use_future);

  const auto frames_until = [&](const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    for (;;) {
      const std::uint64_t seen = repaints.posts();
      f.run_frame();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      repaints.wait_for_post_after(seen, 1s);
    }
  };
  const auto enabled = [&] {
    const KitItem* button = app.items.find("client.speedtest");
    return button != nullptr && button->enabled;
  };
  // The button comes on once the receiver has said it takes invitations.
  ASSERT_TRUE(frames_until([&] { return app.transfer.copy().state == SESSION_CONNECTED && enabled(); }));
  EXPECT_EQ(receiver->speedtest_bps.load(), 0);
  // The stop button asks first; Escape keeps the session, as the test below shows.
  ASSERT_TRUE(f.click("host.stop"));
  f.settle();
  ASSERT_NE(app.items.find("activity.stop_confirm"), nullptr);
  f.press(GLFW_KEY_ESCAPE);
  f.run_frame();
  EXPECT_FALSE(app.stop_dialog_open);
  f.settle();
  ASSERT_EQ(app.transfer.copy().state, SESSION_CONNECTED);
  ASSERT_TRUE(f.click("client.speedtest"));
  // The click only raised the request; the sender's loop takes it and sends the invitation, and
  // the receiver answers it with the test, which both sides measure.
  ASSERT_TRUE(frames_until([&] { return receiver->speedtest_bps.load() > 0 && app.progress->speedtest_bps.load() > 0; }));
  EXPECT_FALSE(app.host_flags->invite_requested.load());
  EXPECT_FALSE(receiver->speedtest_running.load());
  EXPECT_TRUE(fs::is_empty(out));  // a speed test stores nothing
  EXPECT_EQ(app.transfer.copy().state, SESSION_CONNECTED);
  // The click also opened the speed-test window over the page; its button closes it.
  ASSERT_TRUE(app.speedtest_window);
  ASSERT_TRUE(f.click("peer_speedtest.close"));
  f.run_frame();
  EXPECT_FALSE(app.speedtest_window);

  asio::co_spawn(rt.executor(), abort->abort(), asio::use_future).get();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);

  // The host waits for the next receiver; stopping it with two jobs queued behind clears them,
  // and none starts.
  const std::shared_ptr<jobs::JobHandle> job = app.transfer_task;
  ASSERT_TRUE(job);
  app.job_queue.push_back(HostJob{"AAAAAAAAAAAAAAAAAAAAAAAAAA", app.send_catalog});
  app.job_queue.push_back(HostJob{"BBBBBBBBBBBBBBBBBBBBBBBBBB", app.send_catalog});
  app.queue_running = true;
  f.run_frame();
  ASSERT_TRUE(f.click("host.stop"));
  f.settle();
  ASSERT_TRUE(f.click("activity.stop_confirm"));
  EXPECT_TRUE(app.job_queue.empty());
  EXPECT_FALSE(app.queue_running);
  EXPECT_EQ(app.transfer_task, nullptr);
  const auto ended_by = std::chrono::steady_clock::now() + 60s;
  while (job->status().state != jobs::JobState::Cancelled && std::chrono::steady_clock::now() < ended_by)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(job->status().state, jobs::JobState::Cancelled);
  f.settle();
  EXPECT_EQ(app.transfer_task, nullptr);
  EXPECT_EQ(app.transfer.copy().state, SESSION_DONE);
}

// The command-line receiver lists invitations among its features but never answers one: the
// window's spinner holds for its six seconds, then the notice says what to do, and the files go on
// arriving whole.
TEST(SendPageTransfer, AnInvitationTheCommandLineReceiverNeverAnswersEndsInTheNoticeAndTheFilesArrive) {
  EnvOverride env{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  Hub hub;
  ASSERT_NE(hub.port, 0);
  TempDir dir{"quarn-gui-send"};
  TempDir peer{"quarn-gui-peer"};
  const fs::path offer = make_offer(dir);
  // Bytes that do not compress, about 20 s at the 8 Mbit/s cap: the test happens while they move.
  {
    std::mt19937_64 gen(11);
    std::string bytes(20'000'000, '\0');
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = gen();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(offer / "a.bin", std::ios::binary | std::ios::trunc) << bytes;
  }
  testing::GuiFrames f;
  GuiApp& app = f.app();
  app.settings.bandwidth_mbps = 8;
  testing::RepaintRecorder repaints(app.repaint);
  const std::string code = start_send(f, repaints, hub.url(), offer);
  ASSERT_FALSE(code.empty());
  const fs::path out = fs::path(dir.path()) / "out";
  auto received = receive(hub.url(), code, out, peer.path());

  // Each frame moves the window's clock by the real time since the last, so its six seconds are
  // the peer's six seconds.
  auto last_frame = std::chrono::steady_clock::now();
  const auto frames_until = [&](const std::function<bool()>& pred, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const std::uint64_t seen = repaints.posts();
      const auto dt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last_frame);
      f.run_frame(dt);
      last_frame += dt;
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      repaints.wait_for_post_after(seen, std::chrono::milliseconds(200));
    }
  };
  const auto enabled = [&] {
    const KitItem* button = app.items.find("client.speedtest");
    return button != nullptr && button->enabled;
  };
  // The receiver's selection names the invitations; the button comes on while the files move.
  ASSERT_TRUE(frames_until([&] { return app.transfer.copy().state == SESSION_CONNECTED && enabled(); }, 180s));
  ASSERT_TRUE(app.progress);
  ASSERT_TRUE(f.click("client.speedtest"));
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(app.speedtest_window);
  ASSERT_TRUE(app.speedtest_opened_at);
  const auto opened = *app.speedtest_opened_at;
  const std::string notice = "The other side's quarn is too old for a host-started test \u2014 ask them to press "
                             "Speedtest, or update their quarn.";
  // Until the notice, every frame shows the spinner's line and no rate.
  bool spinner_throughout = true;
  ASSERT_TRUE(frames_until(
      [&] {
        if (app.items.has_text(notice)) return true;
        spinner_throughout &= app.items.has_text("Measuring\u2026");
        return false;
      },
      60s)) << "window " << app.speedtest_window.has_value() << " seen " << app.speedtest_seen_running << " running "
             << app.progress->speedtest_running.load() << " state " << int(app.transfer.copy().state) << " spinner "
             << spinner_throughout;
  EXPECT_TRUE(spinner_throughout);
  // Six seconds on the window's clock, which the frames above kept to the real one (the click's own
  // frames moved it 16 ms each).
  EXPECT_GE(f.clock().mono_now() - opened, 6s);
  EXPECT_GE(std::chrono::steady_clock::now() - clicked, 5900ms);
  EXPECT_FALSE(app.progress->speedtest_running.load());
  EXPECT_EQ(app.progress->speedtest_bps.load(), 0);
  ASSERT_TRUE(f.click("peer_speedtest.close"));
  f.run_frame();
  EXPECT_FALSE(app.speedtest_window);

  const auto result = received.get();
  ASSERT_EQ(result.exit_code, 0) << result.output;
  expect_received(offer, out);
  stop_send(app);
}

TEST(SendPageWindow, SendAndCopyCodePutsTheCodeOnTheClipboard) {
  Hub hub;
  ASSERT_NE(hub.port, 0);
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir dir{"quarn-gui-send"};
  TempDir peer{"quarn-gui-peer"};
  const fs::path offer = make_offer(dir);
  TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":")" << hub.url() << R"(","security_profile":"standard"})";
  quarn::testing::GuiOptions options;
  options.args = {offer.string()};
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_STUN_URL"] = "stun:127.0.0.1:9";
  options.env["QUARN_IP_ECHO_URL"] = "http://127.0.0.1:9/";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  // The launch's folder is scanned into the list; the button comes on once the entries are there.
  ASSERT_TRUE(gui.wait_until([&] {
    const auto shown = gui.item("host.send_copy");
    return shown && shown->enabled;
  })) << gui.log();
  const auto button = gui.item_centre("host.send_copy");
  ASSERT_TRUE(button);
  ASSERT_TRUE(x.click(*w, *button));
  ASSERT_TRUE(gui.wait_until([&] { return gui.item_centre("host.stop").has_value(); })) << gui.log();
  const auto copied = gui.copied_room_code();
  ASSERT_TRUE(copied) << gui.log();
  const std::string code = *copied;
  auto received = receive(hub.url(), code, fs::path(dir.path()) / "out", peer.path());
  const auto result = received.get();
  ASSERT_EQ(result.exit_code, 0) << result.output << gui.log();
  expect_received(offer, fs::path(dir.path()) / "out");
  EXPECT_TRUE(gui.request_close());
  EXPECT_TRUE(gui.wait_exit());
}

// The code field under real input: keys typed by xdotool reach it without their white space, and
// Paste takes the clipboard's text with only its ends trimmed.
TEST(ReceivePageWindow, TypedAndPastedCodes) {
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:9/ws","security_profile":"standard"})";
  quarn::testing::GuiOptions options;
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  options.env["QUARN_GUI_PAGE"] = "receive";
  quarn::testing::GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  const std::string win = std::to_string(*w);
  const auto field_holds = [&](const std::string& code) {
    const std::string text = gui.items_text();
    return text.find("\"id\":\"form.code_field\",\"key\":\"\",\"label\":\"" + code + "\"") != std::string::npos;
  };
  std::optional<std::pair<int, int>> field;
  ASSERT_TRUE(gui.wait_until([&] { return (field = gui.item_centre("form.code_field")).has_value(); })) << gui.log();
  ASSERT_TRUE(x.click(win, *field));
  ASSERT_EQ(x.run({"xdotool", "type", "--window", win, " ab cd "}).exit_code, 0);
  EXPECT_TRUE(gui.wait_until([&] { return field_holds("abcd"); })) << gui.items_text();

  ASSERT_TRUE(x.set_clipboard(" a b \n"));
  const auto paste = gui.item_centre("form.paste");
  ASSERT_TRUE(paste);
  ASSERT_TRUE(x.click(win, *paste));
  EXPECT_TRUE(gui.wait_until([&] { return field_holds("a b"); })) << gui.items_text();
}

}  // namespace
}  // namespace quarn::gui
