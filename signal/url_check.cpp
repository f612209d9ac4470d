/*
 * Parses the text, then tests scheme and host in turn, returning the first fault found.
 */
#include "signal/url_check.hpp"

#include <boost/url/parse.hpp>

#include "core/uri.hpp"

namespace quarn {

std::optional<SignalUrlFault> signal_url_fault(std::string_view url) {
  auto parsed = parse_absolute_uri(url);
  if (!parsed) return SignalUrlFault{SignalUrlFault::Why::NotAUrl, parsed.error().message()};
  const std::string scheme(parsed->scheme());
  if (scheme != "wss" && scheme != "ws") return SignalUrlFault{SignalUrlFault::Why::Scheme, scheme};
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return SignalUrlFault{SignalUrlFault::Why::NoHost, {}};
  return std::nullopt;
}

}  // namespace quarn
