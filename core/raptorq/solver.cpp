#include "core/raptorq/solver.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/raptorq/gf256.hpp"

namespace quarn::raptorq {
namespace {

// The coefficient matrix, one dense byte row per equation. Its storage is reused between solves
// on the same thread: fresh pages for every block cost more than the elimination itself.
struct Matrix {
  std::uint32_t rows = 0, cols = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t>& cells;

  Matrix(std::vector<std::uint8_t>& storage, std::uint32_t r, std::uint32_t c)
      : rows(r), cols(c), stride((c + 31) / 32 * 32), cells(storage) {
    cells.assign(static_cast<std::size_t>(r) * stride, 0);
  }
  std::uint8_t* row(std::uint32_t r) { return cells.data() + r * stride; }
  std::uint8_t& at(std::uint32_t r, std::uint32_t c) { return cells[r * stride + c]; }
};

struct Scratch {
  std::vector<std::uint8_t> a, b, mt, col_state;
  std::vector<std::uint32_t> cols, inactive, vdeg, odeg, upper, upper_col, lower, col_rows, col_start;
  std::vector<bool> chosen;
};

std::uint8_t times_alpha(std::uint8_t v) {
  return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1D : 0));
}

void fill_constraints(const BlockParams& p, Matrix& a, std::vector<std::uint8_t>& mt) {
  const std::uint32_t s = p.s, h = p.h, kps = p.k_prime + p.s;
  // LDPC rows: three ones per LT column of the first B, the identity, two ones in the PI part.
  for (std::uint32_t i = 0; i < p.b; ++i) {
    std::uint32_t step = 1 + i / s, b = i % s;
    a.at(b, i) ^= 1;
    b = (b + step) % s;
    a.at(b, i) ^= 1;
    b = (b + step) % s;
    a.at(b, i) ^= 1;
  }
  for (std::uint32_t i = 0; i < s; ++i) {
    a.at(i, p.b + i) = 1;
    a.at(i, p.w + i % p.p) ^= 1;
    a.at(i, p.w + (i + 1) % p.p) ^= 1;
  }
  // HDPC rows: MT * GAMMA over the first K' + S columns, then the identity.
  mt.assign(static_cast<std::size_t>(h) * kps, 0);
  for (std::uint32_t j = 0; j + 1 < kps; ++j) {
    std::uint32_t i1 = rand(j + 1, 6, h);
    std::uint32_t i2 = (i1 + rand(j + 1, 7, h - 1) + 1) % h;
    mt[i1 * kps + j] = 1;
    mt[i2 * kps + j] = 1;
  }
  for (std::uint32_t i = 0; i < h; ++i) mt[i * kps + kps - 1] = gf::exp(i);
  for (std::uint32_t i = 0; i < h; ++i) {
    std::uint8_t* row = a.row(s + i);
    std::uint8_t acc = 0;
    for (std::uint32_t j = kps; j-- > 0;) {
      acc = static_cast<std::uint8_t>(mt[i * kps + j] ^ times_alpha(acc));
      row[j] = acc;
    }
    row[kps + i] = 1;
  }
}

}  // namespace

bool solve(const BlockParams& p, std::span<const std::uint32_t> isis, Plan& plan) {
  thread_local Scratch sc;
  const std::uint32_t l = p.l, first_lt = p.s + p.h;
  const std::uint32_t m = first_lt + static_cast<std::uint32_t>(isis.size());
  if (m < l) return false;
  Matrix a(sc.a, m, l);
  fill_constraints(p, a, sc.mt);
  auto& cols = sc.cols;
  for (std::size_t k = 0; k < isis.size(); ++k) {
    lt_columns(p, isis[k], cols);
    for (auto c : cols) a.at(first_lt + static_cast<std::uint32_t>(k), c) ^= 1;
  }

  plan.rows = m;
  plan.column_row.assign(l, 0);
  auto& ops = plan.ops;
  ops.clear();
  ops.reserve(static_cast<std::size_t>(l) * 48);

  enum : std::uint8_t { Active, Pivoted, Inactive };
  auto& col_state = sc.col_state;
  col_state.assign(l, Active);
  auto& inactive = sc.inactive;
  inactive.clear();
  for (std::uint32_t c = p.w; c < l; ++c) col_state[c] = Inactive, inactive.push_back(c);
  std::uint32_t active_cols = p.w;

  // Degrees, and for every column that starts active the rows holding it. Elimination never adds
  // a one to an active column, so these lists only go stale by entries turning zero.
  auto& vdeg = sc.vdeg;
  auto& odeg = sc.odeg;
  vdeg.assign(m, 0);
  odeg.assign(m, 0);
  auto& col_start = sc.col_start;
  col_start.assign(p.w + 1, 0);
  for (std::uint32_t r = 0; r < m; ++r) {
    const std::uint8_t* row = a.row(r);
    for (std::uint32_t c = 0; c < l; ++c) {
      if (!row[c]) continue;
      ++odeg[r];
      if (c < p.w) ++vdeg[r], ++col_start[c + 1];
    }
  }
  for (std::uint32_t c = 0; c < p.w; ++c) col_start[c + 1] += col_start[c];
  auto& col_rows = sc.col_rows;
  col_rows.assign(col_start[p.w], 0);
  {
    std::vector<std::uint32_t>& fill = sc.lower;
    fill.assign(col_start.begin(), col_start.end() - 1);
    for (std::uint32_t r = 0; r < m; ++r) {
      const std::uint8_t* row = a.row(r);
      for (std::uint32_t c = 0; c < p.w; ++c)
        if (row[c]) col_rows[fill[c]++] = r;
    }
  }
  auto& chosen = sc.chosen;
  chosen.assign(m, false);
  auto is_hdpc = [&](std::uint32_t r) { return r >= p.s && r < first_lt; };
  auto& upper = sc.upper;  // pivot rows in order; upper[i] pivots column upper_col[i]
  auto& upper_col = sc.upper_col;
  upper.clear();
  upper_col.clear();

  // Phase 1: peel rows with the fewest ones left among the active columns; the other ones of the
  // chosen row become inactive columns, solved densely in phase 2.
  while (active_cols > 0) {
    std::uint32_t best = m, best_v = std::numeric_limits<std::uint32_t>::max(), best_o = best_v;
    for (std::uint32_t r = 0; r < m; ++r) {
      if (chosen[r] || vdeg[r] == 0 || is_hdpc(r)) continue;
      if (vdeg[r] < best_v || (vdeg[r] == best_v && odeg[r] < best_o)) {
        best = r, best_v = vdeg[r], best_o = odeg[r];
        if (best_v == 1 && best_o <= 2) break;
      }
    }
    if (best == m) break;
    std::uint8_t* prow = a.row(best);
    std::uint32_t pivot = l;
    for (std::uint32_t c = 0; c < p.w; ++c) {
      if (col_state[c] != Active || !prow[c]) continue;
      if (pivot == l) {
        pivot = c;
        continue;
      }
      col_state[c] = Inactive;
      inactive.push_back(c);
      --active_cols;
      for (std::uint32_t i = col_start[c]; i < col_start[c + 1]; ++i) {
        std::uint32_t r = col_rows[i];
        if (!chosen[r] && a.at(r, c)) --vdeg[r];
      }
    }
    chosen[best] = true;
    col_state[pivot] = Pivoted;
    --active_cols;
    upper.push_back(best);
    upper_col.push_back(pivot);
    // The pivot row holds a one at the pivot (binary rows only reach here) and otherwise only
    // inactive columns, so adding it clears the pivot column elsewhere and touches nothing active.
    for (std::uint32_t i = col_start[pivot]; i < col_start[pivot + 1]; ++i) {
      std::uint32_t r = col_rows[i];
      if (chosen[r]) continue;
      std::uint8_t coef = a.at(r, pivot);
      if (!coef) continue;
      gf::mul_add(a.row(r), prow, coef, l);
      ops.push_back({r, best, coef, PlanOp::MulAdd});
      --vdeg[r];
    }
  }
  for (std::uint32_t c = 0; c < l; ++c)
    if (col_state[c] == Active) col_state[c] = Inactive, inactive.push_back(c);

  // Phase 2: Gaussian elimination of the remaining rows over the inactive columns.
  auto& lower = sc.lower;
  lower.clear();
  for (std::uint32_t r = 0; r < m; ++r)
    if (!chosen[r]) lower.push_back(r);
  const std::uint32_t u = static_cast<std::uint32_t>(inactive.size());
  if (lower.size() < u) return false;
  Matrix b(sc.b, static_cast<std::uint32_t>(lower.size()), u);
  for (std::uint32_t i = 0; i < lower.size(); ++i) {
    const std::uint8_t* row = a.row(lower[i]);
    std::uint8_t* out = b.row(i);
    for (std::uint32_t j = 0; j < u; ++j) out[j] = row[inactive[j]];
  }
  for (std::uint32_t j = 0; j < u; ++j) {
    std::uint32_t t = j;
    while (t < b.rows && !b.at(t, j)) ++t;
    if (t == b.rows) return false;
    if (t != j) {
      std::swap_ranges(b.row(t), b.row(t) + b.stride, b.row(j));
      std::swap(lower[t], lower[j]);
    }
    std::uint8_t piv = b.at(j, j);
    if (piv != 1) {
      std::uint8_t f = gf::inv(piv);
      gf::scale(b.row(j), f, u);
      ops.push_back({lower[j], lower[j], f, PlanOp::Scale});
    }
    for (std::uint32_t r = j + 1; r < b.rows; ++r) {
      std::uint8_t coef = b.at(r, j);
      if (!coef) continue;
      gf::mul_add(b.row(r), b.row(j), coef, u);
      ops.push_back({lower[r], lower[j], coef, PlanOp::MulAdd});
    }
  }
  for (std::uint32_t j = u; j-- > 0;) {
    for (std::uint32_t r = 0; r < j; ++r) {
      std::uint8_t coef = b.at(r, j);
      if (!coef) continue;
      b.at(r, j) = 0;
      ops.push_back({lower[r], lower[j], coef, PlanOp::MulAdd});
    }
  }
  for (std::uint32_t j = 0; j < u; ++j) plan.column_row[inactive[j]] = lower[j];

  // Phase 3: the peeled rows take off their inactive columns, now known.
  for (std::size_t i = 0; i < upper.size(); ++i) {
    const std::uint32_t r = upper[i];
    const std::uint8_t* row = a.row(r);
    for (std::uint32_t j = 0; j < u; ++j) {
      std::uint8_t coef = row[inactive[j]];
      if (coef) ops.push_back({r, lower[j], coef, PlanOp::MulAdd});
    }
    plan.column_row[upper_col[i]] = r;
  }
  return true;
}

void prune(Plan& plan, std::span<const std::uint32_t> needed, std::vector<bool> zero) {
  zero.resize(plan.rows, false);
  auto& ops = plan.ops;
  std::size_t kept = 0;
  for (PlanOp op : ops) {
    switch (op.kind) {
      case PlanOp::MulAdd:
        if (zero[op.src]) continue;
        if (zero[op.dst]) op.kind = PlanOp::MulCopy, zero[op.dst] = false;
        break;
      case PlanOp::Scale:
        if (zero[op.dst]) continue;
        break;
      case PlanOp::MulCopy:
        zero[op.dst] = zero[op.src];
        break;
    }
    ops[kept++] = op;
  }
  // Backwards: keep what feeds a needed row, packed towards the end.
  std::vector<bool> live(plan.rows, false);
  for (auto c : needed) live[plan.column_row[c]] = true;
  std::size_t out = kept;
  for (std::size_t i = kept; i-- > 0;) {
    const PlanOp op = ops[i];
    if (!live[op.dst]) continue;
    if (op.kind == PlanOp::MulCopy) live[op.dst] = false;
    if (op.kind != PlanOp::Scale) live[op.src] = true;
    ops[--out] = op;
  }
  ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(out));
  ops.resize(kept - out);
}

void apply(const Plan& plan, std::uint8_t* rows, std::size_t t) {
  for (const PlanOp& op : plan.ops) {
    std::uint8_t* dst = rows + op.dst * t;
    switch (op.kind) {
      case PlanOp::MulAdd:
        gf::mul_add(dst, rows + op.src * t, op.coef, t);
        break;
      case PlanOp::Scale:
        gf::scale(dst, op.coef, t);
        break;
      case PlanOp::MulCopy:
        if (op.coef == 1) {
          std::memcpy(dst, rows + op.src * t, t);
        } else {
          std::memset(dst, 0, t);
          gf::mul_add(dst, rows + op.src * t, op.coef, t);
        }
        break;
    }
  }
}

}  // namespace quarn::raptorq
