// Signalling codec cost: decoding relayed datagrams (the hot path of the WebSocket relay rung) and
// encoding offers, beside a plain parse of the same text by our reader and by nlohmann::json.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "bench/signal_frames.hpp"
#include "core/base64.hpp"
#include "signal/message.hpp"
#include "signal/offer.hpp"
#include "signal/payload_records.hpp"

using namespace quarn;

namespace {


// Times the codec on text built once before each timed loop, so making the input costs nothing in
// the figures. relay_frame supplies the datagram cases and full_offer the offer cases. The decode
// cases dereference each result without testing it, which relies on the text coming from
// encode_envelope. Rates count bytes of envelope text, so rows fed the same text compare directly.
Offer full_offer() {
  // 43 characters plus one "=" make 44, the base64 length of 32 bytes; 86 plus "==" make 88, that
  // of 64 bytes.
  return Offer{"ufragABCD", "pwd0123456789abcdefghij", std::string(64, 'a'), "", "quic", "192.168.1.20:40000,10.0.0.5:40000",
               std::string(43, 'T') + "=", "hub.example:7443", 40001, 4, std::string(43, 'E') + "=", true, false, 1, 1,
               {"redial", "fec", "cv", "cvlayer", "st-invite"}, std::string(43, 'I') + "=", std::string(86, 'S') + "=="};
}

void BM_DecodeRelayData(benchmark::State& state) {
  const std::string text = relay_frame();
  for (auto _ : state) {
    auto env = decode_envelope(text);
    // Decoding takes two steps: the envelope first, then the typed record out of its payload. Both
    // fall inside the timed loop.
    auto data = read_relay_data(*env->payload);
    benchmark::DoNotOptimize(data->data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRelayData);

void BM_ParseRelayDataTree(benchmark::State& state) {
  const std::string text = relay_frame();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v->as_object());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRelayDataTree);

void BM_ParseRelayDataNlohmann(benchmark::State& state) {
  const std::string text = relay_frame();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRelayDataNlohmann);

void BM_EncodeOffer(benchmark::State& state) {
  const Offer offer = full_offer();
  // Summed inside the loop because the encoded length is known only once the text exists.
  std::size_t bytes = 0;
  for (auto _ : state) {
    // to_value runs on every pass, so turning the offer into a value is part of the measured cost.
    std::string text = encode_envelope({MsgKind::Offer, "alpha-bravo-charlie", Role::Sender, to_value(offer)});
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeOffer);

void BM_DecodeOffer(benchmark::State& state) {
  const std::string text = encode_envelope({MsgKind::Offer, "alpha-bravo-charlie", Role::Sender, to_value(full_offer())});
  for (auto _ : state) {
    auto env = decode_envelope(text);
    auto offer = decode_offer(env->payload);
    benchmark::DoNotOptimize(offer->fingerprint.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeOffer);

void BM_ParseOfferNlohmann(benchmark::State& state) {
  // The same envelope as in BM_DecodeOffer, so the two rates differ only by the work done on it.
  const std::string text = encode_envelope({MsgKind::Offer, "alpha-bravo-charlie", Role::Sender, to_value(full_offer())});
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOfferNlohmann);

}  // namespace
