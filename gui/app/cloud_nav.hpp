#pragma once
// What a view asks of the application after drawing: a sign-in, or the hosted-storage view at a
// folder. The requests view and the activity page's package rows hand such lists over.

#include <string>
#include <vector>

#include "gui/app/gui_app.hpp"

namespace quarn::gui {

struct CloudNav {
  enum class Kind { SignIn, Folder, End };
  Kind kind = Kind::End;
  std::string folder;  // Folder: the path as the view had it, bytes not yet checked

  static CloudNav sign_in() { return {Kind::SignIn, {}}; }
  static CloudNav open(std::string folder) { return {Kind::Folder, std::move(folder)}; }
  static CloudNav end() { return {Kind::End, {}}; }
};

// The requests in order, up to an end marker (the rest are dropped). A sign-in starts the browser
// sign-in. A folder makes the Cloud page current, drops what waited on the old folder, shows the
// folder (as UTF-8, bad bytes replaced) with an empty listing and, once the view has been shown,
// lists it from the current hub.
void drain_cloud_nav_queue(GuiApp& app, const std::vector<CloudNav>& requests);

}  // namespace quarn::gui
