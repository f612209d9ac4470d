#pragma once
// The RaptorQ linear solve, split in two: `solve` eliminates on the coefficient matrix alone and
// records every row operation as a plan; `apply` then runs the plan once over the symbol rows.
// The systematic encoder caches its plan per block size, so encoding is only symbol additions.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/raptorq/params.hpp"

namespace quarn::raptorq {

struct PlanOp {
  enum Kind : std::uint8_t { MulAdd, Scale, MulCopy };
  std::uint32_t dst;
  std::uint32_t src;
  std::uint8_t coef;
  Kind kind;  // MulAdd: dst += coef * src; Scale: dst *= coef; MulCopy: dst = coef * src
};

struct Plan {
  std::uint32_t rows = 0;                  // symbol rows the plan runs over
  std::vector<PlanOp> ops;                 // in order
  std::vector<std::uint32_t> column_row;   // intermediate symbol c ends up in row column_row[c]
};

// Rows of the system, in order: the S LDPC rows, the H HDPC rows (their symbols are zero), then
// one row per entry of `isis` (the encoding symbol with that internal id). Returns false when the
// rows do not determine every intermediate symbol. `plan` keeps its capacity between calls.
bool solve(const BlockParams& p, std::span<const std::uint32_t> isis, Plan& plan);

// Drops operations that cannot reach the rows of `needed` columns, and turns additions into rows
// still known to be zero into copies. `zero_rows[r]` tells which rows start as zero.
void prune(Plan& plan, std::span<const std::uint32_t> needed, std::vector<bool> zero_rows);

// Runs the plan over `rows` rows of `symbol_size` bytes each, laid out one after another.
void apply(const Plan& plan, std::uint8_t* rows, std::size_t symbol_size);

}  // namespace quarn::raptorq
