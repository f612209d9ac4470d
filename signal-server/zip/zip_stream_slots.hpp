#pragma once
// The server-wide gate on zip archives built at once: one counter in the cloud state, raised
// atomically for each archive admitted and lowered when its slot goes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quarn::hub {

inline constexpr std::uint64_t DEFAULT_MAX_CONCURRENT_ZIPS = 8;

// A limit of 0 admits every archive.
struct ZipSlots {
  std::uint64_t limit = DEFAULT_MAX_CONCURRENT_ZIPS;
  std::atomic<std::uint64_t> in_use{0};
};

// The limit a setting gives: an unsigned decimal (one "+" allowed, blanks trimmed); anything else,
// and no setting, 8.
std::uint64_t zip_slot_limit(std::optional<std::string> setting);

// One admitted archive; the slot is free again when this goes.
class ArchiveSlot {
 public:
  ArchiveSlot() = default;  // holds no slot
  explicit ArchiveSlot(std::shared_ptr<ZipSlots> slots) : slots_(std::move(slots)) {}
  ArchiveSlot(ArchiveSlot&& other) noexcept = default;
  ArchiveSlot& operator=(ArchiveSlot&& other) noexcept;
  ArchiveSlot(const ArchiveSlot&) = delete;
  ArchiveSlot& operator=(const ArchiveSlot&) = delete;
  ~ArchiveSlot() { release(); }

 private:
  void release();
  std::shared_ptr<ZipSlots> slots_;
};

// A slot, or none while `limit` archives are being built.
std::optional<ArchiveSlot> admit_archive(std::shared_ptr<ZipSlots> slots);

}  // namespace quarn::hub
