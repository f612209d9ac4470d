#pragma once
// The receiver's door to web seeds: whether a catalog's seed address may be fetched at all, and the
// pull of a file's missing chunks from it. The receive path only sees this interface; the seed
// client is `HttpWebSeeds` (agent/webseed/webseed.hpp), and `RefuseWebSeeds` refuses every seed, so the
// sender delivers every chunk.

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/report/progress.hpp"
#include "agent/sink/resume.hpp"
#include "core/chunk_file.hpp"
#include "core/manifest.hpp"

namespace quarn {

// Seeds ejected during one transfer, by origin ("scheme://host:port"); shared by every file of the
// transfer.
struct EjectedSeeds {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;
};

// Everything one pull needs; the pull writes chunks into `partial` and marks them in `journal`.
struct WebSeedPull {
  std::string address;
  FileManifest manifest;
  std::shared_ptr<const std::vector<Hash32>> cv_layer;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<PositionalFile> partial;
  std::shared_ptr<ProgressMeter> progress;
  std::shared_ptr<EjectedSeeds> ejected;
};

class WebSeedGate {
 public:
  virtual ~WebSeedGate() = default;
  // False for an address that must not be fetched (local, private, or unresolvable).
  virtual boost::asio::awaitable<bool> seed_address_allowed(std::string address) = 0;
  // Its outcome only shows in what it prints and which chunks the journal holds.
  virtual boost::asio::awaitable<void> pull(WebSeedPull pull) = 0;
};

class RefuseWebSeeds final : public WebSeedGate {
 public:
  boost::asio::awaitable<bool> seed_address_allowed(std::string address) override;
  boost::asio::awaitable<void> pull(WebSeedPull pull) override;
};

}  // namespace quarn
