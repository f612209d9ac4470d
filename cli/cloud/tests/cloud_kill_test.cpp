// The quarn program itself stopped in the middle of `cloud up` and `cloud down`, signed in by its
// own device login and talking to the hub program through a forwarder that can hold the traffic: a killed upload run again sends only the parts the hub does not hold, an interrupt
// ends the process with its status and stores nothing at the target, and a stopped download
// leaves the older local file whole until the next run replaces it.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_hub_suite.hpp"
#include "cli/cloud/tests/program_run.hpp"
#include "cli/cloud/tests/request_tap.hpp"
#include "signal-server/tests/hub_child.hpp"
#include "tests/support/http_stub.hpp"
#include "tests/support/jwt_signer.hpp"
#include "tests/support/keyring.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::testing::read_file_text;
using quarn::testing::TempDir;

constexpr std::uint64_t BIG = 200ull << 20;
// Holding the traffic past half the file lets the first parts in flight through whole and stops
// the later ones, whatever the part size and fan-out.
constexpr std::uint64_t HELD_AFTER = 100ull << 20;

// The part numbers of `n=` in the tap's part requests.
std::vector<std::uint32_t> part_numbers(const std::vector<std::string>& requests) {
  std::vector<std::uint32_t> out;
  static const std::regex part(R"(^PUT /storage/upload/part\?.*\bn=(\d+))");
  for (const auto& r : requests) {
    std::smatch m;
    if (std::regex_search(r, m, part)) out.push_back(static_cast<std::uint32_t>(std::stoul(m[1])));
  }
  return out;
}

struct HeldParts {
  std::uint32_t part_count = 0;
  std::set<std::uint32_t> have;
};

// The part count and `have` list of the first status answer among the hub's replies.
std::optional<HeldParts> status_have(const std::vector<std::string>& replies) {
  static const std::regex have(R"re("have":\[([0-9,]*)\])re");
  static const std::regex count(R"re("partCount":(\d+))re");
  for (const auto& text : replies) {
    std::smatch m, c;
    if (!std::regex_search(text, m, have) || !std::regex_search(text, c, count)) continue;
    HeldParts out;
    out.part_count = static_cast<std::uint32_t>(std::stoul(c[1]));
    const std::string list = m[1];
    std::size_t at = 0;
    while (at < list.size()) {
      const auto cut = list.find(',', at);
      out.have.insert(static_cast<std::uint32_t>(std::stoul(list.substr(at, cut - at))));
      if (cut == std::string::npos) break;
      at = cut + 1;
    }
    return out;
  }
  return std::nullopt;
}

class CloudKillTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(idp_.ok());
    ASSERT_TRUE(keyring_.ok()) << keyring_.error();
    create_database("cloudkill");
    hub_.emplace(std::vector<std::string>{"-addr", "127.0.0.1:0"},
                 std::map<std::string, std::string>{{"QUARN_PG", url()},
                                                    {"QUARN_CLOUD_DIR", store_.path()},
                                                    {"QUARN_CLOUD_LIMITS", R"({"free":[0,0,0]})"},
                                                    {"QUARN_REQUIRE_AUTH", "on"},
                                                    {"QUARN_OIDC_ISSUER", issuer_},
                                                    {"QUARN_OIDC_AUDIENCE", AUDIENCE}});
    const std::string err = hub_->wait_for_err("quarn-signal: auth");
    const auto port = hub::testing::banner_port(err);
    ASSERT_TRUE(port) << err;
    tap_ = std::make_unique<RequestTap>(*port);
    ASSERT_TRUE(tap_->ok());
    env_ = {{"QUARN_CONFIG_ROOT", root_.path() + "/config"},
            {"HOME", root_.path() + "/home"},
            {"DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address()},
            {"QUARN_OIDC_ISSUER", issuer_},
            {"QUARN_OIDC_CLIENT_ID", "quarn-native"},
            {"XDG_CONFIG_HOME", root_.path() + "/home/.config"},
            {"XDG_DATA_HOME", root_.path() + "/home/.local/share"},
            {"QUARN_STUN_URL", "stun:127.0.0.1:9"}};
    sign_in();
  }

  std::unique_ptr<ProgramRun> start(std::vector<std::string> args) {
    return std::make_unique<ProgramRun>(args, env_, root_.path(), fmt::format("run{}", ++runs_));
  }
  std::unique_ptr<ProgramRun> cloud(std::vector<std::string> args) {
    args.insert(args.begin(), {"cloud", "--signal", fmt::format("ws://127.0.0.1:{}/ws", tap_->port())});
    return start(std::move(args));
  }

  // `quarn login --device`; the provider below approves every device code at once.
  void sign_in() {
    auto login = start({"login", "--device"});
    ASSERT_EQ(login->wait(), 0) << login->out() << login->err();
  }

  // The identity provider as far as the program and the hub use it: discovery, the device grant,
  // the token endpoint (every grant answered with a premium access token) and the key set. A paid
  // plan is a claim of the token, which the provider of the sign-in tests does not issue.
  quarn::testing::StubResponse provider_answer(const quarn::testing::StubRequest& r) {
    const std::string base = "/realms/q";
    if (r.path == base + "/.well-known/openid-configuration")
      return {200, fmt::format(R"({{"issuer":"{0}","authorization_endpoint":"{0}/auth","token_endpoint":"{0}/token",)"
                               R"("device_authorization_endpoint":"{0}/device","jwks_uri":"{0}/protocol/openid-connect/certs"}})",
                               issuer_)};
    if (r.path == base + "/protocol/openid-connect/certs") return {200, key_set_};
    if (r.path == base + "/device")
      return {200, fmt::format(R"({{"device_code":"dc","user_code":"ABCD-EFGH","verification_uri":"{}/activate",)"
                               R"("expires_in":600,"interval":1}})",
                               issuer_)};
    if (r.path == base + "/token") {
      const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                           .count();
      const std::string token =
          key_.token(R"({"alg":"RS256","typ":"JWT","kid":"k1"})",
                     fmt::format(R"({{"iss":"{}","aud":"{}","exp":{},"sub":"{}","plan":"premium","preferred_username":"{}"}})",
                                 issuer_, AUDIENCE, exp, USER, USER));
      return {200, fmt::format(R"({{"access_token":"{}","token_type":"Bearer","expires_in":3600,"refresh_token":"rt"}})",
                               token)};
    }
    return {404, "{}"};
  }

  // Polls `done` until it holds; false when the program ended first or after a few minutes.
  template <class F>
  static bool wait_until(F done, ProgramRun& run) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      if (!run.running()) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  fs::path staging() const { return fs::path(store_.path()) / "users" / USER / ".uploads"; }
  // Parts the hub has staged for any upload of the user.
  std::size_t staged_parts() const {
    std::error_code ec;
    std::size_t n = 0;
    if (!fs::is_directory(staging(), ec)) return 0;
    for (const auto& upload : fs::directory_iterator(staging(), ec))
      for (const auto& f : fs::directory_iterator(upload.path(), ec))
        n += !f.path().filename().string().empty() && std::isdigit(static_cast<unsigned char>(f.path().filename().string()[0]));
    return n;
  }
  fs::path stored(const std::string& path) const { return fs::path(store_.path()) / "users" / USER / path; }
  fs::path local(const std::string& rel) const { return fs::path(root_.path()) / "local" / rel; }

  // Starts `up` of the big file to `dest`, holding the traffic mid-way; the run once the hub has a part.
  std::unique_ptr<ProgramRun> upload_caught_midway(const std::string& dest) {
    tap_->hold_after(HELD_AFTER);
    auto run = cloud({"up", local("big.bin").string(), dest});
    EXPECT_TRUE(wait_until([&] { return staged_parts() > 0; }, *run)) << run->err();
    return run;
  }

  static constexpr const char* USER = "kill-user";
  static constexpr const char* AUDIENCE = "quarn-api";
  quarn::testing::RsaSigner key_;
  std::string key_set_ = R"({"keys":[)" + key_.jwk("k1") + "]}";
  quarn::testing::HttpStub idp_{[this](const quarn::testing::StubRequest& r) { return provider_answer(r); }};
  std::string issuer_ = idp_.base_url() + "/realms/q";
  quarn::testing::KeyringSession keyring_;
  TempDir store_{"quarn-cloudkill-store"};
  TempDir root_{"quarn-cloudkill"};
  std::optional<hub::testing::HubChild> hub_;
  std::unique_ptr<RequestTap> tap_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
};

TEST_F(CloudKillTest, AKilledUploadRunAgainSendsOnlyThePartsTheHubLacks) {
  const std::string bytes = seeded_bytes(BIG, 41);
  write_local_file(local("big.bin"), bytes);

  auto first = upload_caught_midway("in");
  ASSERT_FALSE(HasFailure());
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);
  const std::vector<std::uint32_t> first_parts = part_numbers(tap_->requests());
  tap_->lift();
  // The parts the killed run had under way are the hub's until their connections end: a second
  // run starting sooner is told they are still arriving and sends them again once they are dropped.
  ASSERT_TRUE(tap_->wait_closed(std::chrono::seconds(120)));
  tap_->forget();
  EXPECT_FALSE(fs::exists(stored("in/big.bin")));

  // Nothing is stored at the target before completion, so the second run passes the existence check.
  auto second = cloud({"up", local("big.bin").string(), "in"});
  ASSERT_EQ(second->wait(), 0) << second->err();
  EXPECT_TRUE(second->out().starts_with("Uploaded in/big.bin")) << second->out();
  EXPECT_EQ(file_blake3(stored("in/big.bin")), blake3_hex(bytes));

  const auto status = status_have(tap_->replies());
  ASSERT_TRUE(status) << "the second run asked for no upload status";
  const std::set<std::uint32_t>* held = &status->have;
  const std::vector<std::uint32_t> sent = part_numbers(tap_->requests());
  const std::set<std::uint32_t> sent_once(sent.begin(), sent.end());
  EXPECT_EQ(sent_once.size(), sent.size()) << "a part went twice";
  std::set<std::uint32_t> all;
  for (std::uint32_t n = 0; n < status->part_count; ++n) all.insert(n);
  std::set<std::uint32_t> together = *held;
  for (auto n : sent_once) {
    EXPECT_FALSE(held->contains(n)) << "part " << n << " was held and sent again";
    together.insert(n);
  }
  EXPECT_EQ(together, all);
  EXPECT_FALSE(held->empty());
  EXPECT_LT(held->size(), all.size());
  for (auto n : *held) EXPECT_NE(std::find(first_parts.begin(), first_parts.end(), n), first_parts.end()) << n;
  EXPECT_EQ(fs::exists(staging()) ? std::distance(fs::directory_iterator(staging()), fs::directory_iterator()) : 0, 0);
}

TEST_F(CloudKillTest, AnInterruptedUploadStoresNothingAndTheNextRunFinishesIt) {
  const std::string bytes = seeded_bytes(BIG, 42);
  write_local_file(local("big.bin"), bytes);

  auto first = upload_caught_midway("ctl");
  ASSERT_FALSE(HasFailure());
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(), 128 + SIGINT) << first->err();
  EXPECT_EQ(first->out(), "");
  tap_->lift();
  EXPECT_FALSE(fs::exists(stored("ctl/big.bin")));
  auto listed = cloud({"ls", "ctl"});
  listed->wait();
  EXPECT_EQ(listed->out().find("big.bin"), std::string::npos) << listed->out();

  auto again = cloud({"up", local("big.bin").string(), "ctl"});
  ASSERT_EQ(again->wait(), 0) << again->err();
  EXPECT_EQ(file_blake3(stored("ctl/big.bin")), blake3_hex(bytes));
}

TEST_F(CloudKillTest, AStoppedDownloadLeavesTheOlderFileUntilANextRunReplacesIt) {
  const std::string bytes = seeded_bytes(BIG, 43);
  write_local_file(local("big.bin"), bytes);
  auto up = cloud({"up", local("big.bin").string(), "dl"});
  ASSERT_EQ(up->wait(), 0) << up->err();

  const fs::path kept = local("got/big.bin");
  const fs::path partial = local("got/big.bin.partial");
  // A kill leaves its partial for the next run to replace; an interrupt removes it on the way out.
  struct Stop {
    int sig;
    bool partial_left;
  };
  for (const Stop stop : {Stop{SIGKILL, true}, Stop{SIGINT, false}, Stop{SIGTERM, false}}) {
    SCOPED_TRACE(stop.sig);
    write_local_file(kept, "the older file");
    tap_->hold_after(HELD_AFTER);
    auto run = cloud({"down", "dl/big.bin", "--to", local("got").string()});
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(partial, ec) > (HELD_AFTER / 2) && !ec;
    }, *run)) << run->err();
    run->signal(stop.sig);
    EXPECT_EQ(run->wait(), 128 + stop.sig);
    tap_->lift();
    EXPECT_EQ(read_file_text(kept.string()), "the older file");
    EXPECT_EQ(fs::exists(partial), stop.partial_left);
    if (stop.sig != SIGKILL) {
      EXPECT_TRUE(run->err().ends_with("quarn: interrupted\n")) << run->err();
    }
    EXPECT_EQ(run->out(), "");

    auto next = cloud({"down", "dl/big.bin", "--to", local("got").string()});
    ASSERT_EQ(next->wait(), 0) << next->err();
    EXPECT_EQ(file_blake3(kept), blake3_hex(bytes));
    EXPECT_FALSE(fs::exists(partial));
  }
}

}  // namespace
}  // namespace quarn::cli::testing
