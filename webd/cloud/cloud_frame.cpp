/*
 * Builds the JSON replies of the cloud routes and the client they call the hub with. A failure
 * travels in the body, so the page has to read "ok" and not the HTTP status. cloud_error_json only
 * wraps cloud_error_body, whose object a caller can also take and extend.
 */
#include "webd/cloud/cloud_frame.hpp"

#include <string>

#include "core/httpd/status.hpp"

namespace quarn::webd {

cloud::CloudClient route_cloud_client(const AppState& state) { return cloud::make_cloud_client(state.signal_url); }

httpd::StringResponse cloud_ok(json::Object members) {
  members.set("ok", true);
  return httpd::json_reply(200, json::to_string(json::Value(std::move(members))));
}

httpd::StringResponse json_error(std::string_view message) {
  json::Object o;
  o.set("error", std::string(message));
  o.set("ok", false);
  return httpd::json_reply(200, json::to_string(json::Value(std::move(o))));
}

// A refusal with 404 adds "status" 404; one with 409 adds "conflict" as well; a status of 0 or 600
// adds neither.
json::Object cloud_error_body(const cloud::CloudError& e) {
  using Variant = cloud::CloudError::Variant;
  json::Object o;
  o.set("ok", false);
  o.set("error", e.display());
  // Only an HTTP refusal carries a status, and only a real one is shown.
  if (const auto status = cloud::cloud_error_status(e); status && *status >= 100 && *status <= 599) {
    o.set("status", *status);
    if (*status == 409) o.set("conflict", true);
  }
  // Runs whether or not a status was written, so one reply can hold both. Message has nothing
  // beyond its text.
  switch (e.variant) {
    case Variant::NotSignedIn: o.set("signedOut", true); break;
    case Variant::StorageQuota: {
      json::Object quota;
      quota.set("limit", e.limit);
      quota.set("used", e.used);
      o.set("quota", std::move(quota));
      break;
    }
    case Variant::TrafficLimit: {
      json::Object traffic;
      traffic.set("kind", e.text);
      traffic.set("limit", e.limit);
      traffic.set("used", e.used);
      o.set("traffic", std::move(traffic));
      break;
    }
    case Variant::Message: break;
  }
  return o;
}

httpd::StringResponse cloud_error_json(const cloud::CloudError& e) {
  return httpd::json_reply(200, json::to_string(json::Value(cloud_error_body(e))));
}

}  // namespace quarn::webd
