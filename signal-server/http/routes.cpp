/*
 * Gives each guard kind its fixed name.
 */
#include "signal-server/http/routes.hpp"

namespace quarn::hub {

std::string_view guard_name(Guard g) {
  switch (g) {
    case Guard::Public: return "public";
    case Guard::SignedIn: return "signed-in";
    case Guard::CloudAccount: return "cloud-account";
    case Guard::Tag: return "tag";
    case Guard::Admin: return "admin";
  }
  // Only a value outside the enumerators gets here; the named ones return above.
  return "public";
}

}  // namespace quarn::hub
