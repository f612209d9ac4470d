include(${CMAKE_CURRENT_LIST_DIR}/UnityTests.cmake)

# quarn_component(<name> [DEPS libs...] [PRIVATE_DEPS libs...] [TEST_DEPS libs...])
# One static library `quarn_<name>` from the folder's .cpp files (tests/ excluded), and one test
# executable `<name>_tests` from tests/*_test.cpp and <sub>/tests/*_test.cpp, registered with ctest.
function(quarn_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER srcs EXCLUDE REGEX "/tests/")
  add_library(quarn_${name} STATIC ${srcs})
  target_include_directories(quarn_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(quarn_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})

  if(QUARN_TESTS AND NOT QUARN_FUZZ)
    file(GLOB test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp
                             ${CMAKE_CURRENT_SOURCE_DIR}/*/tests/*.cpp)
    if(test_srcs)
      # The release tree defines the tests but builds one only when asked for it by name.
      if(CMAKE_BUILD_TYPE STREQUAL "Release")
        add_executable(${name}_tests EXCLUDE_FROM_ALL ${test_srcs})
      else()
        add_executable(${name}_tests ${test_srcs})
      endif()
      target_link_libraries(${name}_tests PRIVATE quarn_${name} quarn_test_support ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      quarn_test_code(${name}_tests)
      quarn_unity_tests(${name}_tests)
      gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
    endif()
  endif()
endfunction()
