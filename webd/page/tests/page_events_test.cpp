// The page against the daemon's router served in this process, so that the test can publish
// transfers' events on the real event stream and ask questions through the real security-code
// bridge, before the transfer routes themselves exist.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/doorbell.hpp"
#include "core/env.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "tag/pins.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/daemon/in_process.hpp"
#include "tests/support/page_browser/page_browser.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/session/sas_bridge.hpp"

namespace quarn::webd {
namespace {

namespace asio = boost::asio;
using quarn::testing::PageBrowser;

// Runs page_events.js in a browser against a daemon in this process, while the test changes that
// daemon's state directly. What a test publishes before run_async is there when the page first
// loads; what it does between reached and go meets a page already open. The script stops at each
// named step until go, so a test must act first and release after. The script's findings come back
// as one map of strings, read once the future is done.
class EventPage : public ::testing::Test {
 protected:
  void SetUp() override {
    QUARN_NEED_BROWSER();
    ASSERT_TRUE(daemon_.serving());
  }

  std::string config(const std::string& flow, json::Object extra = {}) const {
    const std::string base = "http://127.0.0.1:" + std::to_string(daemon_.port());
    extra.set("flow", flow);
    extra.set("entry", base + "/?token=" + std::string(quarn::testing::IN_PROCESS_TOKEN));
    extra.set("csrf", std::string(quarn::testing::IN_PROCESS_CSRF));
    extra.set("shots", PageBrowser::shots_dir().string());
    extra.set("sync", steps_.sync_dir());
    std::string out;
    json::Writer(out).value(json::Value(std::move(extra)));
    return out;
  }
  std::future<std::map<std::string, std::string>> run_async(std::string config) {
    return steps_.run_text(quarn::testing::source_path() / "webd/page/tests/page_events.js", std::move(config),
                           std::chrono::seconds(240));
  }
  // One step gets 180 s, less than the 240 s run_async gives the whole script.
  bool reached(const std::string& name, std::future<std::map<std::string, std::string>>& script) const {
    return steps_.reached(name, script, std::chrono::seconds(180));
  }
  void go(const std::string& name) const { steps_.go(name); }

  // Blocks until the coroutine has finished, so events take effect in the order of the calls and
  // are in the daemon's state before the next statement runs. A failed ASSERT here only returns
  // from publish, not from the test.
  void publish(ProgressEvent ev) {
    auto done = asio::co_spawn(rt_.executor(), publish_session_status(daemon_.state(), std::move(ev)), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  // Declaration order matters from here on: pins_env_ builds its path from dir_ and must be set
  // before daemon_ is constructed, and rt_, whose coroutines use the daemon's state, is destroyed
  // before daemon_.
  quarn::testing::TempDir dir_{"quarn-page-events"};
  EnvOverride pins_env_{{"QUARN_TAG_PINS_PATH", dir_.path() + "/tag_pins.json"}};
  quarn::testing::InProcessDaemon daemon_;
  Runtime rt_{2};
  quarn::testing::PageSteps steps_;
};

ProgressEvent progress(std::string id, std::string role, std::string state) {
  ProgressEvent ev;
  ev.transfer_id = std::move(id);
  ev.role = std::move(role);
  ev.state = std::move(state);
  return ev;
}

TEST_F(EventPage, TransfersComeFromTheStreamsSnapshotAgainAfterAReloadAndLiveAfter) {
  const std::string hostile = "<img src=x onerror=alert(1)>";
  auto host = progress("t-host", "sender", "hosting");
  // A quarter is sent: 1,000,000 of 4,000,000 bytes, which leaves 3,000,000 at 500,000 a second,
  // or six seconds.
  host.total_bytes = 4'000'000;
  host.transfer_bytes = 1'000'000;
  host.bytes_per_sec = 500'000;
  host.path = "relay";
  host.notices = {hostile};
  publish(host);
  auto peer = progress("t-peer", "receiver", "catalog");
  // The second entry, the one with true and 3000, is the file that the "still hashing" text
  // expected below must name.
  peer.files = {{0, hostile, 5, "", false, 0}, {1, "\"><svg onload=alert(2)>", 6, "", true, 3000}};
  peer.lan = true;
  publish(peer);
  auto recv = progress("t-recv", "receiver", "downloading");
  recv.total_bytes = 10;
  recv.transfer_bytes = 5;
  recv.file_name = "javascript:alert(3)";
  publish(recv);

  const std::string tag_error = "the hub refused: <b>nope</b>";
  auto script = run_async(config("cards", [&] {
    json::Object o;
    o.set("tagError", tag_error);
    return o;
  }()));
  ASSERT_TRUE(reached("live", script));
  // Same id as the card published before, so this changes t-recv instead of adding a fourth
  // transfer. It waits for "live" so that it cannot become part of the first snapshot.
  publish(progress("t-recv", "receiver", "disconnected"));
  TagEvent tag;
  tag.event = "inbox";
  tag.error = tag_error;
  broadcast_event(daemon_.state(), tag);
  go("live");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  EXPECT_EQ(out["first"], out["reloaded"]);
  // The state is "hosting", yet the card reads Transferring because bytes have moved; a host
  // without byte counts reads "Waiting for the receiver" in the last test.
  EXPECT_NE(out["first"].find("Sending Transferring"), std::string::npos) << out["first"];
  EXPECT_NE(out["first"].find(hostile), std::string::npos);
  EXPECT_NE(out["first"].find("javascript:alert(3)"), std::string::npos);
  // The literal stands for a backslash and a quote, while the published name has the quote alone:
  // the script's text holds it in escaped form.
  EXPECT_NE(out["first"].find("The sender is still hashing \\\"><svg onload=alert(2)>"), std::string::npos) << out["first"];
  EXPECT_EQ(out["elements"], "0");
  EXPECT_EQ(out["faults"], "");
}

// The bridge's wait ends when the test lets it.
struct Clock {
  std::shared_ptr<Doorbell> passes = std::make_shared<Doorbell>();
  SasBridgeSeams seams() {
    // The requested duration is ignored, so a question expires only when the bell rings, however
    // slow the browser is.
    return {.sleep = [bell = passes](std::chrono::milliseconds) -> asio::awaitable<void> {
      // Captures live in the closure, not in the coroutine's frame; this local copy keeps the bell
      // alive while the wait is suspended.
      auto b = bell;
      co_await b->wait();
    }};
  }
};

TEST_F(EventPage, TheBridgesQuestionsAreAnsweredByThePageAndALateAnswerExpires) {
  constexpr const char* ROOM = "t#room-of-ann";
  // The session ties ROOM to ann with key-A, while the pin file saved next holds a verified key-B
  // for her. That mismatch brings the warning; the later questions use other rooms and no key, so
  // they get the plain wording.
  daemon_.state().tag->tag_session = TagSession{ROOM, "ann", std::string("key-A"), false};
  tag::PinFile pins;
  pins.pins["ann"] = tag::Pin{"key-B", true, 1, 1};
  ASSERT_TRUE(tag::save_pin_file(pins));
  Clock clock;
  const SasHandler handler = web_sas_handler(daemon_.state(), clock.seams());
  // Returns at once with the question still open; the future becomes ready when the page answers
  // or the wait ends.
  const auto ask = [&](std::string room, std::optional<std::string> key) {
    SasPrompt p;
    p.sas = "48151623";
    p.room_code = std::move(room);
    p.identity_binding = std::move(key);
    p.role = SAS_ROLE_RECEIVER;
    return asio::co_spawn(rt_.executor(), handler(std::move(p)), asio::use_future);
  };
  // Uses EXPECT because gtest's ASSERT macros need a function returning void.
  const auto answer = [](std::future<bool>& f) {
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return f.get();
  };

  auto script = run_async(config("sas"));
  ASSERT_TRUE(reached("open", script));
  auto changed = ask(ROOM, "key-A");  // pinned and verified as key-B
  go("open");
  ASSERT_TRUE(reached("answered-1", script));
  EXPECT_FALSE(answer(changed));  // Escape
  auto plain = ask("PLAINROOMCODEPLAINROOMCODE12", std::nullopt);
  go("answered-1");
  ASSERT_TRUE(reached("answered-2", script));
  EXPECT_TRUE(answer(plain));  // Codes match
  auto late = ask("PLAINROOMCODEPLAINROOMCODE34", std::nullopt);
  go("answered-2");
  ASSERT_TRUE(reached("shown-3", script));
  // Rung only after the page shows the third question, and "shown-3" is released only after the
  // handler has returned false, so whatever the page answers then comes too late.
  clock.passes->ring();  // the wait ends unanswered
  EXPECT_FALSE(answer(late));
  go("shown-3");
  auto out = script.get();
  ASSERT_EQ(out["error"], "");
  // rfind with position 0 matches only at the start, so this checks how the text begins.
  EXPECT_EQ(out["q1"].rfind("Warning: ann presents a different key", 0), 0u) << out["q1"];
  EXPECT_NE(out["q1"].find("| 48151623"), std::string::npos) << out["q1"];
  EXPECT_EQ(out["q2"].rfind("Compare this code with the other side", 0), 0u) << out["q2"];
  EXPECT_EQ(out["faults"], "");
}

// A card whose code is asked says so while the question is open, then goes back to its state.
TEST_F(EventPage, ACardWhoseSecurityCodeIsAskedSaysSoUntilItIsAnswered) {
  constexpr const char* HOST_CODE = "4815 1623";
  constexpr const char* JOIN_CODE = "2718 2818";
  auto host = progress("t-host", "sender", "hosting");
  // The card and the question asked later share this code. Both questions use one room code and
  // carry no transfer id, so code and role are what tell them apart.
  host.sas = HOST_CODE;
  publish(host);
  auto join = progress("t-join", "receiver", "connected");
  join.sas = JOIN_CODE;
  publish(join);
  // No seams here: the bridge keeps its own wait, and both questions are ended by the page.
  const SasHandler handler = web_sas_handler(daemon_.state());
  const auto ask = [&](std::string sas, std::uint8_t role) {
    SasPrompt p;
    p.sas = std::move(sas);
    p.room_code = "PLAINROOMCODEPLAINROOMCODE56";
    p.role = std::move(role);
    return asio::co_spawn(rt_.executor(), handler(std::move(p)), asio::use_future);
  };
  for (const char* scheme : {"light", "dark"}) {
    SCOPED_TRACE(scheme);
    // Both passes share one sync directory, so a .ready file left by the light pass would make the
    // dark pass act before its script got there. Removing a file that does not exist is no error.
    for (const char* step : {"host-asked", "receiver-asked"}) std::filesystem::remove(std::filesystem::path(steps_.sync_dir()) / (std::string(step) + ".ready"));
    auto script = run_async(config("asking", [&] {
      json::Object o;
      o.set("scheme", std::string(scheme));
      return o;
    }()));
    ASSERT_TRUE(reached("host-asked", script));
    auto hosting = ask(HOST_CODE, SAS_ROLE_SENDER);
    go("host-asked");
    ASSERT_TRUE(reached("receiver-asked", script));
    // The first question must be over before the second is asked, since each expected line below
    // has at most one card asking.
    ASSERT_EQ(hosting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(hosting.get());  // Codes match
    auto joining = ask(JOIN_CODE, SAS_ROLE_RECEIVER);
    go("receiver-asked");
    auto out = script.get();
    ASSERT_EQ(joining.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(joining.get());  // Escape
    ASSERT_EQ(out["error"], "");
    EXPECT_EQ(out["before"], "Receiving: Connected, waiting for the file list | Sending: Waiting for the receiver");
    EXPECT_EQ(out["hostAsked"], "Receiving: Connected, waiting for the file list | Sending: Verify the security code");
    EXPECT_EQ(out["hostAnswered"], "Receiving: Connected, waiting for the file list | Sending: Waiting for the receiver");
    EXPECT_EQ(out["receiverAsked"], "Receiving: Verify the security code | Sending: Waiting for the receiver");
    EXPECT_EQ(out["receiverAnswered"], "Receiving: Connected, waiting for the file list | Sending: Waiting for the receiver");
    EXPECT_EQ(out["faults"], "");
    // A .go file left behind would let the next pass's script run through the step without waiting
    // for the question.
    for (const char* step : {"host-asked", "receiver-asked"}) std::filesystem::remove(std::filesystem::path(steps_.sync_dir()) / (std::string(step) + ".go"));
  }
}

}  // namespace
}  // namespace quarn::webd
