/*
 * Checks the size arithmetic, the nonce layout and the actual output of the CPU benchmarks.
 * run_logged() attaches an observer to the sealing loop and gathers nonces and the first two
 * sealed records in a SealLog. The cipher test then compares those records with libsodium's
 * results for the same key, payload and nonces, so an error in the benchmark's own sealing code
 * would show as differing bytes.
 */
#include "agent/bench/cpu_bench.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

#include <blake3.h>
#include <sodium.h>

using namespace quarn;

namespace {

std::vector<std::uint8_t> crypto_payload() {
  // Computed here from BLAKE3 directly, not through the module's own stream helper.
  blake3_hasher h;
  // BLAKE3 can give output of any length, so one finalize call stretches the short label to a
  // whole record.
  blake3_hasher_init(&h);
  const std::string_view label = "quarn-bench-crypto";
  blake3_hasher_update(&h, label.data(), label.size());
  std::vector<std::uint8_t> out(CPU_BENCH_RECORD);
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// libsodium's AEADs as an independent reference: ciphertext followed by the 16-byte tag.
std::vector<std::uint8_t> sodium_seal(BenchCipher cipher, const std::vector<std::uint8_t>& plain,
                                      const std::array<std::uint8_t, 12>& nonce) {
  // Room for the ciphertext plus the 16-byte tag; the length libsodium reports then sets the final
  // size.
  std::vector<std::uint8_t> out(plain.size() + 16);
  unsigned long long len = 0;
  const auto key = bench_aead_key();
  if (cipher == BenchCipher::Aes256Gcm)
    crypto_aead_aes256gcm_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr, nonce.data(),
                                  key.data());
  else
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), nullptr, 0, nullptr,
                                              nonce.data(), key.data());
  out.resize(len);
  return out;
}

struct SealLog {
  std::uint64_t steps = 0;
  std::set<std::array<std::uint8_t, 12>> nonces;
  // Once false it stays false, so a single wrong counter or nonce anywhere in the run is
  // remembered.
  bool counter_nonces = true;
  std::vector<std::vector<std::uint8_t>> first_outputs;  // record + tag of steps 0 and 1
};

SealLog run_logged(BenchCipher cipher, std::uint64_t mib) {
  SealLog log;
  const SealObserver observer = [&](const SealTrace& t) {
    std::array<std::uint8_t, 12> nonce{};
    std::copy(t.nonce.begin(), t.nonce.end(), nonce.begin());
    // log.steps is raised at the end of the callback, so here it still equals the counter expected
    // for this step: 0 on the first call, 1 on the second.
    log.counter_nonces = log.counter_nonces && t.counter == log.steps && nonce == bench_nonce(log.steps);
    log.nonces.insert(nonce);
    // Keeps just two records, as a run has tens of thousands and the chaining already shows in the
    // second.
    if (log.steps < 2) {
      std::vector<std::uint8_t> out(t.record.begin(), t.record.end());
      out.insert(out.end(), t.tag.begin(), t.tag.end());
      log.first_outputs.push_back(std::move(out));
    }
    ++log.steps;
  };
  auto rate = cpu_bench_blocking(mib, cipher, &observer);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // has to return the log.
  EXPECT_TRUE(rate && *rate > 0);
  return log;
}

}  // namespace

TEST(CpuBenchGeometry, RecordsAndPasses) {
  // Sizes are raised to at least 64 MiB, then rounded up to whole records of 1350 bytes: 67108864
  // / 1350 is 49710.3, hence 49711. For 1024 MiB the same rounding gives 795365 records, 926 bytes
  // more than asked.
  EXPECT_EQ(cpu_bench_records(0), 49711u);
  EXPECT_EQ(cpu_bench_records(64), 49711u);
  EXPECT_EQ(cpu_bench_records(1024), 795365u);
  EXPECT_EQ(cpu_bench_records(1024) * CPU_BENCH_RECORD, 1073742750u);
  EXPECT_EQ(cpu_bench_records(1ull << 40), cpu_bench_records(65536));
  EXPECT_EQ(cpu_bench_records(70000), cpu_bench_records(65536));

  EXPECT_EQ(hash_bench_bytes(0), 64ull << 20);
  // Hashing works in passes of 64 MiB, so 65 MiB rounds up to two passes and 1024 MiB makes 16.
  // The upper bound is 65536 MiB.
  EXPECT_EQ(hash_bench_bytes(65), 128ull << 20);
  EXPECT_EQ(hash_bench_bytes(100), 128ull << 20);
  EXPECT_EQ(hash_bench_passes(1024), 16u);
  EXPECT_EQ(hash_bench_bytes(1ull << 40), 65536ull << 20);
}

TEST(CpuBenchNonce, CounterLittleEndianThenZeros) {
  const std::array<std::uint8_t, 12> want = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0};
  EXPECT_EQ(bench_nonce(0x0102030405060708ull), want);
  EXPECT_EQ(bench_nonce(0), (std::array<std::uint8_t, 12>{}));
}

TEST(CpuBench, BothCiphersSealTheSameStreamWithFreshNonces) {
  // sodium_init() gives 1 when the library is already set up, so any value from 0 up is fine. It
  // has to run before the check for AES support below.
  ASSERT_GE(sodium_init(), 0);
  const auto plain = crypto_payload();
  for (auto cipher : {BenchCipher::Aes256Gcm, BenchCipher::ChaCha20Poly1305}) {
    SCOPED_TRACE(std::string(bench_cipher_name(cipher)));
    const auto log = run_logged(cipher, 0);
    EXPECT_EQ(log.steps, 49711u);
    EXPECT_EQ(log.nonces.size(), log.steps);  // no nonce repeats
    EXPECT_TRUE(log.counter_nonces);
    ASSERT_EQ(log.first_outputs.size(), 2u);

    // libsodium offers AES-256-GCM only on processors with the needed instructions. Without them
    // the byte comparison is left out, but the count and nonce checks above have already run.
    if (cipher == BenchCipher::Aes256Gcm && !crypto_aead_aes256gcm_is_available()) continue;
    // Same key and payload for both: the first record is the reference sealing of the
    // "quarn-bench-crypto" stream under the fixed key with nonce 0; the second re-seals that ciphertext.
    const auto first = sodium_seal(cipher, plain, bench_nonce(0));
    EXPECT_EQ(log.first_outputs[0], first);
    // Leaves off the tag: the second step seals the 1350 ciphertext bytes alone.
    const std::vector<std::uint8_t> first_ct(first.begin(), first.begin() + CPU_BENCH_RECORD);
    EXPECT_EQ(log.first_outputs[1], sodium_seal(cipher, first_ct, bench_nonce(1)));
  }
}

TEST(HashBench, MeasuresAPositiveRate) {
  // A size of 0 is raised to one pass of 64 MiB.
  auto rate = hash_bench_blocking(0);
  ASSERT_TRUE(rate);
  EXPECT_GT(*rate, 0);
}
