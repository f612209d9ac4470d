// The multipart upload journal an interrupted S3 upload leaves on disk: anything but a whole,
// well-typed record is none, and an accepted record re-encodes to text that decodes to itself.
#include "fuzz/fuzz_support.hpp"
#include "s3/multipart.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  const auto record = s3::decode_journal(text);
  if (!record) return 0;
  const std::string once = s3::encode_journal(*record);
  const auto again = s3::decode_journal(once);
  if (!again) fuzz::fault("re-encoded journal does not decode:", once);
  if (s3::encode_journal(*again) != once) fuzz::fault("re-encoded journal decodes to another:", once);
  return 0;
}
