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
    gui/pages/tests/transfer_pages_look_test.cpp
    gui/security/tests/level_dialog_look_test.cpp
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

function(quarn_unity_tests target)
  if(NOT QUARN_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QUARN_UNITY_TESTS})
  foreach(file IN LISTS QUARN_UNITY_SKIP)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${file} TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
