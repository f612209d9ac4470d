#pragma once
// `quarn s3` run through the dispatcher in this process, with a throw-away configuration folder
// and a private gnome-keyring shared by the suite. The secret prompt reads from a pipe the test
// fills (closed and empty unless a test answers), so no test waits on a real terminal.

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/shell/dispatch.hpp"
#include "cli/shell/output.hpp"
#include "cli/storage/storage_command.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "s3/profile_store.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cli::testing {

using quarn::testing::ScopedEnv;

struct S3Run {
  bool ok = false;
  ErrorKind kind = ErrorKind::Other;
  std::string error;  // the command's error text
  std::string out, err;
};

// `quarn [--json] s3 <args>` through the dispatcher, its streams captured.
inline S3Run run_s3(std::vector<std::string> args, bool json = false) {
  args.insert(args.begin(), "s3");
  if (json) args.insert(args.begin(), "--json");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Runtime rt(2);
  auto f = boost::asio::co_spawn(rt.executor(), run_command(std::move(args)), boost::asio::use_future);
  auto outcome = f.get();
  S3Run r;
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  if (auto* ended = std::get_if<CommandEnding>(&outcome)) {
    const CommandResult* result = &ended->result;
    r.ok = result->has_value();
    if (!r.ok) {
      r.kind = result->error().kind;
      r.error = result->error().message;
    }
  } else {
    r.error = "(parse exit)";
  }
  return r;
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  Runtime rt(2);
  return boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future).get();
}

class StorageCommandTest : public quarn::test::KeyringStateTest {
 protected:
  void SetUp() override {
    KeyringStateTest::SetUp();
    clear_command_arms();
    DispatchServices services;
    services.sas_question = [](bool) { return SasHandler{}; };
    set_dispatch_services(services);
    install_command_arms();
    answer_prompt("");
  }
  void TearDown() override {
    clear_command_arms();
    set_dispatch_services({});
    set_storage_services({});
    close_prompt();
    KeyringStateTest::TearDown();
  }

  // The account with its profile key cached (sealed stores), or active without one (the secrets
  // then go to the credential store).
  void sign_in_with_key() { sign_in("alice"); }
  void sign_in_without_key() {
    set_active_account("alice");
    derive_profile_key(std::nullopt);
    ASSERT_FALSE(cached_profile_key().has_value());
  }

  // What the secret prompt will read: `text`, then the end of input.
  void answer_prompt(const std::string& text) {
    close_prompt();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(p[1]);
    prompt_fd_ = p[0];
    StorageServices s = storage_services();
    s.secret_input = prompt_fd_;
    set_storage_services(std::move(s));
  }
  void close_prompt() {
    if (prompt_fd_ >= 0) ::close(prompt_fd_);
    prompt_fd_ = -1;
  }

  S3Run s3(std::vector<std::string> args, bool json = false) { return run_s3(std::move(args), json); }

  std::vector<quarn::s3::Profile> saved() {
    auto p = quarn::s3::load_s3_profiles();
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : std::vector<quarn::s3::Profile>{};
  }
  // Saves the profiles and each one's secret, where the profile key (or its absence) puts it.
  void save(const std::vector<std::pair<quarn::s3::Profile, std::string>>& entries) {
    std::vector<quarn::s3::Profile> list;
    for (const auto& [p, secret] : entries) {
      list.push_back(p);
      ASSERT_TRUE(quarn::s3::s3_secret_key(p.id, secret));
    }
    ASSERT_TRUE(quarn::s3::save_s3_profiles(list));
  }
  std::string keyring_value(const std::string& id) {
    return keyring_->secret_tool({"lookup", "service", "quarn.s3", "entry", id}).output;
  }

  int prompt_fd_ = -1;
  // No test takes its secret or Drive client from the machine's environment.
  EnvOverride env_{{"QUARN_S3_SECRET", std::nullopt},
                   {"QUARN_GDRIVE_CLIENT_ID", std::nullopt},
                   {"QUARN_GDRIVE_CLIENT_SECRET", std::nullopt},
                   {"QUARN_GOOGLE_API_BASE", std::nullopt},
                   {"QUARN_AZURE_EMULATOR_URL", std::nullopt}};
};

inline quarn::s3::Profile profile(std::string id, std::string name, std::string provider, std::string bucket = "bk") {
  quarn::s3::Profile p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.provider_id = std::move(provider);
  p.bucket = std::move(bucket);
  return p;
}

}  // namespace quarn::cli::testing
