#pragma once
// Whether a text is a hub address the dial can use, and what keeps it from being one: the one rule
// the dial applies and the front ends check a user's hub URL by before anything waits on it.

#include <optional>
#include <string>
#include <string_view>

namespace quarn {

// Why a text is no hub address, in the order the dial tests it.
struct SignalUrlFault {
  enum class Why { NotAUrl, Scheme, NoHost };
  Why why;
  std::string detail;  // NotAUrl: the parser's reason; Scheme: the scheme
};

// None when `url` is a ws:// or wss:// URL with a host.
std::optional<SignalUrlFault> signal_url_fault(std::string_view url);

}  // namespace quarn
