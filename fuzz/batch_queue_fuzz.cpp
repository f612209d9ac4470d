// The queue file of `quarn batch`, as a user or another program writes it: the job list reader
// and the job checks behind it.
#include "cli/commands/batch.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto jobs = cli::parse_batch_queue(fuzz::text_of(data, size));
  if (!jobs) {
    fuzz::check_refusal(jobs.error());
    return 0;
  }
  if (auto ok = cli::validate_batch_jobs(*jobs); !ok) fuzz::require(!ok.error().empty(), "job refusal without text");
  return 0;
}
