# The release-signing keys the desktop updater trusts, checked here so that a malformed line fails
# the configuration instead of silently weakening the check:
#
#   quarn_release_keys(<target>)
#
# embeds data/release-keys/release.pub into <target> (`quarn::gui::release_key_files()`, and
# `test_release_key_files()`, empty of keys unless the option is on). With
# QUARN_TRUST_TEST_RELEASE_KEY a test key pair is made once in the build tree (bin/test-release.seed,
# 0600, and test-release-key/test-release.pub) and its public half embedded as well; the program
# trusts that key only towards a loopback site. Release builds refuse the option.

option(QUARN_TRUST_TEST_RELEASE_KEY "Trust a test release-signing key made in the build tree (loopback sites only)" OFF)

function(_quarn_check_key_file file)
  file(STRINGS "${file}" lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" key "${line}")
    string(STRIP "${key}" key)
    if(key STREQUAL "")
      continue()
    endif()
    if(NOT key MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "${file}: not a hex key: ${line}")
    endif()
    string(LENGTH "${key}" len)
    if(NOT len EQUAL 64)
      message(FATAL_ERROR "${file}: a key is 64 hex digits, not ${len}: ${line}")
    endif()
  endforeach()
endfunction()

function(quarn_release_keys target)
  set(keys_dir ${CMAKE_SOURCE_DIR}/data/release-keys)
  _quarn_check_key_file(${keys_dir}/release.pub)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${keys_dir}/release.pub)
  include(${CMAKE_SOURCE_DIR}/cmake/EmbedAssets.cmake)
  quarn_embed_assets(${target} release_key_files NAMESPACE quarn::gui BASE ${keys_dir} FILES release.pub)
  set(dir ${CMAKE_BINARY_DIR}/test-release-key)
  if(NOT QUARN_TRUST_TEST_RELEASE_KEY)
    # The test key list stays empty.
    file(MAKE_DIRECTORY ${dir})
    file(CONFIGURE OUTPUT ${dir}/none.pub CONTENT "# No test release key in this build.\n")
    quarn_embed_assets(${target} test_release_key_files NAMESPACE quarn::gui BASE ${dir} FILES none.pub)
    return()
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(FATAL_ERROR "QUARN_TRUST_TEST_RELEASE_KEY is for test builds; a Release build trusts only data/release-keys")
  endif()
  find_program(QUARN_OPENSSL openssl REQUIRED)
  set(seed_file ${CMAKE_BINARY_DIR}/bin/test-release.seed)
  if(NOT EXISTS ${dir}/test-release.pub OR NOT EXISTS ${seed_file})
    file(MAKE_DIRECTORY ${dir} ${CMAKE_BINARY_DIR}/bin)
    execute_process(COMMAND ${QUARN_OPENSSL} genpkey -algorithm ED25519 -outform DER -out ${dir}/key.der
                    RESULT_VARIABLE rc1)
    execute_process(COMMAND ${QUARN_OPENSSL} pkey -inform DER -in ${dir}/key.der -pubout -outform DER
                            -out ${dir}/pub.der RESULT_VARIABLE rc2)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
      message(FATAL_ERROR "openssl could not make the test release key")
    endif()
    # The last 32 bytes of each DER form are the raw seed and the raw public key.
    file(READ ${dir}/key.der seed_hex HEX)
    file(READ ${dir}/pub.der pub_hex HEX)
    file(REMOVE ${dir}/key.der ${dir}/pub.der)
    string(LENGTH "${seed_hex}" n)
    math(EXPR at "${n} - 64")
    string(SUBSTRING "${seed_hex}" ${at} 64 seed_hex)
    string(LENGTH "${pub_hex}" n)
    math(EXPR at "${n} - 64")
    string(SUBSTRING "${pub_hex}" ${at} 64 pub_hex)
    file(WRITE ${seed_file} "${seed_hex}\n")
    file(CHMOD ${seed_file} PERMISSIONS OWNER_READ OWNER_WRITE)
    file(WRITE ${dir}/test-release.pub "# Test release key of this build tree only; never trusted by a Release build.\n${pub_hex}\n")
  endif()
  _quarn_check_key_file(${dir}/test-release.pub)
  quarn_embed_assets(${target} test_release_key_files NAMESPACE quarn::gui BASE ${dir} FILES test-release.pub)
endfunction()
