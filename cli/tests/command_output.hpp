#pragma once
// Runs one command function with the standard streams captured.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

namespace quarn::cli::testing {

struct CommandOutput {
  std::expected<void, std::string> result;
  std::string out, err;
};

template <class F>
CommandOutput capture_command(F&& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  std::expected<void, std::string> result = std::forward<F>(run)();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(result), std::move(out), ::testing::internal::GetCapturedStderr()};
}

}  // namespace quarn::cli::testing
