#pragma once
// Small helpers shared by the grammar tests: parse a command line and unwrap the expected outcome.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/grammar/parse.hpp"

namespace quarn::cli::testing {

using Args = std::vector<std::string>;

inline Cli parse_ok(const Args& args) {
  auto r = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "parse refused (status " << exit->status << "): " << exit->err << exit->out;
    return Cli{};
  }
  return std::move(std::get<Cli>(r));
}

inline ParseExit parse_exit(const Args& args) {
  auto r = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&r)) return *exit;
  ADD_FAILURE() << "parse unexpectedly succeeded";
  return {};
}

// The alternative V of a variant, failing the test when another one is held.
template <class V, class Variant>
V get_as(Variant v) {
  if (!std::holds_alternative<V>(v)) {
    ADD_FAILURE() << "unexpected variant index " << v.index();
    return V{};
  }
  return std::get<V>(std::move(v));
}

}  // namespace quarn::cli::testing
