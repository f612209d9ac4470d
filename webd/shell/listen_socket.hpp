#pragma once
// The daemon's listening socket, bound to the first address of `--addr` that binds.

#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace quarn::webd {

// "host:port" or "[v6]:port", the host resolved by the system. A port held by another listener
// fails with kind Conflict; other failures are Io (Invalid for a text that names no address). The
// socket is non-blocking and close-on-exec.
Result<UniqueFd> bind_listen_address(std::string_view addr);

}  // namespace quarn::webd
