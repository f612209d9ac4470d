#pragma once
// The daemon in the test's process, signed in, with a scripted hub: each hub request is answered by
// its path and query (the latest answer given for it, else the fallback), and every request the
// hub got is kept, so a test sees exactly what the daemon sent and what the page got back.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "tests/support/daemon/in_process.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "webd/cloud/tests/cloud_session.hpp"

namespace quarn::webd::test {

inline constexpr const char* SHARING_ISSUER = "http://127.0.0.1:9/realms/q";
inline constexpr const char* HOSTILE_TEXT = "<img src=x onerror=alert(1)>";

class SharingStub : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.ok());
    ASSERT_TRUE(daemon_.serving());
    sign_in(token_, SHARING_ISSUER);
  }

  // The hub's answer to `target` ("/storage/share") from now on.
  void answer(const std::string& target, quarn::testing::StubResponse response) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(target, std::move(response));
  }
  void fallback(quarn::testing::StubResponse response) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(response);
  }

  // "METHOD target" of every hub request so far.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : hub_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // The hub requests made since `from` requests had been made.
  std::vector<quarn::testing::StubRequest> since(std::size_t from) const {
    auto all = hub_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }

  quarn::testing::DaemonReply post(const std::string& route, const std::string& body) const {
    return daemon_.client().post(route, body);
  }

  static quarn::testing::InProcessDaemon::Options options(const std::string& signal_url) {
    quarn::testing::InProcessDaemon::Options o;
    o.seed = quarn::testing::InProcessDaemon::default_seed();
    o.seed.signal_url = signal_url;
    return o;
  }

  quarn::testing::StubResponse lookup(const quarn::testing::StubRequest& r) {
    std::lock_guard lock(mutex_);
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it)
      if (it->first == r.target) return it->second;
    return fallback_;
  }

  quarn::testing::RsaSigner key_;
  std::string token_ = account_token(key_, SHARING_ISSUER, "quarn-api", "webd-sharing", "premium");
  std::mutex mutex_;
  std::vector<std::pair<std::string, quarn::testing::StubResponse>> answers_;
  quarn::testing::StubResponse fallback_{404, R"({"error":"no such route"})"};
  quarn::testing::HttpStub hub_{[this](const quarn::testing::StubRequest& r) { return lookup(r); }};
  quarn::testing::InProcessDaemon daemon_{options(fmt::format("ws://127.0.0.1:{}/ws", hub_.port()))};
};

}  // namespace quarn::webd::test
