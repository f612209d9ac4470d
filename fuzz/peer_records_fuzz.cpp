// Every control record the paired peer sends, read from the same body: hello, the first catalog
// with its checks, catalog updates, select, speed test, public address, ack, done, FEC nack, the
// chunking-value layer, and base64 (standard and URL forms) under them. Accepted records re-encode
// to text that decodes to the same record.
#include "agent/catalog/cv_layer.hpp"
#include "agent/catalog/peer_records.hpp"
#include "agent/control/control_records.hpp"
#include "agent/fec/fec.hpp"
#include "agent/receive/receive.hpp"
#include "agent/receive/receive_checks.hpp"
#include "core/base64.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;

namespace {

constexpr auto record = [](std::string_view text, auto decode, auto encode) { fuzz::check_record(text, decode, encode); };

void base64(std::string_view text) {
  if (auto b = base64_decode(text)) {
    auto again = base64_decode(base64_encode(*b));
    fuzz::require(again && *again == *b, "base64 does not round-trip");
  }
  if (auto b = base64url_decode(text)) {
    auto again = base64url_decode(base64url_encode(*b));
    fuzz::require(again && *again == *b, "base64url does not round-trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  record(text, [](std::string_view t) { return decode_hello(t); }, [](const Hello& h) { return encode_hello(h); });
  record(text, [](std::string_view t) { return decode_catalog(t); }, [](const Catalog& c) { return encode_catalog(c); });
  record(text, [](std::string_view t) { return decode_select(t); }, [](const Select& s) { return encode_select(s); });
  record(text, [](std::string_view t) { return decode_speed_test(t); },
         [](const SpeedTest& s) { return encode_speed_test(s); });
  record(text, [](std::string_view t) { return decode_pub_ip(t); }, [](const PeerInfo& p) { return encode_pub_ip(p.pub_ip); });
  record(text, [](std::string_view t) { return decode_ack(t); }, [](const Ack& a) { return encode_ack(a); });
  record(text, [](std::string_view t) { return decode_done(t); }, [](const Done& d) { return encode_done(d); });
  record(text, [](std::string_view t) { return decode_fec_nack(t); }, [](const FecNack& n) { return encode_fec_nack(n); });

  ControlFrame first{6, std::vector<std::uint8_t>(data, data + size)};
  if (auto c = check_first_catalog(first); !c) {
    fuzz::require(!c.error().error.empty(), "catalog refusal without text");
  } else {
    fuzz::require(!catalog_refusal(*c).has_value(), "accepted catalog refused on a second look");
  }
  (void)check_catalog_update(text);

  fuzz::AllocationWatch watch;
  auto cv = parse_cv_layer(std::span<const std::uint8_t>(data, size));
  watch.require_at_most(size + 4096, "chunking-value layer");
  if (cv) fuzz::require(cv->size() * 32 <= size, "more chunking values than the body holds");
  else fuzz::require(!cv.error().message.empty(), "chunking-value refusal without text");

  base64(text);
  return 0;
}
