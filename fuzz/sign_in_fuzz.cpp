// The sign-in side's outside input: the stored sign-in record (a local file), and the identity
// provider's answers (discovery document, token answer, device authorization, OAuth errors, the
// claims of the tokens it hands out).
#include "core/auth/sign_in_records.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;
using namespace quarn::auth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (auto s = decode_stored(text); !s) {
    fuzz::check_refusal(s.error());
  } else {
    auto again = decode_stored(encode_stored(*s));
    if (!again) fuzz::fault("re-encoded sign-in record does not read:", encode_stored(*s));
    fuzz::require(*again == *s, "re-encoded sign-in record reads to another");
  }
  if (auto d = decode_discovery(text); !d) fuzz::check_refusal(d.error());
  if (auto t = decode_token_response(text); !t) fuzz::check_refusal(t.error());
  if (auto d = decode_device_auth(text); !d) fuzz::check_refusal(d.error());
  (void)oauth_error_message(text);
  (void)decode_token_claims(text);
  return 0;
}
