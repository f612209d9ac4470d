#pragma once
// `quarn cloud` verbs against the hub program with a fresh database and a folder store: the hub
// started with the test's settings, the signed-in account switched at will, the stored object read
// straight from the store's folder, and local files below a scratch folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cloud/tests/cloud_fixture.hpp"
#include "core/digest.hpp"
#include "core/integrity.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {

inline void write_local_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// `n` bytes that differ with `seed` and never repeat at any small period.
inline std::string seeded_bytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

inline std::string blake3_hex(const std::string& bytes) {
  return digest_hex(blake3_hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// The BLAKE3 of a file's bytes, empty when it cannot be read.
inline std::string file_blake3(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return {};
  return blake3_hex(quarn::testing::read_file_text(p.string()));
}

class CloudHubSuite : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    if (IsSkipped()) return;
    create_database("cloudcli");
  }

  void start(std::map<std::string, std::string> extra = {}) {
    extra.emplace("QUARN_CLOUD_LIMITS", R"({"premium":[0,0,0]})");
    hub_.emplace(url(), extra);
    ASSERT_TRUE(hub_->port) << hub_->err;
  }

  void become(const std::string& sub) {
    sub_ = sub;
    *state_.token = hub_->token(sub);
  }

  // `quarn cloud --signal <hub> ARGS`, or through `signal` when given.
  CloudRun cloud(std::vector<std::string> args, bool json = false, std::optional<std::string> signal = std::nullopt) {
    args.insert(args.begin(), {"--signal", signal.value_or(hub_->signal_url())});
    return run_cloud(std::move(args), json);
  }

  // Where the store keeps `path` of the signed-in account.
  std::filesystem::path at_store(const std::string& path) const {
    return std::filesystem::path(hub_->store.path()) / "users" / sub_ / path;
  }

  std::filesystem::path local(const std::string& rel) const { return std::filesystem::path(scratch_.path()) / rel; }

  CloudCliState state_;
  std::optional<CloudHub> hub_;
  std::string sub_;
  quarn::testing::TempDir scratch_{"quarn-cloudcli-local"};
};

}  // namespace quarn::cli::testing
