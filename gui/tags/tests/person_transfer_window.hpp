#pragma once
// Transfers between the window signed in as @gui and the real `quarn` program signed in as @cli,
// each the other's contact, against the hub program with PostgreSQL behind its tag service: files
// to offer, BLAKE3 digests to compare, the command line running beside the frames, and the
// window's security-code question answered as the user does. The window's pins live in a file of
// the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "core/integrity.hpp"
#include "gui/pages/offer_lines.hpp"
#include "gui/tags/tests/people_hub_window.hpp"
#include "gui/transfer/session_updates.hpp"

namespace quarn::gui::testing {

class PersonTransferWindow : public PeopleHubWindow {
 protected:
  void SetUp() override {
    TagHubTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(claim_gui_and_cli_as_contacts());
    ASSERT_NO_FATAL_FAILURE(sign_in_cli());
    open_window([](GuiApp&, Frame&) {});
    app().security_level = SecurityProfile::Standard;
    app().show_start = false;
    std::filesystem::create_directories(files_);
    std::filesystem::create_directories(out_);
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

  // Bytes that do not compress.
  static std::string noise(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen());
    return out;
  }
  static std::string blake3_of(const std::filesystem::path& file) {
    const std::string bytes = quarn::testing::read_file_text(file.string());
    return digest_hex(blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  // File name → BLAKE3 of each regular file in `folder` (not below it).
  static std::map<std::string, std::string> digests(const std::filesystem::path& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.is_regular_file()) out[e.path().filename().string()] = blake3_of(e.path());
    return out;
  }
  // Every path in and below `folder`, partial files and folders included.
  static std::vector<std::string> everything_in(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) out.push_back(e.path().string());
    return out;
  }
  // Two files of the given names in `folder`; their paths.
  static std::vector<std::string> two_files(const std::filesystem::path& folder, const char* first, const char* second,
                                            std::uint64_t seed = 11) {
    std::ofstream(folder / first, std::ios::binary) << noise(300'000, seed);
    std::ofstream(folder / second, std::ios::binary) << "a short note\n";
    return {(folder / first).string(), (folder / second).string()};
  }

  bool signed_in_at_hub() { return app().tag_view.subscribed && app().own_tag == std::optional<std::string>("gui"); }
  SessionStatus status() { return app().transfer.copy(); }
  std::optional<std::string> session_peer() {
    return app().transfer_peer.with([](const TransferPeer& p) { return p.tag; });
  }
  static void wait_for_end(const std::shared_ptr<jobs::JobHandle>& job) {
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      const jobs::JobState state = job->status().state;
      if (state == jobs::JobState::Cancelled || state == jobs::JobState::Succeeded || state == jobs::JobState::Failed) return;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the session did not end";
  }

  // `quarn --yes tag --signal <hub> <args>` running beside the frames: the flag confirms the
  // command line's code unless the window asked for verification, and then `typed` answers it.
  // With `faults`, the fault variant of the program runs them (`quarn_faulty <faults> --yes …`).
  std::future<quarn::testing::CommandResult> cli_in_background(const std::vector<std::string>& args,
                                                               const std::string& typed = {},
                                                               const std::vector<std::string>& faults = {}) {
    std::vector<std::string> full = faults;
    full.insert(full.end(), {"--yes", "tag", "--signal", cli_->signal_url});
    full.insert(full.end(), args.begin(), args.end());
    const std::string program = faults.empty() ? "quarn" : "quarn_faulty";
    return std::async(std::launch::async, [cli = &*cli_, full, typed, program] {
      return cli->run_program(program, full, std::chrono::seconds(240), typed);
    });
  }
  static bool ready(const std::future<quarn::testing::CommandResult>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  bool dialog_shown() { return app().items.find("sas.accept") != nullptr || app().items.find("sas.abort") != nullptr; }

  // Whole frames until the window's offer dialog is drawn with the contacts it fetched on opening,
  // settled; false when `ended` held first. Until the contacts come the dialog warns of a sender it
  // does not know, and the line going away moves the buttons, so a click waits for them.
  bool wait_for_offer_dialog(const std::function<bool()>& ended) {
    if (!app_frames_until([&] {
          return (app().items.find("offer.accept") != nullptr && sender_is_contact(app().tag_view, "cli")) || ended();
        }))
      return false;
    if (ended()) return false;
    frames_->settle();  // the window takes its size in its second frame
    return app().items.find("offer.accept") != nullptr;
  }
  // Accept in the window's offer dialog once it is drawn, or false when the command line ended
  // first. With `shown`, the dialog is expected to show that text before the click.
  bool accept_in_offer_dialog(const std::function<bool()>& ended, const std::string& shown = {}) {
    if (!wait_for_offer_dialog(ended)) return false;
    if (!shown.empty()) {
      EXPECT_TRUE(app().items.has_text(shown)) << shown;
    }
    return frames_->click("offer.accept");
  }
  bool accept_in_offer_dialog(const std::future<quarn::testing::CommandResult>& cli, const std::string& shown = {}) {
    return accept_in_offer_dialog([&] { return ready(cli); }, shown);
  }

  // Whole frames until the window's security-code dialog is drawn or `ended` held; the dialog
  // settled (it takes its size in its second frame), or false.
  bool wait_for_code_dialog(const std::function<bool()>& ended) {
    using namespace std::chrono_literals;
    if (!app_frames_until([&] { return dialog_shown() || ended(); }, 180s)) return false;
    if (ended()) return false;
    frames_->settle();
    return dialog_shown();
  }
  bool wait_for_code_dialog(const std::future<quarn::testing::CommandResult>& cli) {
    return wait_for_code_dialog([&] { return ready(cli); });
  }
  // The window's security-code question answered as matching, as the user does after comparing it
  // with the command line's; the code, or empty when the command line ended first.
  std::string confirm_code(const std::future<quarn::testing::CommandResult>& cli) {
    if (!wait_for_code_dialog(cli)) return {};
    const std::string code = app().sas_prompts.copy().front().code;
    EXPECT_TRUE(frames_->click("sas.accept"));
    return code;
  }

  // Once the session lists `files` rows, "Download all", then the session's end and the command
  // line's; what the command line did, or none (with the failure added) when a step never came.
  std::optional<quarn::testing::CommandResult> download_all_from(std::future<quarn::testing::CommandResult>& cli,
                                                                 std::size_t files) {
    if (!app_frames_until([&] { return status().files.size() == files && app().items.find("client.download_all"); },
                          std::chrono::seconds(180))) {
      ADD_FAILURE() << "no file list: " << status().status_text;
      return std::nullopt;
    }
    EXPECT_TRUE(frames_->click("client.download_all"));
    if (!app_frames_until([&] { return status().state == SESSION_DONE || status().state == SESSION_FAILED; },
                          std::chrono::seconds(240))) {
      ADD_FAILURE() << "the session did not end: " << status().status_text;
      return std::nullopt;
    }
    EXPECT_EQ(status().state, SESSION_DONE) << status().status_text;
    if (!app_frames_until([&] { return ready(cli); }, std::chrono::seconds(120))) {
      ADD_FAILURE() << "the command line did not end";
      return std::nullopt;
    }
    return cli.get();
  }

  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}, {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
  quarn::testing::TempDir dir_{"quarn-person-transfer"};
  std::filesystem::path files_ = std::filesystem::path(dir_.path()) / "files";
  std::filesystem::path out_ = std::filesystem::path(dir_.path()) / "out";
  // The window's pins: a file of this test's alone.
  EnvOverride pins_{{"QUARN_TAG_PINS_PATH", (std::filesystem::path(dir_.path()) / "tag_pins.json").string()}};
};

}  // namespace quarn::gui::testing
