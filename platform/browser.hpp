#pragma once
// Opening a URL in the user's default web browser.

#include <string>

namespace quarn::platform {

// Starts `xdg-open <url>` without a shell and without waiting for it; false when it could not be
// started. The URL is one argument, never interpreted by a shell.
bool open_in_browser(const std::string& url);

}  // namespace quarn::platform
