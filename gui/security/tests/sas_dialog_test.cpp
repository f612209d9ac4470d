// The security-code dialog in headless frames of the real application: what its body shows for
// each kind of prompt, what each answer does (the session's answer, the pin file), and how the
// queue behaves with the real confirmation handler and agent's gate in front of it.

#include "gui/app/sas_dialog.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "agent/session/sas.hpp"
#include "gui/app/security_code.hpp"
#include "tag/pins.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

// What a pushed prompt heard back.
struct Heard {
  // A list and not a single value, so a prompt answered twice shows up as two entries.
  std::vector<bool> answers;
  // Read through the prompt's waiting callback. Setting it to false plays a session that has
  // stopped asking, which takes the prompt away without an answer.
  bool waiting = true;
};

// Puts prompts straight into the window's queue with no session behind them, and records what the
// dialog answers. Pins go to a file in a temporary directory, so a test can set it up beforehand
// and read it afterwards.
class SasDialog : public ::testing::Test {
 protected:
  // With a level already chosen, the first-run level dialog stays out of these frames.
  SasDialog() { frames.app().security_level = SecurityProfile::Standard; }

  GuiApp& app() { return frames.app(); }

  // Both callbacks share ownership of the record with the test, so it stays valid whether the
  // prompt or the test lets go of it first. Set the prompt's other fields before the call, since
  // it is moved into the queue.
  std::shared_ptr<Heard> push(SasPrompt p) {
    auto heard = std::make_shared<Heard>();
    p.waiting = [heard] { return heard->waiting; };
    p.answer = [heard](bool a) { heard->answers.push_back(a); };
    app().sas_prompts.with([&](SasPrompts& q) { q.push_back(std::move(p)); });
    return heard;
  }

  // Without arguments the prompt has neither handle nor key. The flags for first contact, changed
  // key, missing key and relay are left to the test.
  static SasPrompt prompt(std::optional<std::string> tag = std::nullopt, std::optional<std::string> key = std::nullopt) {
    SasPrompt p;
    p.code = "48151623";
    p.role_text = "receiving";
    p.peer_tag = std::move(tag);
    p.peer_key = std::move(key);
    return p;
  }

  bool shown(std::string_view text) { return app().items.has_text(text); }

  // Writes a whole new file whose one pin is ann's, dropping whatever was there. The default
  // first_seen of 1 is a mark: a pin written later by the dialog carries a much larger time, so
  // the two can be told apart.
  void pin(const std::string& key, bool verified, std::int64_t first_seen = 1) {
    tag::PinFile file;
    file.pins[tag::pin_key("ann")] = tag::Pin{key, verified, first_seen, first_seen};
    ASSERT_TRUE(tag::save_pin_file(file).has_value());
  }

  // Declared in the order they depend on each other: directory, then the variable that points into
  // it, then the application that reads it.
  quarn::testing::TempDir home{"quarn-sas-dialog"};
  quarn::testing::ScopedEnv pins{"QUARN_TAG_PINS_PATH", (home.path() + "/tag_pins.json").c_str()};
  testing::GuiFrames frames;
};

TEST_F(SasDialog, TheBodyShowsWhatThePromptSays) {
  struct Case {
    const char* what;
    std::optional<std::string> tag;
    std::string role;
    bool first_time, key_changed, key_missing, relayed;
    std::vector<std::string> shown, absent;
    std::vector<std::string> buttons;
  };
  const std::string receiver = "You are the receiver.", sender = "You are the sender.";
  const std::string relay = "This session goes through a relay — verifying the code is especially important.";
  const std::string with_ann = "Verifying with @ann";
  const std::string first_note = "First transfer with @ann — confirming pins their key for next time.";
  const std::vector<std::string> plain_buttons = {"sas.reject", "sas.accept"};
  // The role is compared exactly, so "Sending" with a capital gets the receiver's line. A changed
  // or missing key replaces the "Verifying with" line and offers abort in place of reject, and a
  // changed key has its own button for trusting it.
  const Case cases[] = {
      {"no handle, first time", std::nullopt, "receiving", true, false, false, false, {receiver, "48151623"},
       {"Verifying with @", "First transfer with @", sender}, plain_buttons},
      {"a handle, first time", "ann", "sending", true, false, false, false, {sender, with_ann, first_note},
       {receiver}, plain_buttons},
      {"changed key", "ann", "receiving", false, true, false, false, {"@ann's security key has CHANGED", receiver},
       {with_ann}, {"sas.abort", "sas.trust_new_key"}},
      {"missing key", "ann", "receiving", false, false, true, false, {"@ann presented no identity key"}, {with_ann},
       {"sas.abort", "sas.accept"}},
      {"role text in another case", std::nullopt, "Sending", false, false, false, false, {receiver}, {sender},
       plain_buttons},
      {"relayed", std::nullopt, "sending", false, false, false, true, {sender, relay}, {}, plain_buttons},
      {"not relayed", std::nullopt, "sending", false, false, false, false, {}, {relay}, plain_buttons},
      // A handle from outside shows its unsafe characters as escapes, in every line naming it.
      {"a handle with an override", "bob\u202egnp.exe", "sending", true, false, false, false,
       {"Verifying with @bob\\u{202e}gnp.exe",
        "First transfer with @bob\\u{202e}gnp.exe — confirming pins their key for next time."},
       {"@bob\u202e"}, plain_buttons},
      {"a changed key with an override", "bob\u202egnp.exe", "receiving", false, true, false, false,
       {"@bob\\u{202e}gnp.exe's security key has CHANGED"}, {"@bob\u202e"}, {"sas.abort", "sas.trust_new_key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case carries a key, even the missing-key one, so the body has to follow the flags set
    // below and not the presence of a key.
    SasPrompt p = prompt(c.tag, "key-A");
    p.role_text = c.role;
    p.first_contact = c.first_time;
    p.key_changed = c.key_changed;
    p.no_key = c.key_missing;
    p.relayed = c.relayed;
    auto heard = push(std::move(p));
    frames.run_frame();
    for (const auto& t : c.shown) EXPECT_TRUE(shown(t)) << t;
    // Looks for the text anywhere inside each drawn one, so a fragment such as "First transfer
    // with @" rules out the note for any handle.
    for (const auto& t : c.absent)
      for (const auto& drawn : app().items.texts()) EXPECT_EQ(drawn.find(t), std::string::npos) << t;
    for (const auto& b : c.buttons) EXPECT_TRUE(app().items.find(b)) << b;
    EXPECT_TRUE(heard->answers.empty());
    heard->waiting = false;  // the next case's prompt comes to the front
    // One frame has to be enough to drop a prompt whose session no longer waits. If it stayed, it
    // would sit in front of the next case's prompt.
    frames.run_frame();
    EXPECT_FALSE(app().items.find("sas.accept") || app().items.find("sas.abort"));
  }
}

TEST_F(SasDialog, EachAnswerReachesTheSessionAndPinsOnlyWhenDue) {
  struct Case {
    const char* what;
    std::optional<std::string> tag, key;
    bool first_time, key_changed, key_missing;
    std::optional<std::pair<std::string, bool>> pinned;  // before: key, verified
    std::string click;                                   // a button, or "enter"
    bool answer;
    std::optional<std::pair<std::string, bool>> after;  // the pin file's pin for ann afterwards
    // Tells a pin written anew from one left alone: pin() stores first_seen as 1, so a larger
    // value means the dialog wrote it.
    bool first_seen_renewed;
  };
  // A match pins on first contact with a key, or when a changed key is trusted. Accepting a
  // missing key leaves the old key-A pin as it was, and so does aborting a changed key. Enter on a
  // changed key counts as abort, so a hasty key press can't replace a pin.
  const Case cases[] = {
      {"plain, codes match", std::nullopt, std::nullopt, false, false, false, std::nullopt, "sas.accept", true,
       std::nullopt, false},
      {"plain, codes differ", "ann", "key-A", false, false, false, std::nullopt, "sas.reject", false, std::nullopt,
       false},
      {"first time, a key: pinned", "ann", "key-A", true, false, false, std::nullopt, "sas.accept", true,
       std::pair<std::string, bool>("key-A", true), true},
      {"first time without a key: nothing", "ann", std::nullopt, true, false, false, std::nullopt, "sas.accept", true,
       std::nullopt, false},
      {"first time rejected: nothing", "ann", "key-A", true, false, false, std::nullopt, "sas.reject", false,
       std::nullopt, false},
      {"changed key trusted: replaced", "ann", "key-B", false, true, false, std::pair<std::string, bool>("key-A", true),
       "sas.trust_new_key", true, std::pair<std::string, bool>("key-B", true), true},
      {"changed key aborted: kept", "ann", "key-B", false, true, false, std::pair<std::string, bool>("key-A", true),
       "sas.abort", false, std::pair<std::string, bool>("key-A", true), false},
      {"changed key, Enter aborts", "ann", "key-B", false, true, false, std::pair<std::string, bool>("key-A", true),
       "enter", false, std::pair<std::string, bool>("key-A", true), false},
      {"missing key accepted: nothing pinned", "ann", std::nullopt, false, false, true,
       std::pair<std::string, bool>("key-A", true), "sas.accept", true, std::pair<std::string, bool>("key-A", true),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the pin of the case before, so a case that expects none can't find an old one.
    std::filesystem::remove(home.path() + "/tag_pins.json");
    if (c.pinned) pin(c.pinned->first, c.pinned->second);
    SasPrompt p = prompt(c.tag, c.key);
    p.first_contact = c.first_time;
    p.key_changed = c.key_changed;
    p.no_key = c.key_missing;
    auto heard = push(std::move(p));
    frames.run_frame();
    // Escape answers nothing.
    frames.press(GLFW_KEY_ESCAPE);
    // A second frame catches an answer that would come one frame after the key press.
    frames.run_frame();
    frames.run_frame();
    EXPECT_TRUE(heard->answers.empty());
    // Counted after the Escape frames, so the comparison below covers just what follows the
    // answer.
    const std::uint64_t repaints = app().repaint.requests();
    if (c.click == "enter") {
      frames.press(GLFW_KEY_ENTER);
      frames.run_frame();
    } else {
      ASSERT_TRUE(frames.click(c.click));
      frames.settle();
    }
    // Exactly one answer: none, two or the wrong one all fail.
    EXPECT_EQ(heard->answers, std::vector<bool>{c.answer});
    EXPECT_TRUE(app().sas_prompts.copy().empty());
    EXPECT_GT(app().repaint.requests(), repaints);
    // Read from the pin store right after the click's frames, so the pin has to be written by then
    // and not by some later job.
    const auto after = tag::tag_pin("ann");
    if (!c.after) {
      EXPECT_FALSE(after);
      continue;
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->pubkey, c.after->first);
    EXPECT_EQ(after->verified, c.after->second);
    if (c.first_seen_renewed) EXPECT_GT(after->first_seen, 1);
    else EXPECT_EQ(after->first_seen, 1);
  }
}

// A confirmed pin reaches the window's cached pins (the contacts view's and the pins list's) without
// a contacts refresh: signed out, none runs at all.
TEST_F(SasDialog, AConfirmedPinReachesTheCachedPinsAtOnce) {
  struct Case {
    const char* what;
    std::string key;
    bool first_time, key_changed;
    std::string click;
  };
  // The order matters. The pin file isn't cleared in between, so the second case meets key-A from
  // the first and has to replace it with key-B.
  const Case cases[] = {
      {"first time", "key-A", true, false, "sas.accept"},
      {"changed key trusted", "key-B", false, true, "sas.trust_new_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SasPrompt p = prompt("ann", c.key);
    p.first_contact = c.first_time;
    p.key_changed = c.key_changed;
    auto heard = push(std::move(p));
    frames.settle();
    ASSERT_TRUE(frames.click(c.click));
    // Asking for exactly one pin also shows that the trusted key took the old one's place and
    // wasn't added beside it.
    const auto cached = [&] {
      const auto& pins = app().tag_view.pins;
      return pins.size() == 1 && pins[0].tag == "ann" && pins[0].pubkey == c.key && pins[0].verified;
    };
    // The cached pins may follow the click some frames later, so frames are run until they match.
    EXPECT_TRUE(testing::frames_until_posted(app().repaint, [&] { frames.run_frame(); }, cached));
    EXPECT_EQ(heard->answers, std::vector<bool>{true});
    // No contacts refresh has finished or is under way, so the pin can't have reached the cache by
    // that route.
    EXPECT_FALSE(app().tag_view.contacts_refreshed_at || app().tag_view.contacts_refreshing);
  }
}

// The gate and the window's handler as a transfer meets them: a tag room always asks.
class SasQueue : public SasDialog {
 protected:
  // Read when ask() builds its handler, so a test that wants a shorter wait has to set it before
  // asking.
  std::chrono::milliseconds bound = SAS_ANSWER_BOUND;  // how long the window's question waits

  // Starts the agent's confirmation on the application's runtime and returns at once. The caller
  // goes on running frames to answer it and then takes the result from the future. The room name
  // keeps sessions apart: "first-room" gives the fingerprint "fp-first-room" and the room code
  // "t#first-room".
  std::future<bool> ask(const std::string& room, std::string code) {
    // The agent's own prompt type, not the window's type of the same name. The handler below turns
    // the question into an entry in the window's queue.
    quarn::SasPrompt p;
    p.sas = std::move(code);
    p.peer_fingerprint = "fp-" + room;
    p.room_code = "t#" + room;
    p.role = SAS_ROLE_SENDER;
    const SasHandler window = security_code_handler({app().sas_prompts, app().transfer_peer, app().repaint, bound});
    return boost::asio::co_spawn(app().runtime->executor(), confirm_sas_via(p, SecurityOptions{}, window),
                                 boost::asio::use_future);
  }

  // Until the queue holds `n` prompts; the handler asks for a frame after each push.
  bool wait_for_prompts(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Taken before the queue is looked at. A prompt pushed between the look and the wait then
      // counts as a newer post and ends the wait at once; read afterwards, that post would be
      // missed and the full 5 seconds could pass.
      const std::uint64_t seen = recorder.posts();
      if (app().sas_prompts.copy().size() >= n) return true;
      recorder.wait_for_post_after(seen, 5s);
    }
    return false;
  }

  // Made after the base fixture's application and gone before it, since it listens to that
  // application's repaint requests.
  testing::RepaintRecorder recorder{app().repaint};
};

TEST_F(SasQueue, TwoSessionsAreAnsweredOldestFirst) {
  auto first = ask("first-room", "11111111");
  // The first prompt must be in the queue before the second session asks. Both run on the runtime,
  // so without this wait either could get in first and the order under test would be chance.
  ASSERT_TRUE(wait_for_prompts(1));
  auto second = ask("second-room", "22222222");
  ASSERT_TRUE(wait_for_prompts(2));
  frames.settle();  // the window takes its size in its second frame
  EXPECT_TRUE(shown("11111111"));
  EXPECT_FALSE(shown("22222222"));
  ASSERT_TRUE(frames.click("sas.accept"));
  frames.settle();
  // No frame runs during this wait: once the click has been handled, the session has to finish on
  // the runtime by itself.
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(first.get());
  frames.settle();
  EXPECT_TRUE(shown("22222222"));
  ASSERT_TRUE(frames.click("sas.reject"));
  frames.settle();
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(second.get());
  frames.run_frame();
  EXPECT_FALSE(app().items.find("sas.accept"));
}

TEST_F(SasQueue, AnUnansweredPromptStopsTheSessionAndLeaves) {
  // The handler's bound, shortened: the application's own cells with a handler of 300 ms.
  bound = 300ms;
  auto asked = ask("patient-room", "33333333");
  ASSERT_TRUE(wait_for_prompts(1));
  frames.run_frame();
  EXPECT_TRUE(shown("33333333"));
  // No frames run here either, so it is the handler's own time limit that ends the question, not
  // the dialog.
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  // Silence counts as a refusal, just like a rejected code.
  EXPECT_FALSE(asked.get());
  frames.run_frame();
  EXPECT_FALSE(app().items.find("sas.accept"));
  // The prompt has to leave the queue too, or it would keep its place in front of the next
  // session's question.
  EXPECT_TRUE(app().sas_prompts.copy().empty());
}

}  // namespace
}  // namespace quarn::gui
