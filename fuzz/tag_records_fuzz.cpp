// The hub's identity-tag answers as the tag client reads them (profiles, availability, suggestions,
// settings, resolutions, contacts, offers, messages), the key pins file, and the profile key with
// its generation. A refusal carries a message; a refused profile key never repeats its digits.
#include "fuzz/fuzz_support.hpp"
#include "tag/pins.hpp"
#include "tag/records.hpp"

using namespace quarn;

namespace {

template <class R>
void decoded(const json::JsonResult<R>& r) {
  if (!r) fuzz::check_refusal(r.error());
}

void tag_records(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return;
  decoded(tag::decode_tag_profile(*v));
  decoded(tag::decode_availability(*v));
  decoded(tag::decode_suggestions(*v));
  decoded(tag::decode_settings(*v));
  decoded(tag::decode_resolution(*v));
  decoded(tag::decode_wire(*v));
  decoded(tag::decode_contacts(*v));
  decoded(tag::decode_created(*v));
  decoded(tag::decode_incoming_offers(*v));
  decoded(tag::decode_outgoing_offers(*v));
  decoded(tag::decode_offers(*v));
  decoded(tag::decode_accept_result(*v));
  decoded(tag::decode_sent_message(*v));
  decoded(tag::decode_chat_message(*v));
  decoded(tag::decode_messages(*v));
}

void pins(std::string_view text) {
  auto file = tag::decode_pin_text(text);
  if (!file) return;
  fuzz::check_round_trip(*file, [](std::string_view t) { return tag::decode_pin_text(t); },
                         [](const tag::PinFile& f) { return tag::encode_pin_file(f); });
}

void profile_key(std::string_view text) {
  std::uint32_t gen = 0;
  for (std::size_t i = 0; i < text.size() && i < 4; ++i) gen = gen << 8 | static_cast<std::uint8_t>(text[i]);
  auto key = tag::decode_profile_key(text, gen);
  if (key) return;
  fuzz::check_refusal(key.error());
  // The message may quote at most a few characters of what it was given, never a run of key digits.
  std::size_t run = 0;
  for (char c : key.error().message) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    run = hex ? run + 1 : 0;
    if (run >= 16) fuzz::fault("profile key refusal repeats key digits:", key.error().message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  tag_records(text);
  pins(text);
  profile_key(text);
  return 0;
}
