// The incoming-offer dialog in headless frames of the real application: when it stands aside, what
// it says about the offer and its sender, and where each answer leaves the offer.

#include "gui/security/offer_dialog.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "tag/pins.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

// Builds one queue entry from a list of names and sizes. The total is added up here and not passed
// in, so the size in the body's text follows from the list: two files of 1000 bytes give 2000,
// which the body test expects as "2.0 KB".
records::IncomingOffer offer(std::string id, std::string from, std::vector<std::pair<std::string, std::uint64_t>> files,
                             bool contact = false) {
  records::IncomingOffer o;
  o.id = std::move(id);
  o.from = std::move(from);
  for (auto& [name, size] : files) {
    o.files.push_back(TagFile{name, size});
    o.total_bytes += size;
  }
  o.is_contact = contact;
  return o;
}

class OfferDialog : public ::testing::Test {
 protected:
  // A level has to be chosen before the dialog will show, as the "no level chosen" case proves, so
  // the fixture sets one up front.
  OfferDialog() { app().security_level = SecurityProfile::Standard; }
  GuiApp& app() { return frames.app(); }
  // The accept button stands for the whole dialog. The items come from drawn frames, so run a
  // frame before asking.
  bool shown() { return app().items.find("offer.accept") != nullptr; }
  // Matches the beginning of a drawn text, not its middle: "• a.txt" would find a bullet line
  // whatever follows the name, but a sentence that merely mentions a.txt would not count.
  bool drew_text_starting(std::string_view start) {
    for (const auto& t : app().items.texts())
      if (t.starts_with(start)) return true;
    return false;
  }
  std::vector<std::string> queued() {
    std::vector<std::string> ids;
    for (const auto& o : app().incoming_offers) ids.push_back(o.id);
    return ids;
  }

  // The order of these three members matters. The path is built from the directory, and the
  // variable has to be set before the application starts. On the way out the application ends
  // first, then the variable is restored, then the directory goes.
  quarn::testing::TempDir home{"quarn-offer-dialog"};
  quarn::testing::ScopedEnv pins{"QUARN_TAG_PINS_PATH", (home.path() + "/tag_pins.json").c_str()};
  testing::GuiFrames frames;
};

TEST_F(OfferDialog, ItStandsAsideForTheLevelTheStopDialogAndAWaitingCode) {
  struct Case {
    const char* what;
    std::function<void(GuiApp&)> set;
    bool shown;
  };
  // The first case is the control: its set changes nothing and the dialog shows, so a hidden
  // dialog in the others is due to their one change.
  const Case cases[] = {
      {"nothing else open", [](GuiApp&) {}, true},
      {"no level chosen", [](GuiApp& a) { a.security_level.reset(); }, false},
      {"the stop dialog open", [](GuiApp& a) { a.stop_dialog_open = true; }, false},
      {"a security code waiting",
       [](GuiApp& a) { a.sas_prompts.with([](SasPrompts& q) { q.push_back(SasPrompt{.code = "12345678"}); }); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new application per case, so a level taken away or a stop dialog left open can't hide the
    // dialog in the next one.
    testing::GuiFrames f;
    f.app().security_level = SecurityProfile::Standard;
    f.app().incoming_offers.push_back(offer("o1", "ann", {{"a.txt", 10}}));
    // Runs after the level and the offer are in place, because one case has to take the level away
    // again.
    c.set(f.app());
    f.run_frame();
    EXPECT_EQ(f.app().items.find("offer.accept") != nullptr, c.shown);
    EXPECT_EQ(f.app().incoming_offers.size(), 1u);  // waiting, not answered
  }
}

TEST_F(OfferDialog, TheBodyNamesTheOfferAndWarnsOfAnUntrustedSender) {
  struct Case {
    const char* what;
    records::IncomingOffer o;
    bool pinned;
    std::vector<std::string> texts;
    std::vector<std::string> absent;
    bool box;
  };
  const std::string warning = "⚠ This sender is not a trusted contact.";
  const Case cases[] = {
      {"one file", offer("o1", "ann", {{"report.pdf", 1536}}), false,
       {"@ann wants to send you “report.pdf” (1.5 KB).", warning}, {"• report.pdf"}, false},
      {"two files listed", offer("o2", "ann", {{"a.txt", 1000}, {"b.txt", 1000}}), false,
       {"@ann wants to send you 2 files (2.0 KB).", "• a.txt  (1.0 KB)", "• b.txt  (1.0 KB)"}, {}, false},
      {"four files folded", offer("o4", "ann", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}}), false,
       {"@ann wants to send you 4 files (4 B)."}, {"• a  (1 B)"}, false},
      {"a pending contact: the box ticked, still warned", offer("o5", "ann", {{"a.txt", 10}}, true), false,
       {warning}, {}, true},
      {"a pinned sender", offer("o6", "ann", {{"a.txt", 10}}), true, {}, {warning}, false},
      // A sender's handle and file names show their unsafe characters as escapes.
      {"an override in the sender and the file", offer("o7", "bob\u202egnp.exe", {{"x\u202etxt.exe", 10}}), false,
       {"@bob\\u{202e}gnp.exe wants to send you “x\\u{202e}txt.exe” (10 B)."}, {"@bob\u202e"}, false},
      {"an override in the listed files", offer("o8", "bob", {{"a\u202etxt.exe", 1}, {"b.txt", 1}}), false,
       {"@bob wants to send you 2 files (2 B).", "• a\\u{202e}txt.exe  (1 B)", "• b.txt  (1 B)"}, {"• a\u202e"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one home, so a pin left from the pinned case would silence the warning in
    // those after it.
    std::filesystem::remove(home.path() + "/tag_pins.json");
    if (c.pinned) {
      ASSERT_TRUE(tag::record_verified_pin("ann", "key-A").has_value());
    }
    // Replaces the queue instead of adding to it, or the previous case's unanswered offer would
    // still be in front.
    app().incoming_offers = {c.o};
    app().add_trusted_offer.reset();
    frames.run_frame();
    // Has to stop the test here: with no dialog drawn, the checks for absent texts would pass
    // without proving anything.
    ASSERT_TRUE(shown());
    for (const auto& t : c.texts) EXPECT_TRUE(drew_text_starting(t)) << t;
    for (const auto& t : c.absent) EXPECT_FALSE(drew_text_starting(t)) << t;
    EXPECT_EQ(app().add_trusted, c.box);
    EXPECT_TRUE(app().items.find("contacts.add_trusted"));
  }
}

TEST_F(OfferDialog, EachAnswerLeavesTheOfferWhereItBelongs) {
  struct Case {
    const char* what;
    std::function<void(GuiApp&)> set;
    std::string answer;  // a button, or "escape"
    std::vector<std::string> queue_after;
    std::optional<std::string> notice;
  };
  // In the last two cases the accept is turned down by a rule, yet o1 leaves the window's queue
  // all the same and the notice tells the user why.
  const Case cases[] = {
      {"later shows the next one", [](GuiApp&) {}, "offer.later", {"o2"}, std::nullopt},
      {"escape is later", [](GuiApp&) {}, "escape", {"o2"}, std::nullopt},
      {"decline", [](GuiApp&) {}, "offer.decline", {"o2"}, std::nullopt},
      {"accept", [](GuiApp&) {}, "offer.accept", {"o2"}, std::nullopt},
      {"accept while a transfer runs",
       [](GuiApp& a) { a.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; }); }, "offer.accept",
       {"o2"}, "A transfer is already running — accept the offer once it finishes."},
      {"accept while one's own offer waits",
       [](GuiApp& a) { a.session_target = SessionTarget{"t#room", "bob", "out-1", false}; }, "offer.accept", {"o2"},
       "Your offer to @bob is ready to send — start or cancel it before accepting an incoming offer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::GuiFrames f;
    GuiApp& a = f.app();
    a.security_level = SecurityProfile::Standard;
    // Signed in (the frame forgets a signed-out user's offers and targets), past the account's
    // first frames, which reset its tag state.
    a.sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
    f.settle();
    a.incoming_offers = {offer("o1", "ann", {{"a.txt", 10}}), offer("o2", "bob", {{"b.txt", 20}})};
    c.set(a);
    f.settle();  // the window takes its size in its second frame
    ASSERT_TRUE(a.items.find("offer.accept"));
    // Escape is a bare key press and needs a frame to be taken in. After a click the queue is read
    // straight away, so the answer must have had its effect by the time click returns.
    if (c.answer == "escape") {
      f.press(GLFW_KEY_ESCAPE);
      f.run_frame();
    } else {
      ASSERT_TRUE(f.click(c.answer));
    }
    std::vector<std::string> ids;
    for (const auto& o : a.incoming_offers) ids.push_back(o.id);
    EXPECT_EQ(ids, c.queue_after);
    // The answer's own rule texts; a started decline or accept may add its job's outcome later
    // (there is no tag service here), which this test does not judge.
    const auto rule_notices = [&] {
      std::vector<std::string> out;
      for (const std::string& n : a.notices)
        if (n.starts_with("A transfer is already running") || n.starts_with("Your offer to")) out.push_back(n);
      return out;
    };
    // Compares the whole list, so the same notice given twice fails as well as a missing one.
    if (c.notice) EXPECT_EQ(rule_notices(), std::vector<std::string>{*c.notice});
    else EXPECT_TRUE(rule_notices().empty());
    f.settle();
    EXPECT_TRUE(a.items.has_text("@bob wants to send you “b.txt” (20 B).")) << "the next offer, next frame";
  }
}

}  // namespace
}  // namespace quarn::gui
