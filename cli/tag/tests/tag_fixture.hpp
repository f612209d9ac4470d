#pragma once
// `quarn tag` run through the dispatcher in this process, against a scripted tag service on
// loopback. The account is signed in with its profile key; the seed's lookup also asks the
// credential store, a private gnome-keyring shared by the suite.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/shell/dispatch.hpp"
#include "cli/shell/output.hpp"
#include "cli/tag/tag_services.hpp"
#include "core/runtime.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/keyring.hpp"

namespace quarn::cli::testing {

using quarn::testing::HttpStub;
using quarn::testing::StubRequest;
using quarn::testing::StubResponse;

struct TagRun {
  bool ok = false;
  std::string error;  // the command's error text
  std::string out, err;
};

// `quarn [--json] tag <args>` through the dispatcher, its streams captured.
inline TagRun run_tag(std::vector<std::string> args, bool json = false) {
  args.insert(args.begin(), "tag");
  if (json) args.insert(args.begin(), "--json");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Runtime rt(2);
  auto f = boost::asio::co_spawn(rt.executor(), run_command(std::move(args)), boost::asio::use_future);
  auto outcome = f.get();
  TagRun r;
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  if (auto* ended = std::get_if<CommandEnding>(&outcome)) {
    const CommandResult* result = &ended->result;
    r.ok = result->has_value();
    if (!r.ok) r.error = result->error().message;
  } else {
    r.error = "(parse exit)";
  }
  return r;
}

inline boost::asio::awaitable<Result<std::string>> stub_token() { co_return std::string("tok-tag"); }

class TagCommandTest : public quarn::test::KeyringStateTest {
 protected:
  void SetUp() override {
    KeyringStateTest::SetUp();
    ASSERT_TRUE(stub_.ok());
    clear_command_arms();
    DispatchServices services;
    services.access_token = stub_token;
    services.sas_question = [](bool) { return SasHandler{}; };
    set_dispatch_services(services);
    install_command_arms();  // puts the profile-key fetch back after the reset
    sign_in("alice");
  }
  void TearDown() override {
    clear_command_arms();
    set_dispatch_services({});
    set_tag_services({});
    KeyringStateTest::TearDown();
  }

  // The answer for "METHOD target"; anything not scripted is a 404.
  void reply(const std::string& request, StubResponse response) {
    std::lock_guard lock(mu_);
    replies_[request] = std::move(response);
  }

  TagRun tag(std::vector<std::string> args, bool json = false) { return run_tag(std::move(args), json); }

  std::vector<StubRequest> requests() const { return stub_.requests(); }

  std::mutex mu_;
  std::map<std::string, StubResponse> replies_;
  HttpStub stub_{[this](const StubRequest& r) {
    std::lock_guard lock(mu_);
    auto it = replies_.find(r.method + " " + r.target);
    if (it == replies_.end()) return StubResponse{404, R"({"error":"no such route"})"};
    return it->second;
  }};
  quarn::testing::ScopedEnv tag_url_{"QUARN_TAG_URL", stub_.base_url() + "/tag"};
};

}  // namespace quarn::cli::testing
