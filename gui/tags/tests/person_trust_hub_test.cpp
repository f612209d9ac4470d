// Key pins over real person transfers: the window signed in as @gui, the real `quarn` program as
// @cli on the other side, the hub program with PostgreSQL behind its tag service between them.
// - The first transfer from @cli asks with the first-time note and pins the key @cli presented; the
//   next one with that key passes without a dialog and the status bar names the verified peer; with
//   the enforce switch on the dialog is back, plainly, for the same key.
// - @cli installed afresh (a new keyring, so a new identity seed): the dialog warns that the key has
//   CHANGED, Enter aborts (no byte moves, the pin stays); Trust new key replaces the pin.
// - A peer presenting no key for a verified pin (the fault variant of `quarn` accepting the window's
//   offer): the missing-key warning; Abort moves no byte, continuing sends the files; neither pins.
// - A question left unanswered past the window's limit (shortened here) stops the session, and the
//   prompt is gone at the next frame.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <GLFW/glfw3.h>

#include "agent/session/sas.hpp"
#include "core/clock.hpp"
#include "core/settings/security_profile.hpp"
#include "gui/app/security_code.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/tags/tests/person_transfer_window.hpp"
#include "gui/tags/tests/tag_test_support.hpp"
#include "tag/operations.hpp"
#include "tag/pins.hpp"

namespace quarn::gui {
namespace person_trust_hub_test {
namespace {

using namespace std::chrono_literals;
using quarn::testing::CommandResult;

class PersonTrustHub : public testing::PersonTransferWindow {
 protected:
  void SetUp() override {
    PersonTransferWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    app().save_dir = out_.string();
    ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); })) << "subscribed " << app().tag_view.subscribed;
  }

  // Whole frames until `done`, noting whether the security-code dialog or a prompt was ever there.
  bool frames_watching(const std::function<bool()>& done, bool& asked, std::chrono::seconds bound = 180s) {
    return app_frames_until(
        [&] {
          if (dialog_shown() || !app().sas_prompts.copy().empty()) asked = true;
          return done();
        },
        bound);
  }

  // `quarn tag send gui` of two fresh files, accepted in the window's offer dialog, the window in
  // the person's room; the running command line.
  std::future<CommandResult> offer_from_cli(std::uint64_t seed, const std::string& typed = {}) {
    std::filesystem::remove_all(files_);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(files_);
    std::filesystem::create_directories(out_);
    const std::vector<std::string> paths = two_files(files_, "album.bin", "readme.txt", seed);
    auto sending = cli_in_background({"send", "gui", paths[0], paths[1]}, typed);
    const bool accepted = accept_in_offer_dialog(sending);
    if (ready(sending)) {
      ADD_FAILURE() << "the command line ended before the offer: " << sending.get().output;
      return {};
    }
    EXPECT_TRUE(accepted) << ::testing::PrintToString(app().notices) << testing::tag_digest(app().tag_view);
    EXPECT_TRUE(app_frames_until([&] { return (app().room_code.starts_with("t#") && transfer_active(app())) || ready(sending); }))
        << ::testing::PrintToString(app().notices) << " dialog " << dialog_shown() << " offer "
        << (app().items.find("offer.accept") != nullptr) << " queue " << app().incoming_offers.size() << " room "
        << app().room_code << " state " << int(status().state) << " " << status().status_text << " "
        << testing::tag_digest(app().tag_view);
    EXPECT_EQ(session_peer(), "cli");
    return sending;
  }

  // The offered files downloaded and whole on both sides; the command line's output.
  std::string receive_whole(std::future<CommandResult>& sending) {
    EXPECT_TRUE(app_frames_until(
        [&] { return (status().files.size() == 2 && app().items.find("client.download_all")) || ready(sending); }, 180s))
        << status().status_text;
    EXPECT_TRUE(frames_->click("client.download_all"));
    EXPECT_TRUE(app_frames_until([&] { return status().state == SESSION_DONE || status().state == SESSION_FAILED; }, 240s))
        << status().status_text;
    EXPECT_EQ(status().state, SESSION_DONE) << status().status_text;
    EXPECT_TRUE(app_frames_until([&] { return ready(sending); }, 120s));
    if (!ready(sending)) return {};
    const CommandResult sent = sending.get();
    EXPECT_EQ(sent.exit_code, 0) << sent.output;
    EXPECT_EQ(digests(out_), digests(files_)) << sent.output;
    EXPECT_EQ(digests(out_).size(), 2u);
    EXPECT_TRUE(app_frames_until([&] { return !transfer_active(app()); }));
    return sent.output;
  }

  // The window's session stopped by its own refusal: the command line fails, nothing arrived.
  void expect_refused(std::future<CommandResult>& sending) {
    EXPECT_TRUE(app_frames_until([&] { return !transfer_active(app()) && ready(sending); }, 180s))
        << status().status_text;
    if (!ready(sending)) return;
    const CommandResult sent = sending.get();
    EXPECT_NE(sent.exit_code, 0) << sent.output;
    EXPECT_EQ(sent.output.find("sent to @gui"), std::string::npos) << sent.output;
    EXPECT_EQ(everything_in(out_), std::vector<std::string>{}) << "a refused transfer moves no byte";
    frames_->run_frame();
    EXPECT_FALSE(dialog_shown());
    EXPECT_TRUE(app().sas_prompts.copy().empty());
  }

  // The command line installed afresh for the same account: a new home, keyring and configuration,
  // and so a new identity seed on its next person transfer.
  void reinstall_cli() { ASSERT_NO_FATAL_FAILURE(sign_in_cli()); }

  std::optional<tag::Pin> cli_pin() { return tag::tag_pin("cli"); }

};

TEST_F(PersonTrustHub, TheFirstTransferPinsTheKeyTheNextPassesSilentlyUnlessEnforced) {
  // First transfer: asked, with the first-time note; confirming pins the presented key, verified.
  EXPECT_FALSE(cli_pin());
  auto first = offer_from_cli(1);
  ASSERT_TRUE(wait_for_code_dialog(first)) << (ready(first) ? first.get().output : "no question");
  const SasPrompt asked = app().sas_prompts.copy().front();
  ASSERT_TRUE(asked.peer_key) << "the command line presents its identity key";
  EXPECT_TRUE(asked.first_contact);
  EXPECT_FALSE(asked.key_changed || asked.no_key);
  EXPECT_TRUE(app().items.has_text("You are the receiver."));
  EXPECT_TRUE(app().items.has_text("Verifying with @cli"));
  EXPECT_TRUE(app().items.has_text("First transfer with @cli — confirming pins their key for next time."));
  EXPECT_TRUE(app().items.find("sas.reject"));
  const auto before_pin = static_cast<std::int64_t>(unix_now_seconds());
  ASSERT_TRUE(frames_->click("sas.accept"));
  const std::string first_output = receive_whole(first);
  EXPECT_NE(first_output.find(asked.code), std::string::npos) << "the same code on both sides: " << first_output;
  const std::optional<tag::Pin> pinned = cli_pin();
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->pubkey, *asked.peer_key);
  EXPECT_TRUE(pinned->verified);
  EXPECT_GE(pinned->first_seen, before_pin);

  // Same key, "standard", no request from the peer: no dialog in any frame, the peer verified.
  bool prompted = false;
  bool named_verified = false;
  auto second = offer_from_cli(2);
  ASSERT_TRUE(frames_watching(
      [&] {
        if (app().items.has_text("Verified @cli")) named_verified = true;
        return (status().files.size() == 2 && app().items.find("client.download_all")) || ready(second);
      },
      prompted))
      << status().status_text;
  EXPECT_TRUE(named_verified) << "the status bar names the verified peer";
  EXPECT_TRUE(app().transfer_peer.copy().verified);
  (void)receive_whole(second);
  EXPECT_FALSE(prompted) << "a verified pin of the same key asks nothing";
  const std::optional<tag::Pin> renewed = cli_pin();
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->pubkey, pinned->pubkey);
  EXPECT_EQ(renewed->first_seen, pinned->first_seen);
  EXPECT_GE(renewed->last_verified, pinned->last_verified);

  // The enforce switch on: the same verified key is asked for again, as a plain confirmation. The
  // window now asks its peer to verify too, so the command line's user answers for herself.
  app().enforce_verification = true;
  auto third = offer_from_cli(3, "y\n");
  ASSERT_TRUE(wait_for_code_dialog(third)) << (ready(third) ? third.get().output : "no question");
  const SasPrompt enforced = app().sas_prompts.copy().front();
  EXPECT_FALSE(enforced.first_contact || enforced.key_changed || enforced.no_key);
  EXPECT_TRUE(app().items.has_text("Verifying with @cli"));
  EXPECT_FALSE(app().items.has_text("First transfer with @cli — confirming pins their key for next time."));
  EXPECT_FALSE(app().items.has_text("Verified @cli"));
  ASSERT_TRUE(frames_->click("sas.accept"));
  (void)receive_whole(third);
  EXPECT_EQ(cli_pin()->pubkey, pinned->pubkey);
}

TEST_F(PersonTrustHub, ARegeneratedKeyIsACHANGEDWarningThatEnterAbortsAndTrustReplaces) {
  auto first = offer_from_cli(4);
  ASSERT_FALSE(confirm_code(first).empty()) << (ready(first) ? first.get().output : "no question");
  (void)receive_whole(first);
  const std::optional<tag::Pin> old_pin = cli_pin();
  ASSERT_TRUE(old_pin);
  ASSERT_TRUE(old_pin->verified);

  ASSERT_NO_FATAL_FAILURE(reinstall_cli());
  // Time passes on the window's clock before the new key is met.
  frames_->clock().advance(std::chrono::seconds(5));

  // The new key: the red warning, no "Verifying with", Abort focused so that Enter aborts.
  auto aborted = offer_from_cli(5);
  ASSERT_TRUE(wait_for_code_dialog(aborted)) << (ready(aborted) ? aborted.get().output : "no question");
  const SasPrompt changed = app().sas_prompts.copy().front();
  EXPECT_TRUE(changed.key_changed);
  ASSERT_TRUE(changed.peer_key);
  EXPECT_NE(*changed.peer_key, old_pin->pubkey);
  EXPECT_TRUE(app().items.has_text("@cli's security key has CHANGED"));
  EXPECT_FALSE(app().items.has_text("Verifying with @cli"));
  EXPECT_TRUE(app().items.find("sas.abort"));
  EXPECT_TRUE(app().items.find("sas.trust_new_key"));
  EXPECT_FALSE(app().items.find("sas.reject"));
  frames_->press(GLFW_KEY_ENTER);
  frames_->run_frame();
  expect_refused(aborted);
  EXPECT_EQ(cli_pin(), old_pin) << "an aborted warning keeps the pin";

  // Asked again, Trust new key: the files arrive and the new key replaces the pin, first seen now.
  auto trusted = offer_from_cli(6);
  ASSERT_TRUE(wait_for_code_dialog(trusted)) << (ready(trusted) ? trusted.get().output : "no question");
  const SasPrompt again = app().sas_prompts.copy().front();
  EXPECT_TRUE(again.key_changed);
  EXPECT_EQ(again.peer_key, changed.peer_key);
  ASSERT_TRUE(frames_->click("sas.trust_new_key"));
  (void)receive_whole(trusted);
  const std::optional<tag::Pin> new_pin = cli_pin();
  ASSERT_TRUE(new_pin);
  EXPECT_EQ(new_pin->pubkey, *changed.peer_key);
  EXPECT_TRUE(new_pin->verified);
  EXPECT_GT(new_pin->first_seen, old_pin->first_seen);
}

TEST_F(PersonTrustHub, APeerWithoutAKeyForAVerifiedPinIsWarnedAndNeitherAnswerPins) {
  const tag::Pin verified{"bm90LXRoaXMtcGVlcnMta2V5LWJ1dC1hLXZlcmlmaWVkLW9uZQ==", true, 1'700'000'000, 1'700'000'100};
  {
    tag::PinFile file;
    file.pins[tag::pin_key("cli")] = verified;
    ASSERT_TRUE(tag::save_pin_file(file));
  }
  const std::vector<std::string> paths = two_files(files_, "photo.bin", "note.txt", 7);
  struct Case {
    const char* what;
    const char* click;
    bool arrives;
  };
  for (const Case c : {Case{"Abort", "sas.abort", false}, Case{"Codes match", "sas.accept", true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);
    // The window offers; @cli accepts with a program that presents no identity key in the session.
    switch_page(app(), PAGE_SEND);
    if (app().send_added_files.empty()) scan_send_catalog(app(), paths);
    ASSERT_TRUE(app_frames_until([&] { return app().send_added_files.size() == 2; }));
    app().send_to_person = true;
    app().target_tag = "cli";
    frames_->settle();
    ASSERT_TRUE(frames_->click("action.primary"));
    ASSERT_TRUE(app_frames_until([&] { return app().outgoing_offer.has_value(); })) << ::testing::PrintToString(app().notices);
    const std::string offer_id = app().outgoing_offer->id;
    auto receiving = cli_in_background({"offers", "accept", offer_id, "--out", out_.string()}, {}, {"--identity-key", "none"});
    ASSERT_TRUE(app_frames_until(
        [&] { return (app().room_code.starts_with("t#") && transfer_active(app())) || ready(receiving); }, 180s))
        << ::testing::PrintToString(app().notices);

    ASSERT_TRUE(wait_for_code_dialog(receiving)) << (ready(receiving) ? receiving.get().output : "no question");
    const SasPrompt missing = app().sas_prompts.copy().front();
    EXPECT_TRUE(missing.no_key);
    EXPECT_FALSE(missing.peer_key);
    EXPECT_TRUE(app().items.has_text("@cli presented no identity key"));
    EXPECT_TRUE(app().items.has_text("You are the sender."));
    EXPECT_FALSE(app().items.has_text("Verifying with @cli"));
    EXPECT_TRUE(app().items.find("sas.abort"));
    EXPECT_FALSE(app().items.find("sas.reject"));
    ASSERT_TRUE(frames_->click(c.click));

    ASSERT_TRUE(app_frames_until([&] { return ready(receiving); }, 240s)) << "the receive did not end";
    const CommandResult received = receiving.get();
    EXPECT_NE(received.output.find(missing.code), std::string::npos) << "the same code on both sides: " << received.output;
    if (c.arrives) {
      EXPECT_EQ(received.exit_code, 0) << received.output;
      EXPECT_EQ(digests(out_), digests(files_)) << received.output;
    } else {
      EXPECT_NE(received.exit_code, 0) << received.output;
      EXPECT_EQ(everything_in(out_), std::vector<std::string>{}) << "a refused transfer moves no byte";
      // The window stops hosting with the engine's refusal.
      EXPECT_TRUE(app_frames_until([&] { return !transfer_active(app()); }, 60s)) << status().status_text;
      EXPECT_EQ(status().state, SESSION_FAILED);
      EXPECT_EQ(status().status_text, sas_abort_message(SAS_ROLE_SENDER, true));
    }
    EXPECT_EQ(cli_pin(), verified) << "a missing key pins nothing";
    // The window's session over (stopped by the refusal, or ended here after the files went).
    if (transfer_active(app())) {
      const std::shared_ptr<jobs::JobHandle> job = app().transfer_task;
      disconnect_session(app());
      wait_for_end(job);
    }
    ASSERT_TRUE(app_frames_until([&] { return !transfer_active(app()) && !app().room_code.starts_with("t#"); }));
    EXPECT_FALSE(dialog_shown());
  }
}

TEST_F(PersonTrustHub, AQuestionLeftUnansweredPastTheLimitStopsTheSessionAndLeaves) {
  // The window's limit, shortened from its five minutes; long enough for the frames to draw it.
  app().sas_answer_bound = 8s;

  auto sending = offer_from_cli(8);
  bool asked = false;
  ASSERT_TRUE(frames_watching([&] { return dialog_shown() || ready(sending); }, asked))
      << (ready(sending) ? sending.get().output : "no question");
  ASSERT_FALSE(ready(sending)) << sending.get().output;
  // No answer: the window's session stops by itself with the engine's refusal and the prompt leaves.
  expect_refused(sending);
  EXPECT_EQ(status().state, SESSION_FAILED);
  EXPECT_EQ(status().status_text, sas_abort_message(SAS_ROLE_RECEIVER, true));
  EXPECT_FALSE(cli_pin()) << "an unanswered question pins nothing";
}

}  // namespace
}  // namespace person_trust_hub_test
}  // namespace quarn::gui
