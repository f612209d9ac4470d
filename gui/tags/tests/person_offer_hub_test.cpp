// Offers to a person over a real transfer, against the hub program with PostgreSQL behind its tag
// service and sign-in required: @gui (whole headless frames of the application) and @cli (the real
// `quarn` program, signed in by itself, with a keyring of its own) trust each other.
// - @gui offers two files from the Send page; `quarn tag offers accept` takes them: the window, idle,
//   starts the send in the person's room at once, the security code is confirmed in its dialog, and
//   the files reach @cli whole (BLAKE3). Once the session is stopped, the Send page shows a fresh
//   code.
// - `quarn tag send gui` offers two files; Accept in the window's offer dialog receives them at once
//   on the Receive page, whole (BLAKE3), and the code field is empty again afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/tags/tests/person_transfer_window.hpp"
#include "tag/operations.hpp"

namespace quarn::gui {
namespace person_offer_hub_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PersonOfferHub : public testing::PersonTransferWindow {};

TEST_F(PersonOfferHub, AnOfferToTheCliStartsTheSendWhenAcceptedAndTheFilesArriveWhole) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); })) << "subscribed " << app().tag_view.subscribed;
  const std::vector<std::string> paths = two_files(files_, "photo.bin", "note.txt");
  switch_page(app(), PAGE_SEND);
  scan_send_catalog(app(), paths);
  ASSERT_TRUE(app_frames_until([&] { return app().send_added_files.size() == 2; }));
  app().send_to_person = true;
  app().target_tag = "cli";
  frames_->settle();
  ASSERT_TRUE(frames_->click("action.primary"));
  ASSERT_TRUE(app_frames_until([&] { return app().outgoing_offer.has_value(); }))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(app().outgoing_offer->to, "cli");
  EXPECT_EQ(app().outgoing_offer->total_bytes, 300'013u);
  EXPECT_FALSE(transfer_active(app())) << "nothing starts before the answer";
  const std::string offer_id = app().outgoing_offer->id;

  // The command line accepts; the window, idle, sends in the room the hub named at once.
  auto accepting = cli_in_background({"offers", "accept", offer_id, "--out", out_.string()});
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(app().page, PAGE_SEND);
  EXPECT_EQ(app().transfer_page, PAGE_SEND);
  EXPECT_FALSE(app().outgoing_offer) << "the start took the offer";
  EXPECT_FALSE(app().session_target);
  EXPECT_EQ(session_peer(), "cli");
  const std::string room = app().room_code;

  const std::string code = confirm_code(accepting);
  ASSERT_FALSE(code.empty()) << (ready(accepting) ? accepting.get().output : "no question");
  ASSERT_TRUE(app_frames_until([&] { return ready(accepting); }, 240s)) << "the receive did not end";
  const quarn::testing::CommandResult received = accepting.get();
  ASSERT_EQ(received.exit_code, 0) << received.output;
  EXPECT_NE(received.output.find(code), std::string::npos) << "the same code on both sides: " << received.output;
  EXPECT_EQ(digests(out_), digests(files_)) << received.output;

  // The person has the files: the hosting ends by itself as done, with no wait in a room nobody
  // else may join, and the Send page leaves the person's room for a fresh code.
  ASSERT_TRUE(app_frames_until([&] { return !transfer_active(app()) && !app().room_code.starts_with("t#"); }))
      << int(app().transfer.copy().state) << " " << app().transfer.copy().status_text << " " << room;
  EXPECT_EQ(app().transfer.copy().state, SESSION_DONE) << app().transfer.copy().status_text;
  EXPECT_EQ(app().page, PAGE_SEND);
  EXPECT_EQ(app().room_code.size(), 30u) << app().room_code;
}

TEST_F(PersonOfferHub, AnOfferFromTheCliAcceptedInTheWindowIsReceivedAtOnceAndWhole) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); })) << "subscribed " << app().tag_view.subscribed;
  app().save_dir = out_.string();
  const std::vector<std::string> paths = two_files(files_, "album.bin", "readme.txt");
  auto sending = cli_in_background({"send", "gui", paths[0], paths[1]});
  const bool accepted = accept_in_offer_dialog(sending, "@cli wants to send you 2 files (300.0 KB).");
  ASSERT_FALSE(ready(sending)) << sending.get().output;
  ASSERT_TRUE(accepted) << ::testing::PrintToString(app().notices);

  // Accepted while idle: the Receive page joins the person's room at once.
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(app().page, PAGE_RECEIVE);
  EXPECT_EQ(app().transfer_page, PAGE_RECEIVE);
  EXPECT_EQ(session_peer(), "cli");
  EXPECT_FALSE(app().session_target) << "the start took it";

  const std::string code = confirm_code(sending);
  ASSERT_FALSE(code.empty()) << (ready(sending) ? sending.get().output : "no question");
  const std::optional<quarn::testing::CommandResult> ended = download_all_from(sending, 2);
  ASSERT_TRUE(ended);
  const quarn::testing::CommandResult& sent = *ended;
  EXPECT_EQ(sent.exit_code, 0) << sent.output;
  EXPECT_NE(sent.output.find("sent to @gui"), std::string::npos) << sent.output;
  EXPECT_NE(sent.output.find(code), std::string::npos) << "the same code on both sides: " << sent.output;
  EXPECT_EQ(digests(out_), digests(files_));

  // The session over, the Receive page's code field is empty again.
  frames_->run_frame();
  EXPECT_EQ(app().page, PAGE_RECEIVE);
  EXPECT_EQ(app().room_code, "");
}

}  // namespace
}  // namespace person_offer_hub_test
}  // namespace quarn::gui
