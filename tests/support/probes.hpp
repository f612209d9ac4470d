#pragma once
// One-time checks that the external test servers work on this machine, with a message that says
// how to fix it when they do not. Each gives an empty text on success.

#include <string>

namespace quarn::testing {

// gnome-keyring-daemon on a private session bus stores and returns a secret.
std::string probe_keyring();

// The npm test server `package` is installed under tools/npm/<package> and its `bin` exists.
// On success `path_out` receives the executable's path.
std::string probe_npm_server(const std::string& package, const std::string& bin, std::string* path_out = nullptr);

}  // namespace quarn::testing
