# Run in script mode: turns a text file into a C++ source whose function (in quarn::hub) returns its
# bytes unchanged.
#   cmake -DIN=<file> -DOUT=<file.cpp> -DFUNC=<function> -P EmbedText.cmake
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace quarn::hub {\nnamespace {\nconstexpr char TEXT[${size} + 1] = {\n    ${bytes}'\\0'};\n}  // namespace\n\nstd::string_view ${FUNC}() { return std::string_view(TEXT, ${size}); }\n\n}  // namespace quarn::hub\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
