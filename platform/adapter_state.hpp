#pragma once
// Which of the machine's network interfaces are down (not administratively up), by name.

#include <set>
#include <string>

namespace quarn::platform {

// The names of the interfaces whose IFF_UP flag is clear. A failed enumeration is an empty set.
std::set<std::string> down_adapter_names();

}  // namespace quarn::platform
