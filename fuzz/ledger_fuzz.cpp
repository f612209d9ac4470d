// Diagnostics ledger segments as read back from disk (a crash can leave any bytes at a segment's
// end): whole segments and bare row lists; accepted ones re-encode to themselves.
#include "agent/ledger/ledger.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (auto seg = decode_segment(text); !seg) {
    fuzz::check_refusal(seg.error());
  } else {
    const std::string once = encode_segment(seg->rows);
    auto again = decode_segment(once);
    if (!again) fuzz::fault("re-encoded segment does not read:", once);
    fuzz::require(encode_segment(again->rows) == once, "re-encoded segment reads to another");
  }
  if (auto rows = decode_ledger_rows(text)) {
    for (const auto& row : *rows) {
      const std::string once = encode_row(row);
      auto again = decode_ledger_rows("[" + once + "]");
      if (!again || again->size() != 1) fuzz::fault("re-encoded row does not read:", once);
      fuzz::require(encode_row(again->front()) == once, "re-encoded row reads to another");
    }
  }
  return 0;
}
