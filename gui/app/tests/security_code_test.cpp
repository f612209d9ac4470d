/*
 * Runs the handler from security_code_handler through confirm_sas_via, with the test answering
 * where a user would. Gate runs an io_context on a second thread: ask() spawns the check there and
 * returns a future, wait_prompt() reads the queued prompt out of the shared cells, and answering
 * that prompt settles the future. The pins file, security and cells.peer have to be in place
 * before ask(), because from then on the check runs on the other thread. The cases cover when a
 * pinned key passes unasked, which facts a prompt carries, and how an unanswered prompt ends in a
 * refusal.
 */
#include "gui/app/security_code.hpp"

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/settings/security_profile.hpp"
#include "tag/pins.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;

// The agent's gate asks the window's handler on a thread of its own; the test plays the window.
class Gate {
 public:
  explicit Gate(std::chrono::milliseconds bound = SAS_ANSWER_BOUND) {
    // Set before the thread starts, so the handler cannot run with another bound.
    cells.answer_bound = bound;
    thread = std::thread([this] { io.run(); });
  }
  // Also runs when a failed ASSERT leaves a case early with its prompt unanswered: stop() ends
  // run() even then, where dropping the work guard alone would wait for the coroutine. The join
  // comes before the members go, since the thread still uses io.
  ~Gate() {
    work.reset();
    io.stop();
    thread.join();
  }

  SecurityOptions security;  // the asking job's

  // A tag room always asks the handler, whatever the profile; each case its own room.
  std::future<bool> ask(const std::string& room, std::optional<std::string> key) {
    quarn::SasPrompt p;
    p.sas = "48151623";
    p.peer_fingerprint = "fp-" + room;
    p.room_code = "t#" + room;
    p.identity_binding = std::move(key);
    p.role = SAS_ROLE_RECEIVER;
    // An exception thrown in the coroutine comes out of the future's get().
    return boost::asio::co_spawn(io, confirm_sas_via(p, security, security_code_handler(cells)),
                                 boost::asio::use_future);
  }

  // The prompt the handler queued: it asks for a frame once the prompt is on the queue.
  std::optional<SasPrompt> wait_prompt() {
    // A post need not mean a prompt, so the queue is looked at again after each one. The 60 s
    // bound each wait, not the whole loop.
    for (;;) {
      const std::uint64_t seen = frames.posts();  // before the look, so no post slips between
      auto p = cells.prompts.with([](SasPrompts& q) -> std::optional<SasPrompt> {
        if (q.empty()) return std::nullopt;
        // A copy: the prompt itself stays on the queue.
        return q.front();
      });
      if (p) return p;
      if (!frames.wait_for_post_after(seen, 60s)) return std::nullopt;
    }
  }

  SecurityCodeCells cells;
  // Built on cells.repaint, so cells has to be declared first.
  testing::RepaintRecorder frames{cells.repaint};
  boost::asio::io_context io;
  // Keeps run() from returning while there is nothing to do, as before the first ask().
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread;
};

class SecurityCode : public ::testing::Test {
 protected:
  quarn::testing::TempDir home{"quarn-sas-home"};
  quarn::testing::ScopedEnv pins{"QUARN_TAG_PINS_PATH", (home.path() + "/tag_pins.json").c_str()};

  // Starts from an empty PinFile, so ann's pin is the only one handed to the save.
  void pin(const std::string& key, bool verified) {
    tag::PinFile file;
    file.pins[tag::pin_key("ann")] = tag::Pin{key, verified, 1, 0};
    ASSERT_TRUE(tag::save_pin_file(file).has_value());
  }
};

TEST_F(SecurityCode, AnEqualVerifiedPinPassesUnlessTheSettingsInsist) {
  struct Case {
    const char* what;
    SecurityProfile profile;
    bool enforce;
    bool asks;
  };
  const Case cases[] = {
      {"simple", SecurityProfile::Simple, false, false},
      {"standard, the peer not asking", SecurityProfile::Standard, false, false},
      {"paranoid", SecurityProfile::Paranoid, false, true},
      {"simple with enforce on", SecurityProfile::Simple, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pinned afresh for each case, because a silent pass updates the stored pin.
    pin("key-A", true);
    Gate gate;
    gate.security = SecurityOptions{c.profile, c.enforce};
    gate.cells.peer.set(TransferPeer{"ann", std::nullopt, false});
    auto answer = gate.ask("pass-" + std::to_string(n++), "key-A");
    if (c.asks) {
      const auto prompt = gate.wait_prompt();
      ASSERT_TRUE(prompt);
      // The pin matches and is verified, so no warning is set: the settings alone caused this
      // prompt.
      EXPECT_FALSE(prompt->first_contact || prompt->key_changed || prompt->no_key);
      EXPECT_EQ(prompt->code, "48151623");
      EXPECT_EQ(prompt->role_text, "receiving");
      EXPECT_EQ(prompt->peer_tag, "ann");
      EXPECT_EQ(prompt->peer_key, "key-A");
      // This is a copy of the queued prompt, yet its answer reaches the waiting handler: copies
      // share one answer.
      prompt->answer(true);
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(answer.get());
      EXPECT_FALSE(gate.cells.peer.copy().verified);
    } else {
      // Waited for with a limit first, as get() alone would hang on a prompt nobody answers.
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(answer.get());
      EXPECT_TRUE(gate.cells.prompts.copy().empty());
      EXPECT_TRUE(gate.cells.peer.copy().verified);
      EXPECT_GT(tag::tag_pin("ann")->last_verified, 0);  // verified again now
      EXPECT_GT(gate.cells.repaint.requests(), 0u);
    }
  }
}

TEST_F(SecurityCode, PinFactsReachThePrompt) {
  struct Case {
    const char* what;
    std::optional<std::string> handle;
    std::optional<std::pair<std::string, bool>> pinned;  // key, verified
    std::optional<std::string> presented;
    // At most one is true in a row. Without a handle there is no name to look a pin up by, so all
    // three stay false.
    bool first_contact, key_changed, no_key;
  };
  const Case cases[] = {
      {"no handle", std::nullopt, std::pair<std::string, bool>("key-A", true), "key-A", false, false, false},
      {"nothing pinned yet", "ann", std::nullopt, "key-A", true, false, false},
      {"pinned, not verified", "ann", std::pair<std::string, bool>("key-A", false), "key-A", true, false, false},
      {"changed key", "ann", std::pair<std::string, bool>("key-A", true), "key-B", false, true, false},
      {"verified pin, no key", "ann", std::pair<std::string, bool>("key-A", true), std::nullopt, false, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous row's pin, so "nothing pinned yet" does not find key-A. On the first row
    // there is no file, which remove() accepts.
    std::filesystem::remove(home.path() + "/tag_pins.json");
    if (c.pinned) pin(c.pinned->first, c.pinned->second);
    Gate gate;
    // The profile that lets an equal verified pin pass unasked, so each prompt here comes from the
    // row's own facts.
    gate.security.profile = SecurityProfile::Simple;
    gate.cells.peer.set(TransferPeer{c.handle, std::nullopt, false});
    auto answer = gate.ask("facts-" + std::to_string(n++), c.presented);
    const auto prompt = gate.wait_prompt();
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->first_contact, c.first_contact);
    EXPECT_EQ(prompt->key_changed, c.key_changed);
    EXPECT_EQ(prompt->no_key, c.no_key);
    EXPECT_TRUE(prompt->waiting());
    prompt->answer(false);
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    // The prompt's own record is left alone: only a confirmed code pins.
    if (c.pinned) {
      // In the "changed key" row key-B was presented and refused, so key-A must still be stored.
      EXPECT_EQ(tag::tag_pin("ann")->pubkey, c.pinned->first);
    }
  }
}

TEST_F(SecurityCode, AnUnansweredPromptRejectsAtTheBoundOrWhenDropped) {
  {
    Gate gate(50ms);  // the five minutes, shortened
    auto answer = gate.ask("late", std::nullopt);
    const auto prompt = gate.wait_prompt();
    ASSERT_TRUE(prompt);
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(prompt->waiting());
    prompt->answer(true);  // too late: lost
  }
  {
    Gate gate;  // five minutes: only the drop can end this wait in time
    auto answer = gate.ask("dropped", std::nullopt);
    std::optional<SasPrompt> prompt = gate.wait_prompt();
    ASSERT_TRUE(prompt);
    // The test's own copy would keep the prompt alive, so it goes first; the queue's copy is then
    // the one whose removal ends the wait.
    prompt.reset();
    gate.cells.prompts.take();  // a disconnect empties the queue
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
  }
}

}  // namespace
}  // namespace quarn::gui
