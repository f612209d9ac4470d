// The logo check on any bytes under each of the three image types: every input ends as a kind or a
// refusal, an accepted image is of the declared kind and within the side limits.
#include "fuzz/fuzz_support.hpp"
#include "signal-server/branding/branding.hpp"

using namespace quarn;
using namespace quarn::hub;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  for (ImageKind kind : {ImageKind::Png, ImageKind::Jpeg, ImageKind::Webp}) {
    auto got = check_logo_image(canonical_mime(kind), bytes);
    if (got) {
      fuzz::require(*got == kind, "accepted as another kind");
    } else if (auto* p = std::get_if<LogoError::TooManyPixels>(&got.error().detail)) {
      fuzz::require(p->width > LOGO_MAX_SIDE || p->height > LOGO_MAX_SIDE, "pixel refusal within the limits");
    }
    (void)logo_error_reply(got ? LogoError{LogoError::Unreadable{}} : got.error());
  }
  return 0;
}
