#pragma once
// What the desktop transfer benches offer: one big file and a folder of many small ones, written
// once per bench process, with their check on the receiving side. Sizes come from the environment
// (QUARN_BENCH_BYTES, QUARN_BENCH_FILES, QUARN_BENCH_FILE_BYTES) over each bench's defaults.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/integrity.hpp"
#include "tests/e2e/e2e_fixture.hpp"
#include "tests/support/process.hpp"

namespace quarn::bench {

inline std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Offer {
  std::string path;
  std::string name;  // what lands in the receiver's folder
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The sources, written once for every row. Neither side may reach a public STUN or IP-echo service.
struct TransferSources {
  quarn::testing::TempDir dir;
  Offer file, folder;
  TransferSources(const std::string& prefix, std::uint64_t file_bytes, std::uint64_t folder_files,
                  std::uint64_t folder_file_bytes)
      : dir(prefix) {
    ::setenv("QUARN_STUN_URL", "stun:127.0.0.1:9", 1);
    ::setenv("QUARN_IP_ECHO_URL", "http://127.0.0.1:9/", 1);
    file = {dir.path() + "/src/big.bin", "big.bin", 1, file_bytes};
    quarn::e2e::write_random_file(file.path, file_bytes, 7);
    folder = {dir.path() + "/src/many", "many", folder_files, folder_files * folder_file_bytes};
    quarn::e2e::write_random_folder(folder.path, folder_files, folder_file_bytes);
  }
};

// Whether `out` holds the offer as it was sent.
inline bool same_content(const Offer& offer, const std::string& out) {
  if (offer.files == 1) {
    auto a = quarn::hash_file(offer.path);
    auto b = quarn::hash_file(out + "/" + offer.name);
    return a && b && *a == *b;
  }
  return quarn::e2e::compare_trees(offer.path, out + "/" + offer.name).empty();
}

// Until the hub has a sender waiting in a room.
inline bool sender_waits(quarn::e2e::Hub& hub) {
  return hub.proc().wait_for_err("\"role\":\"sender\"", std::chrono::seconds(600));
}

}  // namespace quarn::bench
