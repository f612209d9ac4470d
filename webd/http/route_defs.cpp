/*
 * Lists, as constant data, the paths the daemon registers, each with its method, how its body is
 * read, a refusal text for the CSRF check and the handler to run. Nothing here runs per request:
 * build_router hands both tables to WebRouter, whose constructor adds the root rows first and then
 * the tag rows, with TAG_PREFIX put before their patterns. A row's place in that sequence is its
 * registration number, and dispatch uses the number to get back to the row's body rule and
 * handler. The handlers are coroutines from the included headers; each is given the WebRequest and
 * sends its own answer, as dispatch adds nothing after it.
 */
#include "webd/http/route_defs.hpp"

#include "webd/account/sign_in_routes.hpp"
#include "webd/api/bench/bench_routes.hpp"
#include "webd/api/interfaces/interfaces_route.hpp"
#include "webd/api/s3api/s3api_browse.hpp"
#include "webd/api/s3api/s3api_bucket.hpp"
#include "webd/api/s3api/s3api_check.hpp"
#include "webd/api/s3api/s3api_connect.hpp"
#include "webd/api/s3api/s3api_download.hpp"
#include "webd/api/s3api/s3api_drive.hpp"
#include "webd/api/s3api/s3api_probe.hpp"
#include "webd/api/s3api/s3api_profiles.hpp"
#include "webd/api/s3api/s3api_transfers.hpp"
#include "webd/api/s3api/s3api_upload.hpp"
#include "webd/api/sessions/host_routes.hpp"
#include "webd/api/sessions/session_routes.hpp"
#include "webd/api/sessions/speedtest_routes.hpp"
#include "webd/api/sessions/upload_route.hpp"
#include "webd/api/speedtest/st_routes.hpp"
#include "webd/cloud/cloud_branding.hpp"
#include "webd/cloud/cloud_download.hpp"
#include "webd/cloud/cloud_packages.hpp"
#include "webd/cloud/cloud_portals.hpp"
#include "webd/cloud/cloud_routes.hpp"
#include "webd/cloud/cloud_shares.hpp"
#include "webd/cloud/cloud_speedtest.hpp"
#include "webd/cloud/cloud_transfers.hpp"
#include "webd/cloud/cloud_upload.hpp"
#include "webd/diagnostics/diagnostics_routes.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/firewall/firewall_routes.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/session/sas_bridge.hpp"
#include "webd/page/page_handlers.hpp"
#include "webd/picker/pick_route.hpp"
#include "webd/settings/profile_routes.hpp"
#include "webd/settings/settings_routes.hpp"
#include "webd/tags/tag_chat_routes.hpp"
#include "webd/tags/tag_contact_routes.hpp"
#include "webd/tags/tag_handle_routes.hpp"
#include "webd/tags/tag_message_routes.hpp"
#include "webd/tags/tag_offer_routes.hpp"
#include "webd/tags/tag_own_routes.hpp"

namespace quarn::webd {

// The body rule settles what a handler finds in WebRequest::body. For Bytes, dispatch reads the
// whole body before the handler starts, and answers by itself when that read is refused. For None
// and Stream the member stays empty, and a handler that wants the bytes reads them from the
// exchange. The GET rows here have None and an empty refusal text; the POST rows carry
// CSRF_REFUSAL or, for start and cancel under /api/st and /api/bench, BAD_CSRF. dispatch does not
// look at that text: check_csrf takes one from its caller and answers 403 with it.
std::span<const WebRoute> root_route_defs() {
  // A path's methods in its `allow` order. "/" and "/index.html" share their handler; only the
  // browser's file upload streams its body, so only it goes past the whole-body cap.
  static constexpr WebRoute rows[] = {
      {Method::Get, "/", BodyRule::None, {}, get_index},
      {Method::Get, "/index.html", BodyRule::None, {}, get_index},
      {Method::Get, "/app.js", BodyRule::None, {}, get_app_js},
      {Method::Get, "/style.css", BodyRule::None, {}, get_style_css},
      {Method::Get, "/quarn-icon.png", BodyRule::None, {}, get_quarn_icon_png},
      {Method::Get, "/locales/{code}", BodyRule::None, {}, get_locales_by_code},
      {Method::Get, "/api/csrf", BodyRule::None, {}, get_csrf},
      {Method::Get, "/api/defaults", BodyRule::None, {}, get_defaults},
      {Method::Get, "/api/notices", BodyRule::None, {}, get_notices},
      {Method::Get, "/api/settings", BodyRule::None, {}, get_settings},
      {Method::Post, "/api/settings", BodyRule::Bytes, CSRF_REFUSAL, post_settings},
      {Method::Get, "/api/auth/whoami", BodyRule::None, {}, get_auth_whoami},
      {Method::Post, "/api/auth/login", BodyRule::Bytes, CSRF_REFUSAL, post_auth_login},
      {Method::Post, "/api/auth/setup-2fa", BodyRule::Bytes, CSRF_REFUSAL, post_auth_setup_2fa},
      {Method::Post, "/api/auth/logout", BodyRule::Bytes, CSRF_REFUSAL, post_auth_logout},
      {Method::Post, "/api/profile/reset", BodyRule::Bytes, CSRF_REFUSAL, post_profile_reset},
      {Method::Get, "/api/diagnostics", BodyRule::None, {}, get_diagnostics},
      {Method::Post, "/api/diagnostics/clear", BodyRule::Bytes, CSRF_REFUSAL, post_diagnostics_clear},
      {Method::Get, "/api/interfaces", BodyRule::None, {}, get_interfaces},
      {Method::Get, "/api/firewall", BodyRule::None, {}, get_firewall},
      {Method::Post, "/api/firewall/add", BodyRule::Bytes, CSRF_REFUSAL, post_firewall_add},
      {Method::Post, "/api/firewall/remove", BodyRule::Bytes, CSRF_REFUSAL, post_firewall_remove},
      {Method::Get, "/api/gencode", BodyRule::None, {}, get_gencode},
      {Method::Post, "/api/pick", BodyRule::Bytes, CSRF_REFUSAL, post_pick},
      {Method::Post, "/api/host", BodyRule::Bytes, CSRF_REFUSAL, post_host},
      {Method::Post, "/api/host/add", BodyRule::Bytes, CSRF_REFUSAL, post_host_add},
      {Method::Post, "/api/host/upload", BodyRule::Stream, CSRF_REFUSAL, post_host_upload},
      {Method::Post, "/api/host/remove", BodyRule::Bytes, CSRF_REFUSAL, post_host_remove},
      {Method::Post, "/api/host/clear", BodyRule::Bytes, CSRF_REFUSAL, post_host_clear},
      {Method::Post, "/api/host/files", BodyRule::Bytes, CSRF_REFUSAL, post_host_files},
      {Method::Post, "/api/join", BodyRule::Bytes, CSRF_REFUSAL, post_join},
      {Method::Post, "/api/download", BodyRule::Bytes, CSRF_REFUSAL, post_download},
      {Method::Post, "/api/pause", BodyRule::Bytes, CSRF_REFUSAL, post_pause},
      {Method::Post, "/api/speedtest", BodyRule::Bytes, CSRF_REFUSAL, post_speedtest},
      {Method::Post, "/api/host/speedtest", BodyRule::Bytes, CSRF_REFUSAL, post_host_speedtest},
      {Method::Post, "/api/speedtest/cancel", BodyRule::Bytes, CSRF_REFUSAL, post_speedtest_cancel},
      {Method::Post, "/api/speedtest/info", BodyRule::Bytes, CSRF_REFUSAL, post_speedtest_info},
      {Method::Post, "/api/st/start", BodyRule::Bytes, BAD_CSRF, post_st_start},
      {Method::Get, "/api/st/status", BodyRule::None, {}, get_st_status},
      {Method::Post, "/api/st/cancel", BodyRule::Bytes, BAD_CSRF, post_st_cancel},
      {Method::Post, "/api/bench/start", BodyRule::Bytes, BAD_CSRF, post_bench_start},
      {Method::Get, "/api/bench/status", BodyRule::None, {}, get_bench_status},
      {Method::Post, "/api/bench/cancel", BodyRule::Bytes, BAD_CSRF, post_bench_cancel},
      {Method::Post, "/api/disconnect", BodyRule::Bytes, CSRF_REFUSAL, post_disconnect},
      {Method::Post, "/api/confirm-sas", BodyRule::Bytes, CSRF_REFUSAL, post_confirm_sas},
      {Method::Get, "/api/events", BodyRule::None, {}, events_handler},
      {Method::Get, "/api/cloud/status", BodyRule::None, {}, api_cloud_status},
      {Method::Post, "/api/cloud/list", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_list},
      {Method::Post, "/api/cloud/upload", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_upload},
      {Method::Post, "/api/cloud/upload-confirm", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_upload_confirm},
      {Method::Post, "/api/cloud/download", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_download},
      {Method::Post, "/api/cloud/rm", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_rm},
      {Method::Post, "/api/cloud/mkdir", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_mkdir},
      {Method::Post, "/api/cloud/rename", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_rename},
      {Method::Post, "/api/cloud/move", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_move},
      {Method::Post, "/api/cloud/copy", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_copy},
      {Method::Post, "/api/cloud/share", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_share},
      {Method::Get, "/api/cloud/shares", BodyRule::None, {}, api_cloud_shares},
      {Method::Post, "/api/cloud/share-revoke", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_share_revoke},
      {Method::Post, "/api/cloud/share-update", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_share_update},
      {Method::Post, "/api/cloud/cancel", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_cancel},
      {Method::Post, "/api/cloud/cancel-all", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_cancel_all},
      {Method::Post, "/api/cloud/speedtest", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_speedtest},
      {Method::Post, "/api/cloud/speedtest-forget", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_speedtest_forget},
      {Method::Get, "/api/cloud/progress", BodyRule::None, {}, api_cloud_progress},
      {Method::Get, "/api/cloud/portals", BodyRule::None, {}, api_cloud_portals},
      {Method::Post, "/api/cloud/portals/create", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_portals_create},
      {Method::Post, "/api/cloud/portals/update", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_portals_update},
      {Method::Post, "/api/cloud/portals/enable", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_portals_enable},
      {Method::Post, "/api/cloud/portals/delete", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_portals_delete},
      {Method::Post, "/api/cloud/portals/duplicate", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_portals_duplicate},
      {Method::Get, "/api/cloud/portals/packages", BodyRule::None, {}, api_cloud_packages_since},
      {Method::Post, "/api/cloud/portals/packages", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_portal_packages},
      {Method::Post, "/api/cloud/portals/package-delete", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_package_delete},
      {Method::Get, "/api/cloud/branding", BodyRule::None, {}, api_cloud_branding_get},
      {Method::Post, "/api/cloud/branding", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_branding_set},
      {Method::Get, "/api/cloud/branding/logo", BodyRule::None, {}, api_cloud_logo_get},
      {Method::Post, "/api/cloud/branding/logo", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_logo_upload},
      {Method::Post, "/api/cloud/branding/logo-delete", BodyRule::Bytes, CSRF_REFUSAL, api_cloud_logo_delete},
      {Method::Get, "/api/s3/providers", BodyRule::None, {}, get_s3_providers},
      {Method::Get, "/api/s3/profiles", BodyRule::None, {}, get_s3_profiles},
      {Method::Post, "/api/s3/save", BodyRule::Bytes, CSRF_REFUSAL, post_s3_save},
      {Method::Post, "/api/s3/delete", BodyRule::Bytes, CSRF_REFUSAL, post_s3_delete},
      {Method::Post, "/api/s3/test", BodyRule::Bytes, CSRF_REFUSAL, post_s3_test},
      {Method::Post, "/api/s3/connect", BodyRule::Bytes, CSRF_REFUSAL, post_s3_connect},
      {Method::Post, "/api/s3/connect-cancel", BodyRule::Bytes, CSRF_REFUSAL, post_s3_connect_cancel},
      {Method::Get, "/api/s3/state", BodyRule::None, {}, get_s3_state},
      {Method::Post, "/api/s3/gdrive-start", BodyRule::Bytes, CSRF_REFUSAL, post_s3_gdrive_start},
      {Method::Get, "/api/s3/gdrive-status", BodyRule::None, {}, get_s3_gdrive_status},
      {Method::Post, "/api/s3/create-bucket", BodyRule::Bytes, CSRF_REFUSAL, post_s3_create_bucket},
      {Method::Post, "/api/s3/disconnect", BodyRule::Bytes, CSRF_REFUSAL, post_s3_disconnect},
      {Method::Post, "/api/s3/list", BodyRule::Bytes, CSRF_REFUSAL, post_s3_list},
      {Method::Post, "/api/s3/rm", BodyRule::Bytes, CSRF_REFUSAL, post_s3_rm},
      {Method::Post, "/api/s3/rename", BodyRule::Bytes, CSRF_REFUSAL, post_s3_rename},
      {Method::Post, "/api/s3/mkdir", BodyRule::Bytes, CSRF_REFUSAL, post_s3_mkdir},
      {Method::Post, "/api/s3/upload", BodyRule::Bytes, CSRF_REFUSAL, post_s3_upload},
      {Method::Post, "/api/s3/download", BodyRule::Bytes, CSRF_REFUSAL, post_s3_download},
      {Method::Post, "/api/s3/cancel", BodyRule::Bytes, CSRF_REFUSAL, post_s3_cancel},
      {Method::Post, "/api/s3/cancel-all", BodyRule::Bytes, CSRF_REFUSAL, post_s3_cancel_all},
      {Method::Post, "/api/s3/speedtest", BodyRule::Bytes, CSRF_REFUSAL, post_s3_speedtest},
      {Method::Post, "/api/s3/autotune", BodyRule::Bytes, CSRF_REFUSAL, post_s3_autotune},
      {Method::Get, "/api/s3/progress", BodyRule::None, {}, get_s3_progress},
      // The page's modules and vendored libraries.
      {Method::Get, "/ui/{file}", BodyRule::None, {}, get_ui_by_file},
  };
  // The span points into the table, with no copy made. WebRouter keeps the address of each row for
  // its whole life, so the table must be static; one local to this call would leave those pointers
  // dangling. Numbers follow position: GET "/" is 0, GET "/index.html" is 1, and the first tag row
  // takes the number after the last row here. A row put in the middle shifts the later numbers,
  // which needs no other edit because the router fills its path table and row list in the same
  // loop.
  return rows;
}

// Patterns are relative to TAG_PREFIX and begin with a slash: "/me" is registered as
// "/api/tag/me". The DELETE rows have no body read for them, yet carry CSRF_REFUSAL like the POST
// rows. Names in braces are path parameters, which a handler looks up with WebRequest::param, so
// renaming one here means changing the lookup too. DELETE "/contacts/x1" falls to the "{tag}" row
// with "x1" as its tag, while the pattern "/contacts/accept" has no braces and so no tag parameter
// to look up; its handler has to know the handle "accept" by itself.
std::span<const WebRoute> tag_route_defs() {
  // The literal contact actions come before "/contacts/{tag}", so each of them has its own DELETE,
  // which removes the contact of that handle.
  static constexpr WebRoute rows[] = {
      {Method::Get, "/me", BodyRule::None, {}, get_tag_me},
      {Method::Get, "/suggest", BodyRule::None, {}, get_tag_suggest},
      {Method::Get, "/check", BodyRule::None, {}, get_tag_check},
      {Method::Get, "/resolve/{tag}", BodyRule::None, {}, get_tag_resolve_by_tag},
      {Method::Post, "/claim", BodyRule::Bytes, CSRF_REFUSAL, post_tag_claim},
      {Method::Post, "/settings", BodyRule::Bytes, CSRF_REFUSAL, post_tag_settings},
      {Method::Post, "/key", BodyRule::Bytes, CSRF_REFUSAL, post_tag_key},
      {Method::Get, "/pins", BodyRule::None, {}, get_tag_pins},
      {Method::Delete, "/pins/{tag}", BodyRule::None, CSRF_REFUSAL, delete_tag_pins_by_tag},
      {Method::Get, "/contacts", BodyRule::None, {}, get_tag_contacts},
      {Method::Post, "/contacts/request", BodyRule::Bytes, CSRF_REFUSAL, post_tag_contacts_request},
      {Method::Delete, "/contacts/request", BodyRule::None, CSRF_REFUSAL, delete_tag_contacts_request},
      {Method::Post, "/contacts/accept", BodyRule::Bytes, CSRF_REFUSAL, post_tag_contacts_accept},
      {Method::Delete, "/contacts/accept", BodyRule::None, CSRF_REFUSAL, delete_tag_contacts_accept},
      {Method::Post, "/contacts/decline", BodyRule::Bytes, CSRF_REFUSAL, post_tag_contacts_decline},
      {Method::Delete, "/contacts/decline", BodyRule::None, CSRF_REFUSAL, delete_tag_contacts_decline},
      {Method::Delete, "/contacts/{tag}", BodyRule::None, CSRF_REFUSAL, delete_tag_contacts_by_tag},
      {Method::Get, "/offers", BodyRule::None, {}, get_tag_offers},
      {Method::Post, "/offers", BodyRule::Bytes, CSRF_REFUSAL, post_tag_offers},
      {Method::Post, "/offers/{id}/accept", BodyRule::Bytes, CSRF_REFUSAL, post_tag_offers_by_id_accept},
      {Method::Post, "/offers/{id}/decline", BodyRule::Bytes, CSRF_REFUSAL, post_tag_offers_by_id_decline},
      {Method::Post, "/offers/{id}/cancel", BodyRule::Bytes, CSRF_REFUSAL, post_tag_offers_by_id_cancel},
      {Method::Get, "/messages", BodyRule::None, {}, get_tag_messages},
      {Method::Post, "/messages", BodyRule::Bytes, CSRF_REFUSAL, post_tag_messages},
      {Method::Post, "/messages/{id}/delete", BodyRule::Bytes, CSRF_REFUSAL, post_tag_messages_by_id_delete},
      {Method::Get, "/chat-prefs", BodyRule::None, {}, get_tag_chat_prefs},
      {Method::Post, "/chat-prefs", BodyRule::Bytes, CSRF_REFUSAL, post_tag_chat_prefs},
  };
  // These rows need static storage for the same reason as the root table: the router holds their
  // addresses. The prefixed path goes only to the path table, and the row itself is left as
  // written. A handler that reads the pattern through WebRequest::route therefore sees "/me", not
  // "/api/tag/me", while the request's target still has the full path.
  return rows;
}

}  // namespace quarn::webd
