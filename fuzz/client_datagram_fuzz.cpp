// Unauthenticated bytes a client takes from the network: LAN beacons (raw, and with a correct tag
// so the fields behind it are reached), the TLS-over-TCP carrier's connection preamble, and FEC
// datagram headers. An accepted beacon or datagram encodes back to the same bytes' meaning.
#include <openssl/hmac.h>

#include "agent/fec/fec.hpp"
#include "agent/lan/lan_beacon.hpp"
#include "fuzz/fuzz_support.hpp"
#include "transport/https/preamble.hpp"

using namespace quarn;

namespace {

const LanBeaconKey& beacon_key() {
  static const LanBeaconKey key = lan_beacon_tag("7-fuzz-code");
  return key;
}

// The beacon with the tag a holder of the room code would put after its signed part.
std::vector<std::uint8_t> with_tag(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> d(body.begin(), body.end());
  if (d.size() < 17) return d;
  const std::size_t b_at = 17 + d[16];
  if (b_at >= d.size()) return d;
  const std::size_t signed_len = std::min(d.size(), b_at + 1 + d[b_at]);
  std::array<std::uint8_t, 32> tag{};
  unsigned len = 0;
  HMAC(EVP_sha256(), beacon_key().data(), static_cast<int>(beacon_key().size()), d.data(), signed_len, tag.data(), &len);
  d.insert(d.begin() + static_cast<std::ptrdiff_t>(signed_len), tag.begin(), tag.end());
  return d;
}

void beacon(std::span<const std::uint8_t> d, std::uint8_t skew) {
  std::uint64_t window = 0;
  for (std::size_t i = 6; i < 14 && i < d.size(); ++i) window = (window << 8) | d[i];
  auto b = parse_lan_beacon(beacon_key(), d, window + skew % 5 - 2);
  if (!b) return;
  (void)lan_revision_compatible(*b);
  auto again = parse_lan_beacon(beacon_key(), build_lan_beacon(beacon_key(), *b), b->window);
  fuzz::require(again && *again == *b, "beacon does not rebuild to itself");
}

void fec(std::span<const std::uint8_t> d) {
  static const FileNonce nonce = [] {
    FileNonce n{};
    for (std::size_t i = 0; i < n.size(); ++i) n[i] = static_cast<std::uint8_t>(0x51 + i);
    return n;
  }();
  auto h = parse_fec_header(d, nonce, 4096);
  if (!h) return;
  fuzz::require(h->index < 4096, "FEC index beyond the chunk count");
  if (!fec_datagram_length_ok(d)) return;  // the receiver drops it here
  const raptorq::Packet p{h->sbn, h->esi, std::vector<std::uint8_t>(h->symbol.begin(), h->symbol.end())};
  const auto again = encode_fec_datagram(nonce, h->index, p);
  fuzz::require(std::equal(again.begin(), again.end(), d.begin(), d.end()), "FEC datagram does not re-encode to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  beacon(body, mode >> 1);
  if (mode & 1) beacon(with_tag(body), mode >> 1);
  fec(body);
  if (body.size() >= PREAMBLE_SIZE) {
    PairingToken token{};
    std::copy(body.begin() + 8, body.begin() + 40, token.begin());  // a preamble naming our transfer
    const auto p = std::span<const std::uint8_t, PREAMBLE_SIZE>(body.data(), PREAMBLE_SIZE);
    for (const auto& t : {token, PairingToken{}}) {
      const auto r = check_preamble(p, t);
      if (const auto* ok = std::get_if<PreambleOk>(&r)) {
        fuzz::require(encode_preamble(ok->kind, ok->index, t) ==
                          *reinterpret_cast<const Preamble*>(body.data()), "preamble does not re-encode to itself");
      } else {
        fuzz::require(!std::get<PreambleRefused>(r).reason.empty(), "preamble refusal without a reason");
      }
    }
  }
  return 0;
}
