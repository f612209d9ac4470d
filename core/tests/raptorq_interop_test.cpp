// Checks our repair symbols against an independent RaptorQ implementation, where one is installed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/raptorq/codec.hpp"

#ifdef QUARN_HAVE_LCRQ
extern "C" {
#include <lcrq.h>
}
#endif

namespace quarn::raptorq {
namespace {

TEST(RaptorqInterop, RepairSymbolsMatchAnIndependentEncoder) {
#ifndef QUARN_HAVE_LCRQ
  GTEST_SKIP() << "liblcrq is not installed";
#else
  // That library solves densely (cubic in K), so only small blocks are compared.
  int compared = 0;
  for (std::uint32_t k : {1u, 2u, 5u, 10u, 11u, 26u, 40u, 101u}) {
    std::vector<std::uint8_t> data(static_cast<std::size_t>(k) * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 1024 + k);
    rq_t* rq = rq_init(data.size(), 1024);
    ASSERT_NE(rq, nullptr);
    if (rq_Z(rq) != 1 || rq_K(rq) != k) {
      rq_free(rq);
      continue;
    }
    ASSERT_EQ(rq_encode(rq, data.data(), data.size()), 0);
    auto enc = BlockEncoder::create(data, k);
    ASSERT_TRUE(enc);
    std::vector<std::uint8_t> theirs(1024), ours(1024);
    for (std::uint32_t esi = 0; esi < k + 20; ++esi) {
      rq_pid_t pid = 0;
      pid = rq_pidsetesi(pid, esi);
      rq_symbol(rq, &pid, theirs.data(), 0);
      enc->symbol(esi, ours.data());
      ASSERT_EQ(ours, theirs) << "K " << k << " ESI " << esi;
    }
    rq_free(rq);
    ++compared;
  }
  EXPECT_GE(compared, 6);
#endif
}

}  // namespace
}  // namespace quarn::raptorq
