#pragma once
// Shared pieces of the web-seed tests: an environment variable set for one test, a resolver that
// answers from a table instead of the system, a virtual clock, and a file with its cv layer.

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/webseed/webseed_policy.hpp"
#include "agent/webseed/webseed_worker.hpp"
#include "core/env.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/integrity.hpp"

namespace quarn::testing {


// Hosts resolve to the listed addresses (an empty list: no address); unknown hosts fail.
inline SeedResolver table_resolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](const std::string& host, std::uint16_t port) -> Result<std::vector<SeedEndpoint>> {
    auto it = table.find(host);
    if (it == table.end()) return fail(ErrorKind::NotFound, "no such host");
    std::vector<SeedEndpoint> out;
    for (const auto& a : it->second) out.push_back({boost::asio::ip::make_address(a), port});
    return out;
  };
}

// Time that moves only when a sleep or the test moves it; sleeps are recorded and return at once.
class VirtualClock {
 public:
  WebSeedClock clock() const {
    WebSeedClock c;
    c.now = [s = s_] {
      std::lock_guard lock(s->mu);
      return s->base + s->offset;
    };
    c.sleep = [s = s_](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      {
        std::lock_guard lock(s->mu);
        s->sleeps.push_back(d);
        s->offset += d;
      }
      co_return;
    };
    return c;
  }
  std::chrono::steady_clock::time_point now() const {
    std::lock_guard lock(s_->mu);
    return s_->base + s_->offset;
  }
  void advance(std::chrono::milliseconds d) const {
    std::lock_guard lock(s_->mu);
    s_->offset += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(s_->mu);
    return s_->sleeps;
  }

 private:
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::chrono::milliseconds offset{0};
    std::vector<std::chrono::milliseconds> sleeps;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

inline std::string seed_content(std::size_t size, std::uint32_t seed = 7) {
  std::string out(size, '\0');
  std::uint32_t x = 0x9E3779B9u * seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline std::span<const std::uint8_t> seed_bytes_view(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline FileManifest seed_manifest(const std::string& content, std::uint64_t chunk, std::string name = "f.bin") {
  FileManifest m;
  m.name = std::move(name);
  m.size = content.size();
  m.chunk_size = chunk;
  m.chunk_count = (content.size() + chunk - 1) / chunk;
  m.root_hash = blake3_hash(seed_bytes_view(content));
  return m;
}

inline std::vector<Hash32> seed_layer(const std::string& content, std::uint64_t chunk) {
  std::vector<Hash32> out;
  for (std::uint64_t i = 0; i * chunk < content.size(); ++i) {
    const auto len = std::min<std::uint64_t>(chunk, content.size() - i * chunk);
    out.push_back(*chunk_cv(seed_bytes_view(content).subspan(i * chunk, len), i, chunk));
  }
  return out;
}

}  // namespace quarn::testing
