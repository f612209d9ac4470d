/*
 * Collects the rows of the route families into one table and gives each row the functions that its
 * Guard value calls for. hub_routes does this once, on its first call: it joins the rows and
 * passes them through with_guard_checks, which asks guard_check and guard_refusal for what a row
 * lacks. Later calls return a view of the same finished vector.
 */
#include "signal-server/hub/routes.hpp"

#include <vector>

#include "signal-server/admin/detail/admin_routes.hpp"
#include "signal-server/branding/branding_routes.hpp"
#include "signal-server/cloud/cloud_transfer.hpp"
#include "signal-server/cloud/detail/cloud_files.hpp"
#include "signal-server/cloud/detail/cloud_status.hpp"
#include "signal-server/cloud/detail/cloud_upload_target.hpp"
#include "signal-server/cloud/download_ticket.hpp"
#include "signal-server/http/detail/cloud_gate.hpp"
#include "signal-server/pages/portal_public.hpp"
#include "signal-server/pages/page_style.hpp"
#include "signal-server/pages/share_page.hpp"
#include "signal-server/pages/share_public.hpp"
#include "signal-server/planes/detail/speedtest_web.hpp"
#include "signal-server/portal/portal_package_finish.hpp"
#include "signal-server/portal/portal_package_upload.hpp"
#include "signal-server/portal/portal_packages.hpp"
#include "signal-server/portal/portal_routes.hpp"
#include "signal-server/portal/portal_single_upload.hpp"
#include "signal-server/share/cloud_send.hpp"
#include "signal-server/share/cloud_share.hpp"
#include "signal-server/signalling/detail/ws_session.hpp"
#include "signal-server/tag/detail/tag_frame.hpp"

namespace quarn::hub {

// A null result means that no check runs before the handler.
GuardFn guard_check(Guard guard) {
  switch (guard) {
    case Guard::Public: return nullptr;
    case Guard::SignedIn: return signed_in_guard;
    case Guard::CloudAccount: return cloud_account_guard;
    case Guard::Tag: return tag_guard;
    case Guard::Admin: return admin_detail::admin_guard;
  }
  // A new Guard value needs a case above: without one it would end here with null, the same answer
  // as Guard::Public.
  return nullptr;
}

RefuseFn guard_refusal(Guard guard) {
  // The admin API answers in plain text; every other guard with the JSON error reply.
  return guard == Guard::Admin ? admin_detail::admin_refusal : nullptr;
}

std::vector<Route> with_guard_checks(std::span<const Route> rows) {
  // Works on a copy, so the caller's rows stay as they were.
  std::vector<Route> bound(rows.begin(), rows.end());
  for (auto& row : bound) {
    // The two fields are filled independently: an Admin row that brings its own `check` still gets
    // admin_refusal when its `refuse` is null.
    if (!row.check) row.check = guard_check(row.guard);
    if (!row.refuse) row.refuse = guard_refusal(row.guard);
  }
  return bound;
}

// The vector is a function-local static, which C++ initializes once even when threads race for the
// first call. It is not changed afterwards, so the span stays valid while the program runs.
std::span<const Route> hub_routes() {
  // Each family's rows stay together; the order within a path is its `allow` order.
  static const std::vector<Route> rows = [] {
    std::vector<Route> all;
    for (auto family : {
             // Rows are appended in the order of this list, so moving a family moves its rows in
             // the table.
             signalling_routes(),
             admin_routes(),
             tag_routes(),
             cloud_status_routes(),
             speedtest_routes(),
             cloud_files_routes(),
             cloud_upload_routes(),
             cloud_transfer_routes(),
             cloud_share_routes(),
             page_style_routes(),
             share_page_routes(),
             share_public_routes(),
             portal_routes(),
             portal_packages_routes(),
             portal_public_routes(),
             portal_single_upload_routes(),
             portal_upload_routes(),
             portal_finish_routes(),
             branding_routes(),
             cloud_send_routes(),
             download_ticket_routes()})
      all.insert(all.end(), family.begin(), family.end());
    // Guards are bound after all families are joined, so one pass covers every row.
    return with_guard_checks(all);
  }();
  return rows;
}

}  // namespace quarn::hub
