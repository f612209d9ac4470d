#pragma once
// The daemon among the hosted world's users. A `DaemonUser` is a `CloudUser` whose HOME, XDG
// folders and keyring also hold a `quarnd` (so `quarn login` and the daemon share one sign-in), a
// chooser that answers the lines of a file the page scripts write, and a Chromium profile of its
// own. `DaemonSuite` starts the world, points the daemons' public-address lookup at an echo on
// loopback, runs the page scripts of this folder (each waits at named steps until the test has
// done its part), and prints each scenario's one JSON object.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "tests/e2e/cloud/world.hpp"
#include "tests/e2e/daemon/user_net.hpp"
#include "tests/support/daemon/client.hpp"
#include "tests/support/daemon/daemon_proc.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/page_browser/page_steps.hpp"
#include "tests/support/process.hpp"

namespace quarn::e2e {

class DaemonUser : public CloudUser {
 public:
  DaemonUser(std::string login, std::map<std::string, std::string> env);
  ~DaemonUser() override;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  quarn::testing::DaemonHome& daemon_home() { return *home_; }
  // From now on this user's daemon and browser run in `net` (which outlives them). Its client then
  // reaches the daemon only from a thread inside (`UserNet::inside`).
  void place(const UserNet& net) { net_ = &net; }
  // quarnd in this home with this user's environment and `extra`, `args` after its --addr; on
  // `port` when given (a restart where an open page still points). Empty once it serves, with its
  // CSRF token fetched; else what failed.
  std::string start_daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                           std::uint16_t port = 0);
  void stop_daemon();
  // A further quarnd of this user run to its end (a second start), with the same environment.
  quarn::testing::CommandResult run_daemon(const std::vector<std::string>& args);
  quarn::testing::DaemonProc& daemon() { return *daemon_; }
  // A client that sends what this user's page sends.
  quarn::testing::DaemonClient& client() { return *client_; }

  // The home's folder, symbolic links resolved (the daemon compares canonical paths).
  const std::string& root() const { return root_; }
  std::string work(const std::string& name) const { return root_ + "/work/" + name; }
  // The chooser gives the lines of this file.
  std::string pick_file() const { return root_ + "/pick"; }
  std::string profile_dir() const { return root_ + "/chromium"; }
  // What a page script needs of this user: entry URL, CSRF token, profile and pick file.
  json::Object page_config() const;

 private:
  std::shared_ptr<quarn::testing::DaemonHome> home_;
  std::string root_;
  std::unique_ptr<quarn::testing::DaemonProc> daemon_;
  std::unique_ptr<quarn::testing::DaemonClient> client_;
  const UserNet* net_ = nullptr;
  std::string error_;

  std::map<std::string, std::string> daemon_env(const std::map<std::string, std::string>& extra);
};

using Outcome = quarn::testing::PageSteps::Outcome;

// The answer the daemons' public-address lookup gets: an address of the documentation range.
std::unique_ptr<quarn::testing::HttpStub> public_address_echo();

class DaemonSuite : public ::testing::Test {
 protected:
  void SetUp() override;

  // A user of the world with a daemon home, not signed in yet (`sign_in`: through `quarn login`
  // in the same home, before any daemon starts, so the daemon starts signed in).
  DaemonUser& daemon_user(const std::string& login, bool sign_in);
  // The user's daemon on the world's hub (or `signal` instead), with `more` arguments.
  void start(DaemonUser& user, std::vector<std::string> more = {}, std::uint16_t port = 0);
  // Puts `user` in a namespace of its own, linked to this one (one user per test): its daemon,
  // its browser and the public-address echo its daemon asks. Before `start`.
  UserNet& own_network(DaemonUser& user);

  // Runs this folder's `script` with `config` (the sync folder and shots folder added) on a
  // thread of its own, so the test can act at its steps.
  std::future<Outcome> run_script(const std::string& script, json::Object config) const;
  // Waits for the script's step `name`; false when the script ended first (or never got there).
  bool reached(const std::string& name, std::future<Outcome>& script) const;
  void go(const std::string& name) const;
  // A file the script reads at a step (written before `go`).
  void hand(const std::string& name, const std::string& text) const;
  // The script's error once it ended, for a step it never reached.
  static std::string ended(std::future<Outcome>& script);

  // Prints the scenario's one JSON object on its own line.
  static void report(const std::string& scenario, json::Object facts);
  // build/artefacts/ui/e2e, where every scenario leaves the screenshots of its end state.
  static std::string shots_dir();

  std::unique_ptr<CloudWorld> world_;
  // The public-address lookup's answer.
  std::unique_ptr<quarn::testing::HttpStub> echo_;
  quarn::testing::PageSteps steps_;
  // Declared after the world: they go before it, while its namespace is there.
  std::unique_ptr<UserNet> user_net_;
  std::unique_ptr<quarn::testing::HttpStub> user_echo_;
};

}  // namespace quarn::e2e
