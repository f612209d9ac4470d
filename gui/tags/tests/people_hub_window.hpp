#pragma once
// A headless window signed in as @gui at the hub program (PostgreSQL behind its tag service), for
// the tests of people, contacts and chat: the handles claimed with fresh keys, the window's hub
// bearer, whole frames of a body the test gives until a condition holds, and the real command line
// of another account.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "gui/tags/tag_state.hpp"
#include "signal/bearer.hpp"
#include "tag/operations.hpp"
#include "tag/seed.hpp"
#include "tag/tests/hub_fixture.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui::testing {

// The `quarn` program of another account: a configuration folder, a home and a keyring of its own.
// Only the program uses the keyring's bus; the test process keeps the bus it had (on the keyring's,
// where no notification service answers, live chat lines did not reach the window's open chat).
struct CliAccount {
  std::map<std::string, std::string> env;
  std::string signal_url;

  quarn::testing::TempDir root{"quarn-people-cli"};
  const std::optional<std::string> bus_before = [] {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus ? std::optional<std::string>(bus) : std::nullopt;
  }();
  std::unique_ptr<quarn::testing::KeyringSession> keyring = std::make_unique<quarn::testing::KeyringSession>();
  quarn::testing::ProcessEnv own_bus{"DBUS_SESSION_BUS_ADDRESS", bus_before};

  // `quarn <args>` to its end (at most `limit`).
  quarn::testing::CommandResult run(std::vector<std::string> args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    return run_program("quarn", std::move(args), limit);
  }
  // `<program> <args>` of the programs built beside the tests (`quarn` or a variant of it) to its
  // end, `typed` on its standard input.
  quarn::testing::CommandResult run_program(const std::string& program, std::vector<std::string> args,
                                            std::chrono::milliseconds limit, const std::string& typed = {}) const {
    args.insert(args.begin(), quarn::testing::program_path(program));
    return quarn::testing::run_command(args, env, limit, typed);
  }
  // `quarn tag --signal <hub> <args>`.
  quarn::testing::CommandResult tag(std::vector<std::string> args,
                                    std::chrono::milliseconds limit = std::chrono::seconds(120)) const {
    args.insert(args.begin(), {"tag", "--signal", signal_url});
    return run(std::move(args), limit);
  }
};

class PeopleHubWindow : public tag::test::TagHubTest {
 protected:
  using Body = std::function<void(GuiApp&, Frame&)>;

  // Each of `handles` claimed by its account "<handle>-sub" with a key of its own.
  void claim_handles(std::initializer_list<const char*> handles) {
    for (const char* who : handles) {
      Ed25519Seed seed{};
      random_bytes(seed);
      auto claimed = run(tag::claim_tag(as(std::string(who) + "-sub"), who, tag::tag_public_key_text(seed)));
      ASSERT_TRUE(claimed) << who << ": " << claimed.error().display();
    }
  }
  // @gui and @cli claimed, each the other's contact.
  void claim_gui_and_cli_as_contacts() {
    ASSERT_NO_FATAL_FAILURE(claim_handles({"gui", "cli"}));
    ASSERT_TRUE(run(tag::request_contact(as("cli-sub"), "gui")));
    ASSERT_TRUE(run(tag::accept_contact(as("gui-sub"), "cli")));
  }
  // The window, signed in as gui-sub, drawing `body` in each frame.
  void open_window(Body body) {
    body_ = std::move(body);
    const tag::TagClient gui = as("gui-sub");
    auto token = run(gui.token());
    ASSERT_TRUE(token);
    set_signal_bearer(*token);  // what the sign-in leaves for the dial
    frames_.emplace();
    recorder_.emplace(app().repaint);
    app().signal_url = signal_url_;
    app().tag_view.token = gui.token;
    app().tag_enabled = true;
    app().sign_in.with([](SignInState& s) { s.account_id = "gui-sub"; });
  }
  void TearDown() override {
    if (frames_) {
      reset_tag_state(app().tag_view);  // the subscription ends before the runtime goes
      recorder_.reset();
      frames_.reset();
    }
    set_signal_bearer(std::nullopt);
    TagHubTest::TearDown();
  }

  // The command line of `sub`'s account, signed in by `quarn login --device` at the key set's
  // provider (its sign-in turned on here).
  void sign_in_cli(const std::string& sub = "cli-sub") {
    cli_.emplace();
    ASSERT_TRUE(cli_->keyring->ok()) << cli_->keyring->error();
    serve_sign_in_ = true;
    const std::string root = cli_->root.path();
    cli_->signal_url = signal_url_;
    cli_->env = {{"QUARN_CONFIG_ROOT", root + "/config"},
                 {"HOME", root + "/home"},
                 {"XDG_CONFIG_HOME", root + "/home/.config"},
                 {"XDG_DATA_HOME", root + "/home/.local/share"},
                 {"DBUS_SESSION_BUS_ADDRESS", cli_->keyring->bus_address()},
                 {"QUARN_OIDC_ISSUER", issuer()},
                 {"QUARN_OIDC_CLIENT_ID", sub},
                 {"QUARN_STUN_URL", "stun:127.0.0.1:9"},
                 {"QUARN_IP_ECHO_URL", "http://127.0.0.1:9/"}};
    const quarn::testing::CommandResult login = cli_->run({"login", "--device", "--signal", signal_url_});
    ASSERT_EQ(login.exit_code, 0) << login.output;
  }

  GuiApp& app() { return frames_->app(); }
  // One frame of the body, a second after the last.
  void frame() { frames_->run_frame_with(body_, std::chrono::seconds(1)); }
  // Whole frames, each after a job asked for one, until `done` holds (90 s at most).
  bool frames_until(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder_->posts();
      frame();
      if (done()) return true;
      recorder_->wait_for_post_after(seen, std::chrono::milliseconds(200));
    }
    return done();
  }

  // Whole frames of the application, each after a job asked for one or half a second, until
  // `done` holds (at most `bound`).
  bool app_frames_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = recorder_->posts();
      frames_->run_frame();
      if (done()) return true;
      recorder_->wait_for_post_after(seen, std::chrono::milliseconds(500));
    }
    return done();
  }

  std::optional<GuiFrames> frames_;
  std::optional<RepaintRecorder> recorder_;
  std::optional<CliAccount> cli_;

 private:
  Body body_;
};

}  // namespace quarn::gui::testing
