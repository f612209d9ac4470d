# Run in script mode: turns a one-word-per-line list into a C++ source holding a string_view array.
#   cmake -DIN=<list> -DOUT=<file.cpp> -DFUNC=<function> -P EmbedWords.cmake
file(STRINGS ${IN} words)
list(LENGTH words n)
set(body "")
foreach(w IN LISTS words)
  string(APPEND body "    \"${w}\",\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <span>\n#include <string_view>\n\nnamespace quarn {\nnamespace {\nconstexpr std::string_view WORDS[${n}] = {\n${body}};\n}  // namespace\n\nstd::span<const std::string_view> ${FUNC}() { return WORDS; }\n\n}  // namespace quarn\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
