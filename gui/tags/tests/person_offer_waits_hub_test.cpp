// Offers to a person that cannot start at once, against the hub program with PostgreSQL behind its
// tag service: @gui is whole headless frames of the application, @cli the real `quarn` program, and
// the two trust each other.
// - The window's offer keeps the hub's expiry time: it stays until sixty seconds after it, then
//   goes with its notice.
// - @cli accepts the window's offer while the window runs another session: the window only tells
//   the user to press Send; once that session is stopped, Send delivers the files whole.
// - The two directions wait for each other: an incoming offer accepted just before another session
//   starts becomes the waiting receive ("press Receive"); @cli accepting the window's own offer
//   meanwhile waits behind it, is announced once that receive has started and is sent after it; an
//   offer accepted in the window while the own accepted offer waits is refused with its notice.
// - An offer accepted in the offer window during a session is refused as busy and nothing comes;
//   Escape puts another off; both stay open at the hub, and once the session is over the first is
//   received from the Receive page whole and the second declined.
// - @cli gives up (Ctrl-C at its own security-code question) before the window's answer: told so,
//   the window's question goes and its session ends at once with the peer's cancel; nothing arrives
//   and nothing is pinned.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/app/person_offers.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/tags/tests/person_transfer_window.hpp"
#include "gui/transfer/transfer_start.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"

namespace quarn::gui {
namespace person_offer_waits_hub_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string PRESS_SEND = "@cli accepted your offer \u2014 press Send to start the transfer.";
const std::string PRESS_RECEIVE = "Ready to receive from @cli \u2014 press Receive to start.";
const std::string SEND_FIRST =
    "Your offer to @cli is ready to send \u2014 start or cancel it before accepting an incoming offer.";
const std::string BUSY = "A transfer is already running \u2014 accept the offer once it finishes.";

class PersonOfferWaits : public testing::PersonTransferWindow {
 protected:
  bool noticed(const std::string& text) { return std::ranges::count(app().notices, text) > 0; }

  // The Send page holding `paths`, offered to @cli; the hub's offer, or none.
  std::optional<records::OutgoingOffer> offer_to_cli(const std::vector<std::string>& paths) {
    switch_page(app(), PAGE_SEND);
    scan_send_catalog(app(), paths);
    if (!app_frames_until([&] { return app().send_added_files.size() == paths.size(); })) return std::nullopt;
    app().send_to_person = true;
    app().target_tag = "cli";
    frames_->settle();
    if (!frames_->click("action.primary")) return std::nullopt;
    if (!app_frames_until([&] { return app().outgoing_offer.has_value(); })) return std::nullopt;
    return app().outgoing_offer;
  }
  // A session of the Send page on a fresh code that nobody joins: a transfer running, not with @cli.
  bool host_a_code() {
    switch_page(app(), PAGE_SEND);
    app().send_to_person = false;
    frames_->settle();
    if (!frames_->click("action.primary")) return false;
    return app_frames_until([&] { return transfer_active(app()); }) && !app().room_code.starts_with("t#") &&
           !session_peer();
  }
  // The running session stopped as the Stop button's dialog does, and the frames after it.
  bool stop_session() {
    const std::shared_ptr<jobs::JobHandle> job = app().transfer_task;
    disconnect_session(app());
    wait_for_end(job);
    return app_frames_until([&] { return !transfer_active(app()); });
  }
  // The ids of the incoming offers the Receive page lists.
  std::vector<std::string> listed_incoming() {
    std::vector<std::string> ids;
    for (const TagEvent* e : pending_offer_events(app().tag_view)) ids.push_back(e->id);
    return ids;
  }
  // The ids of the offers to @gui the hub holds open.
  std::vector<std::string> open_at_hub() {
    std::vector<std::string> ids;
    auto offers = run(tag::list_tag_offers(as("gui-sub")));
    EXPECT_TRUE(offers) << offers.error().display();
    if (offers)
      for (const auto& o : offers->incoming) ids.push_back(o.id);
    return ids;
  }
  // Advances the window's clock so that the next frame reads `when`.
  void frame_at(std::int64_t when) {
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(when));
    // Rounded up: a clock a fraction short of `when` reads the second before it.
    frames_->clock().advance(std::chrono::ceil<std::chrono::milliseconds>(at - frames_->clock().wall_now()) - 16ms);
    frames_->run_frame(16ms);
  }
  static std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

TEST_F(PersonOfferWaits, TheHubsExpiryHoldsSixtySecondsMoreThenTheOfferGoesWithItsNotice) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); }));
  const std::int64_t before = unix_now();
  const auto offer = offer_to_cli(two_files(files_, "late.bin", "late.txt"));
  ASSERT_TRUE(offer) << ::testing::PrintToString(app().notices);
  EXPECT_GT(offer->expires_at, before) << "the hub gives every offer an end";
  // The command line sees the same offer waiting for it.
  const quarn::testing::CommandResult listed = cli_->tag({"offers"});
  ASSERT_EQ(listed.exit_code, 0) << listed.output;
  EXPECT_NE(listed.output.find(offer->id), std::string::npos) << listed.output;

  frame_at(offer->expires_at + 60);
  ASSERT_TRUE(app().outgoing_offer) << "still within the grace";
  EXPECT_FALSE(noticed("Your offer to @cli expired without an answer."));
  frame_at(offer->expires_at + 61);
  EXPECT_FALSE(app().outgoing_offer);
  EXPECT_TRUE(noticed("Your offer to @cli expired without an answer.")) << ::testing::PrintToString(app().notices);
  EXPECT_EQ(std::ranges::count(app().notices, "Your offer to @cli expired without an answer."), 1);
}

TEST_F(PersonOfferWaits, AnAcceptDuringAnotherSessionWaitsForSendWhichThenDeliversTheFilesWhole) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); }));
  const auto offer = offer_to_cli(two_files(files_, "photo.bin", "note.txt"));
  ASSERT_TRUE(offer) << ::testing::PrintToString(app().notices);
  ASSERT_TRUE(host_a_code()) << app().room_code;
  const std::string other_room = app().room_code;

  auto accepting = cli_in_background({"offers", "accept", offer->id, "--out", out_.string()});
  ASSERT_TRUE(app_frames_until([&] { return noticed(PRESS_SEND) || ready(accepting); }, 180s))
      << ::testing::PrintToString(app().notices);
  ASSERT_FALSE(ready(accepting)) << accepting.get().output;
  ASSERT_TRUE(app().session_target);
  EXPECT_TRUE(app().session_target->room.starts_with("t#")) << app().session_target->room;
  EXPECT_EQ(app().session_target->peer, "cli");
  EXPECT_FALSE(app().session_target->incoming);
  ASSERT_TRUE(app().outgoing_offer);
  EXPECT_EQ(app().outgoing_offer->state, "accepted");
  // Nothing started: the other session goes on in its own room.
  EXPECT_EQ(app().room_code, other_room);
  EXPECT_FALSE(session_peer());
  EXPECT_TRUE(everything_in(out_).empty());

  ASSERT_TRUE(stop_session());
  frames_->settle();
  ASSERT_TRUE(frames_->click("action.primary")) << "Send";
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(session_peer(), "cli");
  EXPECT_FALSE(app().session_target) << "the start took it";
  const std::string code = confirm_code(accepting);
  ASSERT_FALSE(code.empty()) << (ready(accepting) ? accepting.get().output : "no question");
  ASSERT_TRUE(app_frames_until([&] { return ready(accepting); }, 240s)) << "the receive did not end";
  const quarn::testing::CommandResult received = accepting.get();
  ASSERT_EQ(received.exit_code, 0) << received.output;
  EXPECT_NE(received.output.find(code), std::string::npos) << received.output;
  EXPECT_EQ(digests(out_), digests(files_)) << received.output;
}

TEST_F(PersonOfferWaits, AnAcceptInTheOfferWindowDuringASessionIsBusyAndEscapeIsLaterBothStayOpen) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); }));
  app().save_dir = out_.string();
  const fs::path first_files = files_ / "first", second_files = files_ / "second";
  fs::create_directories(first_files);
  fs::create_directories(second_files);
  const std::vector<std::string> first_paths = two_files(first_files, "album.bin", "readme.txt", 21);
  const std::vector<std::string> second_paths = two_files(second_files, "other.bin", "other.txt", 22);
  switch_page(app(), PAGE_SEND);
  scan_send_catalog(app(), {(files_ / "first" / "readme.txt").string()});
  ASSERT_TRUE(app_frames_until([&] { return app().send_added_files.size() == 1; }));
  ASSERT_TRUE(host_a_code());

  // Accepted while the session runs: the busy notice, off the window's queue, still listed, and
  // the sender still waiting.
  auto first = cli_in_background({"send", "gui", first_paths[0], first_paths[1]});
  ASSERT_TRUE(accept_in_offer_dialog(first, "@cli wants to send you 2 files (300.0 KB).")) << "offer window";
  ASSERT_TRUE(app_frames_until([&] { return noticed(BUSY); })) << ::testing::PrintToString(app().notices);
  ASSERT_EQ(listed_incoming().size(), 1u);
  const std::string first_id = listed_incoming()[0];
  // Escape on the next one puts it off.
  auto second = cli_in_background({"send", "gui", second_paths[0], second_paths[1]});
  ASSERT_TRUE(wait_for_offer_dialog([&] { return ready(second); }));
  EXPECT_TRUE(app().items.has_text("@cli wants to send you 2 files (300.0 KB)."));
  frames_->press(GLFW_KEY_ESCAPE);
  ASSERT_TRUE(app_frames_until([&] { return app().incoming_offers.empty() && !app().items.find("offer.later"); }));
  ASSERT_EQ(listed_incoming().size(), 2u);
  const std::string second_id = listed_incoming()[0] == first_id ? listed_incoming()[1] : listed_incoming()[0];
  EXPECT_FALSE(app().session_target) << "nothing waits to be received";
  EXPECT_FALSE(session_peer());
  EXPECT_TRUE(everything_in(out_).empty());
  std::vector<std::string> open = open_at_hub();
  std::ranges::sort(open);
  std::vector<std::string> both = {first_id, second_id};
  std::ranges::sort(both);
  EXPECT_EQ(open, both);
  EXPECT_FALSE(ready(first));
  EXPECT_FALSE(ready(second));
  EXPECT_EQ(std::ranges::count(app().notices, BUSY), 1) << "Escape is no accept";

  // The session over, the first is received from the Receive page and the second declined there.
  ASSERT_TRUE(stop_session());
  switch_page(app(), PAGE_RECEIVE);
  frames_->settle();
  const auto row_of = [&](const std::string& id) {
    const std::vector<std::string> ids = listed_incoming();
    return std::to_string(std::ranges::find(ids, id) - ids.begin());
  };
  ASSERT_TRUE(frames_->click("offer.accept:" + row_of(first_id)));
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(session_peer(), "cli");
  const std::string code = confirm_code(first);
  ASSERT_FALSE(code.empty()) << (ready(first) ? first.get().output : "no question");
  const std::optional<quarn::testing::CommandResult> ended = download_all_from(first, 2);
  ASSERT_TRUE(ended);
  const quarn::testing::CommandResult& sent = *ended;
  EXPECT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_EQ(digests(out_), digests(first_files));

  frames_->settle();
  ASSERT_TRUE(frames_->click("offer.decline:" + row_of(second_id)));
  ASSERT_TRUE(app_frames_until([&] { return ready(second); }, 180s));
  EXPECT_NE(second.get().output.find("@gui declined the offer"), std::string::npos);
  EXPECT_EQ(digests(out_), digests(first_files)) << "nothing of the declined offer";
}

TEST_F(PersonOfferWaits, TheTwoDirectionsWaitForEachOtherAndThenEachDeliversWhole) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); }));
  const fs::path mine = files_ / "mine", theirs = files_ / "theirs", extra = files_ / "extra";
  const fs::path window_out = out_ / "window", cli_out = out_ / "cli";
  for (const fs::path& d : {mine, theirs, extra, window_out, cli_out}) fs::create_directories(d);
  app().save_dir = window_out.string();
  const auto offer = offer_to_cli(two_files(mine, "mine.bin", "mine.txt", 31));
  ASSERT_TRUE(offer) << ::testing::PrintToString(app().notices);

  // @cli's offer, put off and then accepted on the Receive page; before the hub's answer is taken
  // (the card is drawn after the frame takes answers) the user starts another session on Send.
  const std::vector<std::string> their_paths = two_files(theirs, "theirs.bin", "theirs.txt", 32);
  auto sending = cli_in_background({"send", "gui", their_paths[0], their_paths[1]});
  ASSERT_TRUE(wait_for_offer_dialog([&] { return ready(sending); }));
  frames_->press(GLFW_KEY_ESCAPE);
  ASSERT_TRUE(app_frames_until([&] { return app().incoming_offers.empty() && !app().items.find("offer.later"); }));
  switch_page(app(), PAGE_RECEIVE);
  frames_->settle();
  ASSERT_EQ(listed_incoming().size(), 1u);
  ASSERT_TRUE(frames_->click("offer.accept:0"));
  switch_page(app(), PAGE_SEND);
  start_transfer_session(app());
  ASSERT_TRUE(transfer_active(app())) << ::testing::PrintToString(app().notices);
  const std::string other_room = app().room_code;
  EXPECT_FALSE(other_room.starts_with("t#")) << other_room;

  // The accepted offer waits for Receive.
  ASSERT_TRUE(app_frames_until([&] { return noticed(PRESS_RECEIVE); })) << ::testing::PrintToString(app().notices);
  ASSERT_TRUE(app().session_target);
  EXPECT_TRUE(app().session_target->incoming);
  EXPECT_EQ(app().session_target->peer, "cli");
  EXPECT_TRUE(app().session_target->room.starts_with("t#"));
  EXPECT_EQ(app().room_code, other_room);

  // @cli accepts the window's offer meanwhile: it waits behind the receive, unannounced.
  auto accepting = cli_in_background({"offers", "accept", offer->id, "--out", cli_out.string()});
  ASSERT_TRUE(app_frames_until([&] { return !app().tag_view.accepted_offers.empty() || ready(accepting); }))
      << "the hub's event";
  ASSERT_FALSE(ready(accepting)) << accepting.get().output;
  for (int i = 0; i < 3; ++i) frames_->run_frame();
  EXPECT_EQ(app().tag_view.accepted_offers.size(), 1u) << "kept for a later frame";
  EXPECT_TRUE(app().session_target && app().session_target->incoming);
  EXPECT_FALSE(noticed(PRESS_SEND));
  ASSERT_TRUE(app().outgoing_offer);
  EXPECT_NE(app().outgoing_offer->state, "accepted");

  // The other session stopped, Receive takes the waiting receive; the window's own accepted offer
  // is then announced, to be sent after it.
  ASSERT_TRUE(stop_session());
  switch_page(app(), PAGE_RECEIVE);
  frames_->settle();
  ASSERT_TRUE(frames_->click("action.primary")) << "Receive";
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(session_peer(), "cli");
  ASSERT_TRUE(app_frames_until([&] { return noticed(PRESS_SEND); })) << ::testing::PrintToString(app().notices);
  ASSERT_TRUE(app().session_target);
  EXPECT_FALSE(app().session_target->incoming);
  EXPECT_TRUE(app().tag_view.accepted_offers.empty());
  const std::string code = confirm_code(sending);
  ASSERT_FALSE(code.empty()) << (ready(sending) ? sending.get().output : "no question");
  const std::optional<quarn::testing::CommandResult> ended = download_all_from(sending, 2);
  ASSERT_TRUE(ended);
  const quarn::testing::CommandResult& sent = *ended;
  EXPECT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_EQ(digests(window_out), digests(theirs));

  // Another offer of @cli accepted while the own accepted offer waits: only the notice; the offer
  // stays listed and open, the waiting send stays.
  const std::vector<std::string> extra_paths = two_files(extra, "extra.bin", "extra.txt", 33);
  auto third = cli_in_background({"send", "gui", extra_paths[0], extra_paths[1]});
  app().notices.clear();
  ASSERT_TRUE(accept_in_offer_dialog(third)) << "offer window";
  ASSERT_TRUE(app_frames_until([&] { return app().incoming_offers.empty(); }));
  EXPECT_EQ(app().notices, std::vector<std::string>{SEND_FIRST});
  EXPECT_FALSE(transfer_active(app()));
  ASSERT_TRUE(app().session_target);
  EXPECT_FALSE(app().session_target->incoming);
  ASSERT_EQ(listed_incoming().size(), 1u);
  EXPECT_EQ(open_at_hub(), listed_incoming());
  EXPECT_FALSE(ready(third));

  // Send sends the waiting offer.
  switch_page(app(), PAGE_SEND);
  frames_->settle();
  ASSERT_TRUE(frames_->click("action.primary")) << "Send";
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(app().transfer_page, PAGE_SEND);
  // @cli's key was verified by the receive: no question this time.
  bool asked = false;
  ASSERT_TRUE(app_frames_until([&] { return (asked |= dialog_shown()), ready(accepting); }, 240s))
      << "the receive did not end";
  EXPECT_FALSE(asked);
  const quarn::testing::CommandResult received = accepting.get();
  ASSERT_EQ(received.exit_code, 0) << received.output;
  EXPECT_EQ(digests(cli_out), digests(mine)) << received.output;

  // The third offer declined from the Receive page ends its send.
  ASSERT_TRUE(stop_session());
  switch_page(app(), PAGE_RECEIVE);
  frames_->settle();
  ASSERT_TRUE(frames_->click("offer.decline:0"));
  ASSERT_TRUE(app_frames_until([&] { return ready(third); }, 180s));
  EXPECT_NE(third.get().output.find("@gui declined the offer"), std::string::npos);
  EXPECT_EQ(digests(window_out), digests(theirs)) << "nothing of the declined offer";
}

// `quarn <args>` of @cli in the background with its standard input open and silent, so that it
// waits at its own security-code question until a signal ends it; its output in a log.
struct WaitingCli {
  WaitingCli(const testing::CliAccount& cli, const std::string& folder, std::vector<std::string> args)
      : log(folder + "/cli.log"), fifo(folder + "/cli.stdin") {
    ::mkfifo(fifo.c_str(), 0600);
    writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer of our own that never writes
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" <\"$0\"", fifo,
                                     quarn::testing::program_path("quarn")};
    argv.insert(argv.end(), args.begin(), args.end());
    process = quarn::testing::ChildProcess(argv, log, cli.env);
  }
  ~WaitingCli() {
    process.stop();
    if (writer >= 0) ::close(writer);
  }
  std::string output() const { return quarn::testing::read_file_text(log); }

  std::string log, fifo;
  int writer = -1;
  quarn::testing::ChildProcess process;
};

TEST_F(PersonOfferWaits, APeerThatGivesUpBeforeTheAnswerTakesTheQuestionAwayAndNothingArrives) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); }));
  app().save_dir = out_.string();
  const std::vector<std::string> paths = two_files(files_, "album.bin", "readme.txt");
  WaitingCli cli(*cli_, dir_.path(), {"tag", "--signal", cli_->signal_url, "send", "gui", paths[0], paths[1]});
  const auto gone = [&] { return !cli.process.running(); };
  ASSERT_TRUE(accept_in_offer_dialog(gone)) << cli.output();
  ASSERT_TRUE(wait_for_code_dialog(gone)) << cli.output();
  const std::string code = app().sas_prompts.copy().front().code;
  // The command line asks its own user the same code; Ctrl-C there, before the window answers.
  ASSERT_TRUE(app_frames_until([&] { return cli.output().find(code) != std::string::npos || gone(); }))
      << cli.output();
  ASSERT_FALSE(gone()) << cli.output();
  ASSERT_EQ(::kill(cli.process.pid(), SIGINT), 0);
  ASSERT_TRUE(app_frames_until([&] { return gone(); })) << cli.output();
  EXPECT_NE(cli.output().find("quarn: interrupted — the receiver was told the transfer is cancelled"),
            std::string::npos)
      << cli.output();

  // Told so, the window's question leaves with its session, which ends without a byte (without
  // the word it would wait for the quiet connection to time out).
  ASSERT_TRUE(app_frames_until([&] { return app().sas_prompts.copy().empty() && !transfer_active(app()); }, 120s))
      << status().status_text;
  frames_->run_frame();
  EXPECT_FALSE(dialog_shown());
  EXPECT_EQ(status().state, SESSION_FAILED);
  EXPECT_EQ(status().status_text,
            "the connection ended before the security code was confirmed (closed by peer: 0: cancelled)");
  EXPECT_TRUE(app().items.has_text(status().status_text)) << "the page shows why";
  EXPECT_EQ(everything_in(out_), std::vector<std::string>{});
  EXPECT_FALSE(tag::tag_pin("cli")) << "no answer, no pin";
}

}  // namespace
}  // namespace person_offer_waits_hub_test
}  // namespace quarn::gui
