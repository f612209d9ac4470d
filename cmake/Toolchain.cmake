# Compiler, linker and cache settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:-Wall;-Wextra;-Wno-missing-field-initializers>"
  "$<$<COMPILE_LANGUAGE:C>:-Wall>")

# g++ 12 inlines Asio's aligned coroutine-frame allocation and then misreads the matching
# deallocation as a mismatch; the sanitizers still catch real mismatches at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>")
endif()

# Archives list their members instead of copying them: every object is on disk once.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  # Line tables are enough for sanitizer reports and keep objects small.
  add_compile_options(-g1)
  # Each test program links most of the tree; compressed line tables keep the build to a size a
  # small disk holds.
  if(MOLD_PROGRAM AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_link_options(-Wl,--compress-debug-sections=zlib)
  endif()
endif()

if(QUARN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # The undefined-behaviour checks leave millions of pointers to their source locations; in a
  # position-independent program each is a load-time relocation, a quarter of a test program's size.
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()

if(QUARN_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(QUARN_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ 12 offers <expected> only when concepts report the C++20 level; clang 16 implements what
  # <expected> relies on (conditionally trivial special members) but still reports the older value.
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L>")
  # Beast 1.81's ssl_stream declares async_teardown as a friend with a constrained template parameter
  # and defines it with another spelling; clang 16 then sees two overloads. Unconstrained tokens
  # make the two one.
  add_compile_definitions(BOOST_ASIO_DISABLE_CONCEPTS)
endif()



# The test programs' own code and their fixtures compile at -O1 in the sanitizer tree: they are
# three fifths of its compile time, nearly all of it spent optimising, while the code under test
# keeps the tree's -O2. The sanitizers check both alike.
function(quarn_test_code target)
  if(QUARN_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()
