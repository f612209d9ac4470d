# The asset embedder: a list of files in, one generated C++ source out whose function returns one
# `quarn::EmbeddedAsset` row per file (core/embedded_assets.hpp): its path, content type, ETag and
# bytes, unchanged.
#
#   include(cmake/EmbedAssets.cmake)
#   quarn_embed_assets(<target> <function> NAMESPACE <ns> BASE <folder> FILES <path>...)
#
# adds the source to <target>; it defines `std::span<const quarn::EmbeddedAsset> <ns>::<function>()`
# with the rows in list order, each path relative to BASE. The same file runs in script mode to
# write the source (cmake -DOUT=... -DFUNC=... -DNAMESPACE=... -DBASE=... -DFILES=a|b -P ...).

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  # The content type by the name's ending; text types carry their character set.
  function(_quarn_asset_type name out)
    string(REGEX MATCH "\\.[^./]*$" ext "${name}")
    string(TOLOWER "${ext}" ext)
    set(type "application/octet-stream")
    if(ext STREQUAL ".html")
      set(type "text/html; charset=utf-8")
    elseif(ext STREQUAL ".css")
      set(type "text/css; charset=utf-8")
    elseif(ext STREQUAL ".js")
      set(type "text/javascript; charset=utf-8")
    elseif(ext STREQUAL ".json")
      set(type "application/json")
    elseif(ext STREQUAL ".txt")
      set(type "text/plain; charset=utf-8")
    elseif(ext STREQUAL ".svg")
      set(type "image/svg+xml")
    elseif(ext STREQUAL ".png")
      set(type "image/png")
    endif()
    set(${out} "${type}" PARENT_SCOPE)
  endfunction()

  string(REPLACE "|" ";" files "${FILES}")
  set(arrays "")
  set(rows "")
  set(i 0)
  foreach(name IN LISTS files)
    file(READ "${BASE}/${name}" hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR size "${n} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    file(SHA256 "${BASE}/${name}" sum)
    string(SUBSTRING "${sum}" 0 32 tag)
    _quarn_asset_type("${name}" type)
    string(APPEND arrays "constexpr char A${i}[${size} + 1] = {\n    ${bytes}'\\0'};\n")
    string(APPEND rows "    {\"${name}\", \"${type}\", \"\\\"${tag}\\\"\", std::string_view(A${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  file(WRITE "${OUT}.tmp"
       "// Generated from ${BASE}: ${FILES}; do not edit.\n#include <span>\n#include <string_view>\n\n"
       "#include \"core/embedded_assets.hpp\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n${arrays}"
       "constexpr quarn::EmbeddedAsset ROWS[] = {\n${rows}};\n}  // namespace\n\n"
       "std::span<const quarn::EmbeddedAsset> ${FUNC}() { return ROWS; }\n\n}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

function(quarn_embed_assets target func)
  cmake_parse_arguments(ARG "" "NAMESPACE;BASE" "FILES" ${ARGN})
  if(NOT ARG_NAMESPACE OR NOT ARG_BASE OR NOT ARG_FILES)
    message(FATAL_ERROR "quarn_embed_assets(${target} ${func}): NAMESPACE, BASE and FILES are required")
  endif()
  set(out ${CMAKE_BINARY_DIR}/generated/${target}/${func}.cpp)
  set(deps "")
  foreach(name IN LISTS ARG_FILES)
    list(APPEND deps ${ARG_BASE}/${name})
  endforeach()
  string(REPLACE ";" "|" files "${ARG_FILES}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNC=${func} -DNAMESPACE=${ARG_NAMESPACE} -DBASE=${ARG_BASE}
            -DFILES=${files} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${deps} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Embedding ${func}: ${ARG_FILES}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
