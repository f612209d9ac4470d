# Libraries found once for the whole tree. Components link what they need.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

if(NOT QUARN_FUZZ)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3's official C sources, as Debian's librust-blake3-dev installs them.
file(GLOB _blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
if(NOT _blake3_dirs)
  message(FATAL_ERROR "BLAKE3 C sources not found: run scripts/setup (package librust-blake3-dev)")
endif()
list(SORT _blake3_dirs)
list(GET _blake3_dirs -1 BLAKE3_C_DIR)

find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS system url json)
