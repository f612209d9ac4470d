// The security-code dialog end to end: the window hosts through the real hub program, the real
// command-line receiver under the paranoid level asks the window to confirm too, and the dialog's
// answer decides the transfer.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/catalog/hash_pool.hpp"
#include "agent/jobs/transfer_job.hpp"
#include "core/env.hpp"
#include "core/proto.hpp"
#include "gui/app/security_code.hpp"
#include "gui/transfer/session_driver.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using quarn::testing::CommandResult;
using quarn::testing::TempDir;

constexpr const char* CODE = "gui-sas-test-code-0123456789-abcdef";
const std::string PAYLOAD(300'000, 's');

class SasTransfer : public ::testing::Test {
 protected:
  SasTransfer() : recorder_(app().repaint) {
    app().security_level = SecurityProfile::Standard;
    std::ofstream(dir_.path() + "/a.bin") << PAYLOAD;
    auto added = build_send_catalog(*app().send_catalog, dir_.path() + "/a.bin");
    EXPECT_TRUE(added);
    if (added) {
      EXPECT_TRUE(run_hash_pool(app().send_catalog, added->jobs));
    }
    std::vector<std::string> args = {"-addr", "127.0.0.1:0"};
    hub_ = std::make_unique<hub::testing::HubChild>(args);
    port_ = hub::testing::banner_port(hub_->wait_for_err("quarn-signal listening on ")).value_or(0);
  }

  GuiApp& app() { return frames_.app(); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

  std::shared_ptr<jobs::JobHandle> host() {
    SessionRequest r;
    r.role = SessionRole::Host;
    r.options.first_wait = 120s;
    r.options.later_wait = 60s;
    // QUIC on both sides: on a busy machine the automatic choice may move on to TLS over TCP while
    // the peer still sits on the first connection, and then the two sides answer different ones.
    r.options.transport = TransportKind::Quic;
    r.signal_url = url();
    r.code = CODE;
    r.progress = app().progress;
    r.status = app().transfer;
    r.epoch = app().transfer.with([](SessionStatus& s) {
      s = SessionStatus{.epoch = s.epoch + 1, .state = SESSION_CONNECTING};
      return s.epoch;
    });
    r.repaint = app().repaint;
    r.files = app().send_catalog;
    r.transfer_peer = app().transfer_peer;
    r.ask = security_code_handler({app().sas_prompts, app().transfer_peer, app().repaint});
    return run_send_session(std::move(r), app().runtime->executor());
  }

  // `quarn --security-profile paranoid recv` answering its own question with `typed`.
  std::future<CommandResult> receive(const std::string& typed) {
    std::filesystem::create_directories(out());
    std::map<std::string, std::string> env = {{"HOME", peer_.path()},
                                              {"QUARN_CONFIG_ROOT", peer_.path() + "/config"},
                                              {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
                                              {"QUARN_QUIC_DIRECT_UPGRADE", "off"}};
    std::vector<std::string> argv = {quarn::testing::program_path("quarn"), "--json", "--security-profile", "paranoid", "recv", "--transport", "quic",
                                     "--signal", url(), "--code", CODE, "--out", out()};
    return std::async(std::launch::async, [=] { return quarn::testing::run_command(argv, env, 180s, typed); });
  }
  std::string out() const { return dir_.path() + "/out"; }

  // Frame by frame, each after the application asked for one, until `done` holds.
  bool frames_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::uint64_t seen = recorder_.posts();
      frames_.run_frame();
      if (done()) return true;
      recorder_.wait_for_post_after(seen, 2s);
    }
    return false;
  }
  // Cancels the hosting and waits for it to end, so nothing of it outlives the test's runtime.
  void stop(const std::shared_ptr<jobs::JobHandle>& job) {
    job->cancel();
    auto transfer = std::dynamic_pointer_cast<TransferJob>(job);
    ASSERT_TRUE(transfer);
    auto ended = boost::asio::co_spawn(app().runtime->executor(), transfer->finished(), boost::asio::use_future);
    EXPECT_EQ(ended.wait_for(60s), std::future_status::ready);
  }
  bool dialog_shown() { return app().items.find("sas.accept") != nullptr; }

  // No bonded upgrade: a declined code ends the session while its dial may still be under way, and
  // that dial outlives the test's runtime.
  EnvOverride env_{{"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"},
                   {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
                   {"QUARN_QUIC_DIRECT_UPGRADE", "off"}};
  TempDir dir_{"quarn-gui-sas"};
  TempDir peer_{"quarn-gui-sas-peer"};
  testing::GuiFrames frames_;
  testing::RepaintRecorder recorder_;
  std::unique_ptr<hub::testing::HubChild> hub_;
  std::uint16_t port_ = 0;
};

TEST_F(SasTransfer, TheDialogsAnswerDecidesTheTransfer) {
  ASSERT_NE(port_, 0);
  struct Case {
    const char* what;
    const char* click;
    bool completes;
  };
  for (const Case c : {Case{"codes match", "sas.accept", true}, Case{"codes differ", "sas.reject", false}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out());
    auto job = host();
    auto received = receive("y\n");
    ASSERT_TRUE(frames_until([&] { return dialog_shown(); }));
    frames_.settle();  // the window takes its size in its second frame
    const std::string code = app().sas_prompts.copy().front().code;
    EXPECT_EQ(code.size(), 8u);
    EXPECT_TRUE(app().items.has_text(code));
    ASSERT_TRUE(frames_.click(c.click));
    frames_.settle();
    const CommandResult r = received.get();
    EXPECT_NE(r.output.find(code), std::string::npos) << r.output;  // the same 8 digits on both sides
    if (c.completes) {
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_EQ(quarn::testing::read_file_text(out() + "/a.bin"), PAYLOAD);
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_NE(r.output.find("SasRejected"), std::string::npos) << r.output;
      EXPECT_FALSE(std::filesystem::exists(out() + "/a.bin"));
      // The window's side stops too, with the refusal, and hosts the code no more.
      auto transfer = std::dynamic_pointer_cast<TransferJob>(job);
      ASSERT_TRUE(transfer);
      auto ended = boost::asio::co_spawn(app().runtime->executor(), transfer->finished(), boost::asio::use_future);
      ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << "the hosting went on after the code was refused";
      const Result<void> result = ended.get();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().wire, WireErrorKind::SasRejected) << result.error().message;
    }
    stop(job);
  }
}

TEST_F(SasTransfer, APeerThatDeclinesFirstTakesTheQuestionAway) {
  ASSERT_NE(port_, 0);
  auto job = host();
  auto received = receive("n\n");
  const CommandResult r = received.get();
  EXPECT_EQ(r.exit_code, 1) << r.output;
  // The prompt may have been drawn while the receiver decided; once its session stopped waiting
  // it is gone at the next frame, and no dialog is drawn again.
  EXPECT_TRUE(frames_until([&] { return app().sas_prompts.copy().empty() && !dialog_shown(); })) << r.output;
  frames_.run_frame();
  EXPECT_FALSE(dialog_shown());
  stop(job);
}

}  // namespace
}  // namespace quarn::gui
