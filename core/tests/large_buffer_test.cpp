#include "core/large_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quarn {
namespace {

bool on_page_boundary(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % PAGE_ALIGNMENT == 0; }

// Sizes on both sides of the C library's own mapping threshold, each filled to its last byte (the
// sanitizer builds catch a block shorter than asked), all alive at once so none reuses another.
TEST(PageAlignedBytes, EveryBlockStartsOnAPageBoundaryAndHoldsWhatWasAsked) {
  std::vector<PageAlignedBytes> blocks;
  for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4095}, std::size_t{4096},
                                 std::size_t{128} << 10, std::size_t{4} << 20, (std::size_t{4} << 20) + 1}) {
    SCOPED_TRACE(size);
    PageAlignedBytes& b = blocks.emplace_back(size, std::uint8_t{0});
    EXPECT_TRUE(on_page_boundary(b.data()));
    b.front() = 1;
    b.back() = 2;
    EXPECT_EQ(b.size(), size);
  }
  // Growing moves the bytes to a new block that is aligned too.
  PageAlignedBytes grown(3, std::uint8_t{7});
  grown.resize(grown.capacity() + (std::size_t{1} << 20), std::uint8_t{9});
  EXPECT_TRUE(on_page_boundary(grown.data()));
  EXPECT_EQ(grown[2], 7);
  EXPECT_EQ(grown.back(), 9);
}

TEST(PageAlignedBytes, ARequestNoBlockCanHoldIsRefused) {
  PageAlignedAllocator<std::uint8_t> alloc;
  EXPECT_THROW((void)alloc.allocate(SIZE_MAX - 16), std::bad_alloc);
  PageAlignedAllocator<std::uint64_t> wide;
  EXPECT_THROW((void)wide.allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

// From an empty string and from one that holds bytes already, every size up to a few times the
// in-place capacity, and sizes that need a block of their own: the string holds what was asked.
TEST(ResizeForOverwrite, TheStringHoldsExactlyTheSizeAsked) {
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 70; ++n) sizes.push_back(n);
  for (const std::size_t n : {127, 128, 255, 256, 4096, 65536, 1 << 20}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::string fresh;
    resize_for_overwrite(fresh, n);
    EXPECT_EQ(fresh.size(), n);
    EXPECT_EQ(fresh.c_str()[n], '\0');
    std::string held = "abc";
    resize_for_overwrite(held, n);
    EXPECT_EQ(held.size(), n);
    if (n >= 3) {
      EXPECT_EQ(held.substr(0, 3), "abc");
    }
  }
}

}  // namespace
}  // namespace quarn
