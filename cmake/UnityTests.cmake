# The test programs compile their files eight to a translation unit: gtest, Asio and the fixtures'
# headers are parsed and their templates instantiated once per batch instead of once per file,
# which halves the test code's compile time. A test file whose names at file scope repeat another
# file's of the same program (a helper or constant in an anonymous namespace) compiles alone: it
# is listed below. A new file that breaks a batch ("redefinition of ...") goes on the list, or
# names its helper apart. QUARN_UNITY_TESTS=0 turns batching off (e.g. to find such a clash).
set(QUARN_UNITY_TESTS 8 CACHE STRING "test files per unity batch; 0 compiles each test file alone")

set(QUARN_UNITY_SKIP
    agent/control/tests/control_records_test.cpp
    agent/jobs/tests/cli_receive_e2e_test.cpp
    agent/jobs/tests/cli_receive_test.cpp
    agent/jobs/tests/session_receive_test.cpp
    agent/jobs/tests/transfer_job_test.cpp
    agent/lan/tests/lan_discovery_test.cpp
    agent/receive/tests/receive_session_test.cpp
    agent/receive/tests/receive_test.cpp
    agent/receive/tests/receiver_test.cpp
    agent/send/tests/send_e2e_test.cpp
    agent/send/tests/send_file_test.cpp
    agent/send/tests/send_supervision_test.cpp
    agent/send/tests/send_tasks_test.cpp
    agent/send/tests/sender_loop_test.cpp
    agent/session/tests/establish_netns_test.cpp
    agent/session/tests/establish_test.cpp
    agent/sink/tests/sink_test.cpp
    agent/webseed/tests/webseed_worker_test.cpp
    cli/cloud/tests/request_tap_test.cpp
    cli/tests/family_test.cpp
    cli/tests/help_texts_test.cpp
    cli/tests/measure_checks_test.cpp
    cli/tests/sas_prompt_test.cpp
    cli/tests/send_command_test.cpp
    cloud/tests/speedtest_test.cpp
    cloud/tests/upload_test.cpp
    core/tests/async_primitives_test.cpp
    gui/launch/tests/launch_request_test.cpp
    gui/pages/tests/sidebar_look_test.cpp
    gui/pages/tests/status_bar_look_test.cpp
    gui/pages/tests/transfer_pages_look_test.cpp
    gui/security/tests/level_dialog_look_test.cpp
    gui/security/tests/sas_transfer_test.cpp
    gui/shell/tests/shell_close_test.cpp
    gui/shell/tests/window_look_test.cpp
    gui/shell/tests/window_test.cpp
    gui/transfer/tests/host_driver_test.cpp
    gui/transfer/tests/host_queue_test.cpp
    gui/transfer/tests/join_session_test.cpp
    s3/tests/multipart_upload_test.cpp
    s3/tests/profile_store_test.cpp
    s3/tests/ranged_download_test.cpp
    s3/tests/storage_client_test.cpp
    s3/tests/upload_dispatch_test.cpp
    signal-server/tests/branding_routes_test.cpp
    signal-server/tests/cloud_quic_upload_test.cpp
    signal-server/tests/cloud_reply_test.cpp
    signal-server/tests/cloud_send_rules_test.cpp
    signal-server/tests/cloud_share_test.cpp
    signal-server/tests/cloud_upload_complete_test.cpp
    signal-server/tests/cloud_upload_registry_test.cpp
    signal-server/tests/cloud_upload_routes_test.cpp
    signal-server/tests/database_test.cpp
    signal-server/tests/exposure_test.cpp
    signal-server/tests/portal_package_upload_test.cpp
    signal-server/tests/portal_routes_test.cpp
    signal-server/tests/portal_test.cpp
    signal-server/tests/share_public_test.cpp
    signal-server/tests/speedtest_tcp_test.cpp
    signal-server/tests/store_retention_test.cpp
    signal-server/tests/tag_events_test.cpp
    signal-server/tests/tag_offers_test.cpp
    signal-server/tests/turn_test.cpp
    signal/records/tests/records_test.cpp
    signal/tests/payload_records_test.cpp
    webd/cloud/tests/cloud_routes_hub_test.cpp
    webd/cloud/tests/cloud_routes_test.cpp
    webd/cloud/tests/cloud_transfers_test.cpp
    webd/http/tests/guard_test.cpp
    webd/http/tests/json_body_test.cpp
    webd/http/tests/query_record_test.cpp
    webd/http/tests/router_test.cpp
    webd/http/tests/security_test.cpp
    webd/page/tests/page_events_test.cpp
    webd/page/tests/page_routes_test.cpp
    webd/picker/tests/pick_route_test.cpp
    webd/picker/tests/picker_test.cpp
    webd/settings/tests/profile_reset_test.cpp
    webd/settings/tests/profile_store_test.cpp
)

# The batches are written here rather than by CMake's own unity build, whose files include each
# source by its absolute path: a fresh clone in another folder would then miss the compiler cache
# for every test object. These include each file by its path from the source root (on the include
# path), so every clone writes the same batches. Batches hold the target's sources in their order,
# the listed files left out, as CMake's unity build would.
function(quarn_unity_tests target)
  if(NOT QUARN_UNITY_TESTS)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(kept "")
  set(batch "")
  set(count 0)
  set(index 0)
  set(dir ${CMAKE_BINARY_DIR}/unity/${target})
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
    if(rel IN_LIST QUARN_UNITY_SKIP OR NOT rel MATCHES "\\.cpp$")
      list(APPEND kept ${source})
      continue()
    endif()
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL QUARN_UNITY_TESTS)
      quarn_write_batch(${dir}/unity_${index}.cpp "${batch}")
      list(APPEND kept ${dir}/unity_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(batch "")
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    quarn_write_batch(${dir}/unity_${index}.cpp "${batch}")
    list(APPEND kept ${dir}/unity_${index}.cpp)
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept})
endfunction()

# Rewrites a batch only when its text changes, so a configure run recompiles nothing it need not.
function(quarn_write_batch path text)
  set(text "// Written by cmake/UnityTests.cmake: test files compiled as one unit.\n${text}")
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()
