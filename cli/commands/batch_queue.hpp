#pragma once
// The queue file of `quarn batch`: a JSON array of jobs, each a room code and the paths to offer
// to that room. Members other than `code` and `files` are ignored. Only core's JSON reader is used
// here, so the reader can be exercised on its own.

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quarn::cli {

struct BatchJob {
  std::string code;
  std::vector<std::string> files;
};

// The jobs in file order, or the JSON reader's error ("missing field `code` at line 3 column 5").
json::JsonResult<std::vector<BatchJob>> parse_batch_queue(std::string_view text);

}  // namespace quarn::cli
