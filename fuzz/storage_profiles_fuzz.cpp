// The saved storage connections file (s3_profiles.json): a refusal is an Invalid error with a
// message; an accepted file re-encodes to text that decodes to the same file.
#include "fuzz/fuzz_support.hpp"
#include "s3/profile_store.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_record(fuzz::text_of(data, size), [](std::string_view t) { return s3::profiles_from_json(t); },
                     [](const s3::ProfilesFile& f) { return s3::profiles_to_json(f); });
  return 0;
}
