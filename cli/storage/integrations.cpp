#include "cli/storage/integrations.hpp"

#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "core/env.hpp"
#include "core/text.hpp"
#include "platform/hidden_line.hpp"

namespace quarn::cli {


std::string read_s3_secret(std::string_view option, int input) {
  if (!option.empty()) return std::string(option);
  if (auto value = env_utf8("QUARN_S3_SECRET"); value && !value->empty()) return std::move(*value);
  write_stderr("Secret access key: ");
  const platform::HiddenLine answer = platform::read_hidden_line(input);
  // The Enter that ended a hidden answer was not shown; the next line starts on a line of its own.
  if (answer.hid_echo) write_stderr("\n");
  end_stderr_prompt();
  if (!answer.text) return {};
  return std::string(trim_white_space(*answer.text));
}

}  // namespace quarn::cli
