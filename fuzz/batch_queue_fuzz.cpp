// The queue file of `quarn batch`: any text either reads to jobs or is refused with a position; jobs
// written back as a queue read to the same jobs.
#include <string>
#include <vector>

#include "cli/commands/batch_queue.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace quarn;

namespace {

std::string write_queue(const std::vector<cli::BatchJob>& jobs) {
  std::string out = "[";
  for (const cli::BatchJob& job : jobs) {
    if (out.size() > 1) out += ',';
    out += "{\"code\":" + json::quote(job.code) + ",\"files\":[";
    for (std::size_t i = 0; i < job.files.size(); ++i) out += (i ? "," : "") + json::quote(job.files[i]);
    out += "]}";
  }
  return out + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto jobs = cli::parse_batch_queue(fuzz::text_of(data, size));
  if (!jobs) {
    fuzz::check_refusal(jobs.error());
    fuzz::require(jobs.error().line >= 1 && jobs.error().column >= 1, "queue refusal without a position");
    return 0;
  }
  const std::string written = write_queue(*jobs);
  auto again = cli::parse_batch_queue(written);
  if (!again) fuzz::fault("written queue does not read:", written);
  fuzz::require(again->size() == jobs->size(), "written queue reads to another number of jobs");
  for (std::size_t i = 0; i < jobs->size(); ++i)
    fuzz::require((*again)[i].code == (*jobs)[i].code && (*again)[i].files == (*jobs)[i].files,
                  "written queue reads to other jobs");
  return 0;
}
