// The resume sidecar a receiver finds next to a partial file (anyone with access to the folder can
// have written it): an accepted sidecar re-encodes to itself, and its bitmap is never larger than
// the text it came from.
#include "agent/sink/resume.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  fuzz::AllocationWatch watch;
  auto s = decode_sidecar(text);
  // Reading may round its buffers up, and the JSON tree keeps each value in a node of its own, so a
  // text of many two-byte values ("1,") takes a node per two bytes, doubled while its array grows.
  // What matters is that nothing grows with a size the text only declares.
  watch.require_at_most(size * sizeof(json::Value) + 65536, "sidecar reading");
  if (!s) {
    fuzz::check_refusal(s.error());
    return 0;
  }
  fuzz::check_round_trip(*s, [](std::string_view t) { return decode_sidecar(t); },
                         [](const Sidecar& x) { return encode_sidecar(x); });
  return 0;
}
