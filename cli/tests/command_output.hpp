#pragma once
// Runs one command function with the standard streams captured.

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace quarn::cli::testing {

// A command that reports a bare message (the entry's form) reads here as an error of kind Other.
struct CommandOutput {
  Result<void> result;
  std::string out, err;
};

template <class F>
CommandOutput capture_command(F&& run) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Result<void> result = std::forward<F>(run)();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(result), std::move(out), ::testing::internal::GetCapturedStderr()};
}

}  // namespace quarn::cli::testing
