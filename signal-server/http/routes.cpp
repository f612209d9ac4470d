#include "signal-server/http/routes.hpp"

namespace quarn::hub {
namespace {

constexpr auto GET = Method::Get;
constexpr auto POST = Method::Post;
constexpr auto PUT = Method::Put;
constexpr auto PATCH = Method::Patch;
constexpr auto DELETE = Method::Delete;
constexpr auto JSON = BodyRule::Json;

const std::vector<RouteDef>& defs() {
  static const std::vector<RouteDef> table = {
      // Signalling, address lookup and administration.
      {"/ws", {{GET, "ws_upgrade_handler"}}},
      {"/geo", {{GET, "get_geo"}}},
      {"/admin/healthz", {{GET, "get_admin_healthz"}}},
      {"/admin/sessions", {{GET, "get_admin_sessions"}}},
      {"/admin/stats", {{GET, "get_admin_stats"}}},
      {"/admin/users", {{GET, "get_admin_users"}}},
      {"/admin/usage", {{GET, "get_admin_usage"}}},
      {"/admin/history", {{GET, "get_admin_history"}, {DELETE, "delete_admin_history"}}},
      {"/admin/forget", {{POST, "post_admin_forget", JSON}}},
      {"/admin/version-policy",
       {{GET, "get_admin_version_policy"},
        {PUT, "put_admin_version_policy", BodyRule::Text},
        {DELETE, "delete_admin_version_policy"}}},
      // Identity tags.
      {"/tag/me", {{GET, "get_tag_me"}}},
      {"/tag/suggest", {{GET, "get_tag_suggest"}}},
      {"/tag/check", {{GET, "get_tag_check"}}},
      {"/tag/claim", {{POST, "post_tag_claim", JSON}}},
      {"/tag/settings", {{PUT, "put_tag_settings", JSON}}},
      {"/tag/key", {{POST, "post_tag_key", JSON}}},
      {"/tag/resolve/{tag}", {{GET, "get_tag_resolve"}}},
      {"/tag/contacts", {{GET, "get_tag_contacts"}}},
      {"/tag/contacts/request", {{POST, "post_tag_contacts_request", JSON}}},
      {"/tag/contacts/accept", {{POST, "post_tag_contacts_accept", JSON}}},
      {"/tag/contacts/decline", {{POST, "post_tag_contacts_decline", JSON}}},
      {"/tag/contacts/{tag}", {{DELETE, "delete_tag_contact"}}},
      {"/tag/offers", {{POST, "post_tag_offers", JSON}, {GET, "get_tag_offers"}}},
      {"/tag/offers/{id}/accept", {{POST, "post_tag_offer_accept", JSON}}},
      {"/tag/offers/{id}/decline", {{POST, "post_tag_offer_decline"}}},
      {"/tag/offers/{id}/cancel", {{POST, "post_tag_offer_cancel"}}},
      {"/tag/offers/{id}/complete", {{POST, "post_tag_offer_complete"}}},
      {"/tag/messages", {{POST, "post_tag_messages", JSON}, {GET, "get_tag_messages"}}},
      {"/tag/messages/{id}/delete", {{POST, "post_tag_message_delete"}}},
      {"/tag/profile-key", {{GET, "get_tag_profile_key"}}},
      // Cloud storage.
      {"/storage/status", {{GET, "get_storage_status"}}},
      {"/storage/quic-info", {{GET, "get_storage_quic_info"}}},
      {"/storage/speedtest-info", {{GET, "get_storage_speedtest_info"}}},
      // Speed test over HTTP.
      {"/storage/speedtest/ping", {{GET, "get_storage_speedtest_ping"}}},
      {"/storage/speedtest/down", {{GET, "get_storage_speedtest_down"}}},
      {"/storage/speedtest/up", {{POST, "post_storage_speedtest_up"}}},
      // Cloud storage, continued.
      {"/storage/list", {{GET, "get_storage_list"}}},
      {"/storage/file", {{PUT, "put_storage_file"}, {GET, "get_storage_file"}, {DELETE, "delete_storage_file"}}},
      {"/storage/upload/init", {{POST, "post_storage_upload_init", JSON}}},
      {"/storage/upload/status", {{GET, "get_storage_upload_status"}}},
      {"/storage/upload/part", {{PUT, "put_storage_upload_part"}}},
      {"/storage/upload/complete", {{POST, "post_storage_upload_complete", JSON}}},
      {"/storage/upload/abort", {{POST, "post_storage_upload_abort", JSON}}},
      {"/storage/mkdir", {{POST, "post_storage_mkdir", JSON}}},
      {"/storage/rename", {{POST, "post_storage_rename", JSON}}},
      {"/storage/move", {{POST, "post_storage_move", JSON}}},
      {"/storage/copy", {{POST, "post_storage_copy", JSON}}},
      {"/storage/share", {{POST, "post_storage_share", JSON}, {GET, "get_storage_share"}}},
      {"/storage/share/{token}", {{DELETE, "delete_storage_share"}, {PATCH, "patch_storage_share", JSON}}},
      {"/storage/s/{token}", {{GET, "get_share_page"}}},
      {"/storage/s/{token}/meta", {{GET, "get_share_meta"}}},
      {"/storage/s/{token}/dl", {{GET, "get_share_dl"}}},
      // Folders as ZIP streams.
      {"/storage/zip", {{GET, "get_storage_zip"}}},
      {"/storage/s/{token}/zip", {{GET, "get_share_zip"}}},
      // Upload portals: management and the public side.
      {"/storage/portals", {{GET, "get_storage_portals"}, {POST, "post_storage_portals", JSON}}},
      {"/storage/portals/packages", {{GET, "get_storage_portals_packages"}}},
      {"/storage/portals/packages/{id}", {{DELETE, "delete_storage_portals_package"}}},
      {"/storage/portals/{token}", {{PATCH, "patch_storage_portal", JSON}, {DELETE, "delete_storage_portal"}}},
      {"/storage/portals/{token}/duplicate", {{POST, "post_storage_portal_duplicate"}}},
      {"/storage/portals/{token}/packages", {{GET, "get_storage_portal_packages"}}},
      {"/storage/p/{token}", {{GET, "get_portal_page"}}},
      {"/storage/p/{token}/meta", {{GET, "get_portal_meta"}}},
      {"/storage/p/{token}/package", {{POST, "post_portal_package", JSON}}},
      {"/storage/p/{token}/file", {{PUT, "put_portal_file"}, {POST, "put_portal_file"}}},
      {"/storage/p/{token}/upload/init", {{POST, "post_portal_upload_init", JSON}}},
      {"/storage/p/{token}/upload/status", {{GET, "get_portal_upload_status"}, {POST, "get_portal_upload_status"}}},
      {"/storage/p/{token}/upload/part", {{PUT, "put_portal_upload_part"}, {POST, "put_portal_upload_part"}}},
      {"/storage/p/{token}/upload/complete", {{POST, "post_portal_upload_complete", JSON}}},
      {"/storage/p/{token}/upload/abort", {{POST, "post_portal_upload_abort", JSON}}},
      {"/storage/p/{token}/package/{id}/complete", {{POST, "post_portal_package_complete", JSON}}},
      {"/storage/p/{token}/package/{id}/abort", {{POST, "post_portal_package_abort", JSON}}},
      // Brand names and logos.
      {"/storage/branding", {{GET, "get_storage_branding"}, {PUT, "put_storage_branding", JSON}}},
      {"/storage/branding/logo",
       {{GET, "get_storage_branding_logo"}, {PUT, "put_storage_branding_logo"}, {DELETE, "delete_storage_branding_logo"}}},
      {"/storage/s/{token}/logo", {{GET, "get_share_logo"}}},
      {"/storage/p/{token}/logo", {{GET, "get_portal_logo"}}},
      // Sends and download tickets.
      {"/storage/send", {{POST, "post_storage_send", JSON}, {GET, "get_storage_send"}}},
      {"/storage/send/{id}", {{DELETE, "delete_storage_send"}}},
      {"/storage/send/{id}/complete", {{POST, "post_storage_send_complete", BodyRule::JsonIfDeclared}}},
      {"/storage/dl-ticket", {{POST, "post_storage_dl_ticket", JSON}}},
      {"/storage/dl/{ticket}", {{GET, "get_storage_dl"}}},
  };
  return table;
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::span<const RouteDef> hub_route_defs() { return defs(); }

}  // namespace quarn::hub
