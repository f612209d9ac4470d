#pragma once
// What the connection editor derives from the form's provider every frame: which rows its grid
// shows, what the bucket field is called, whether the endpoint is required.

#include <string_view>

#include "core/settings/presets.hpp"
#include "gui/pages/storage/storage_view.hpp"

namespace quarn::gui {

struct EditorShape {
  const ProviderPreset* preset = nullptr;  // none for an unknown id
  bool drive = false;
  bool endpoint_required = true;
  bool region_shown = true;
  bool credentials_shown = true;  // the access key (when shown), secret and option rows
  bool access_key_shown = true;
  bool checksum_shown = false;  // only for the access-key-and-secret family
  std::string_view bucket_label = "Bucket";
  std::string_view access_key_label = "Access key";
  std::string_view secret_label = "Secret key";
};

EditorShape editor_shape(std::string_view provider_id);

// A secret the form may be used with: an edited connection keeps its stored one, a new one needs a
// typed (or signed-in) text, blanks included.
bool form_secret_present(const ConnectionForm& form);

}  // namespace quarn::gui
