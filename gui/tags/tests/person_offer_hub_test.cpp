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
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/tags/tests/people_hub_window.hpp"
#include "gui/transfer/session_updates.hpp"
#include "tag/operations.hpp"

namespace quarn::gui {
namespace person_offer_hub_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes that do not compress.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string blake3_of(const fs::path& file) {
  const std::string bytes = quarn::testing::read_file_text(file.string());
  return digest_hex(blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// File name → BLAKE3 of each regular file in `folder` (not below it).
std::map<std::string, std::string> digests(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file()) out[e.path().filename().string()] = blake3_of(e.path());
  return out;
}

class PersonOfferHub : public testing::PeopleHubWindow {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(claim_gui_and_cli_as_contacts());
    ASSERT_NO_FATAL_FAILURE(sign_in_cli());
    open_window([](GuiApp&, Frame&) {});
    app().security_level = SecurityProfile::Standard;
    app().show_start = false;
    fs::create_directories(files_);
    fs::create_directories(out_);
  }
  void TearDown() override {
    // A session still running ends before the runtime goes.
    if (frames_ && app().transfer_task && transfer_active(app())) {
      const std::shared_ptr<jobs::JobHandle> job = app().transfer_task;
      disconnect_session(app());
      wait_for_end(job);
    }
    PeopleHubWindow::TearDown();
  }

  bool signed_in_at_hub() { return app().tag_view.subscribed && app().own_tag == std::optional<std::string>("gui"); }
  SessionStatus status() { return app().transfer.copy(); }
  std::optional<std::string> session_peer() {
    return app().transfer_peer.with([](const TransferPeer& p) { return p.tag; });
  }
  static void wait_for_end(const std::shared_ptr<jobs::JobHandle>& job) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const jobs::JobState state = job->status().state;
      if (state == jobs::JobState::Cancelled || state == jobs::JobState::Succeeded || state == jobs::JobState::Failed) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the session did not end";
  }
  // Two files of the given names in `folder`; their paths.
  static std::vector<std::string> two_files(const fs::path& folder, const char* first, const char* second) {
    std::ofstream(folder / first, std::ios::binary) << noise(300'000, 11);
    std::ofstream(folder / second, std::ios::binary) << "a short note\n";
    return {(folder / first).string(), (folder / second).string()};
  }
  // `quarn --yes tag …` running beside the frames (the security code is confirmed by the flag).
  std::future<quarn::testing::CommandResult> cli_in_background(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"--yes", "tag", "--signal", cli_->signal_url};
    full.insert(full.end(), args.begin(), args.end());
    return std::async(std::launch::async, [cli = &*cli_, full] { return cli->run(full, 240s); });
  }
  static bool ready(const std::future<quarn::testing::CommandResult>& f) { return f.wait_for(0s) == std::future_status::ready; }
  // The window's security-code question answered as matching, as the user does after comparing it
  // with the command line's; the code, or empty when the command line ended first.
  std::string confirm_code(const std::future<quarn::testing::CommandResult>& cli) {
    if (!app_frames_until([&] { return app().items.find("sas.accept") != nullptr || ready(cli); }, 180s)) return {};
    if (ready(cli)) return {};
    frames_->settle();  // the dialog takes its size in its second frame
    const std::string code = app().sas_prompts.copy().front().code;
    EXPECT_TRUE(frames_->click("sas.accept"));
    return code;
  }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  quarn::testing::TempDir dir_{"quarn-person-offer"};
  fs::path files_ = fs::path(dir_.path()) / "files";
  fs::path out_ = fs::path(dir_.path()) / "out";
};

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
  EXPECT_EQ(app().room_code, room) << "the host still serves the room";

  // Stopped, the Send page leaves the person's room for a fresh code.
  const std::shared_ptr<jobs::JobHandle> job = app().transfer_task;
  disconnect_session(app());
  wait_for_end(job);
  ASSERT_TRUE(app_frames_until([&] { return !transfer_active(app()) && !app().room_code.starts_with("t#"); }));
  EXPECT_EQ(app().page, PAGE_SEND);
  EXPECT_EQ(app().room_code.size(), 30u) << app().room_code;
}

TEST_F(PersonOfferHub, AnOfferFromTheCliAcceptedInTheWindowIsReceivedAtOnceAndWhole) {
  ASSERT_TRUE(app_frames_until([&] { return signed_in_at_hub(); })) << "subscribed " << app().tag_view.subscribed;
  app().save_dir = out_.string();
  const std::vector<std::string> paths = two_files(files_, "album.bin", "readme.txt");
  auto sending = cli_in_background({"send", "gui", paths[0], paths[1]});
  ASSERT_TRUE(app_frames_until([&] { return app().items.find("offer.accept") != nullptr || ready(sending); }))
      << ::testing::PrintToString(app().notices);
  ASSERT_FALSE(ready(sending)) << sending.get().output;
  EXPECT_TRUE(app().items.has_text("@cli wants to send you 2 files (300.0 KB)."));
  frames_->settle();  // the window takes its size in its second frame
  ASSERT_TRUE(frames_->click("offer.accept"));

  // Accepted while idle: the Receive page joins the person's room at once.
  ASSERT_TRUE(app_frames_until([&] { return app().room_code.starts_with("t#") && transfer_active(app()); }, 180s))
      << ::testing::PrintToString(app().notices);
  EXPECT_EQ(app().page, PAGE_RECEIVE);
  EXPECT_EQ(app().transfer_page, PAGE_RECEIVE);
  EXPECT_EQ(session_peer(), "cli");
  EXPECT_FALSE(app().session_target) << "the start took it";

  const std::string code = confirm_code(sending);
  ASSERT_FALSE(code.empty()) << (ready(sending) ? sending.get().output : "no question");
  ASSERT_TRUE(app_frames_until([&] { return status().files.size() == 2 && app().items.find("client.download_all"); }, 180s))
      << status().status_text;
  ASSERT_TRUE(frames_->click("client.download_all"));
  ASSERT_TRUE(app_frames_until([&] { return status().state == SESSION_DONE || status().state == SESSION_FAILED; }, 240s))
      << status().status_text;
  EXPECT_EQ(status().state, SESSION_DONE) << status().status_text;
  ASSERT_TRUE(app_frames_until([&] { return ready(sending); }, 120s));
  const quarn::testing::CommandResult sent = sending.get();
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
