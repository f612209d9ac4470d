# Run in script mode: turns the RaptorQ constant tables (CSV, one header line) into a C++ source.
#   cmake -DINDICES=<systematic_indices.csv> -DRAND=<rand_tables.csv> -DOUT=<file.cpp> -P EmbedRaptorqTables.cmake
file(STRINGS ${INDICES} index_lines)
list(POP_FRONT index_lines)
set(rows "")
set(count 0)
foreach(line IN LISTS index_lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(APPEND rows "    {${line}},\n")
  math(EXPR count "${count} + 1")
endforeach()

file(STRINGS ${RAND} rand_lines)
list(POP_FRONT rand_lines)
foreach(t v0 v1 v2 v3)
  set(${t} "")
endforeach()
set(rand_count 0)
foreach(line IN LISTS rand_lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE "," ";" cells "${line}")
  list(GET cells 1 a)
  list(GET cells 2 b)
  list(GET cells 3 c)
  list(GET cells 4 d)
  string(APPEND v0 "${a}u,")
  string(APPEND v1 "${b}u,")
  string(APPEND v2 "${c}u,")
  string(APPEND v3 "${d}u,")
  math(EXPR rand_count "${rand_count} + 1")
endforeach()
if(NOT rand_count EQUAL 256)
  message(FATAL_ERROR "${RAND}: expected 256 rows, found ${rand_count}")
endif()

file(WRITE ${OUT}.tmp "// Generated from ${INDICES} and ${RAND}; do not edit.
#include \"core/raptorq/tables.hpp\"

namespace quarn::raptorq {
namespace {
constexpr SystematicIndex INDEX_ROWS[${count}] = {
${rows}};
constexpr std::uint32_t V_TABLES[4][256] = {
  {${v0}},
  {${v1}},
  {${v2}},
  {${v3}},
};
}  // namespace

std::span<const SystematicIndex> systematic_indices() { return INDEX_ROWS; }
std::span<const std::uint32_t, 256> rand_table(int which) { return std::span<const std::uint32_t, 256>(V_TABLES[which], 256); }

}  // namespace quarn::raptorq
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
