#pragma once
// The credential store of a machine where no Secret Service answers (a server reached over ssh, a
// container): one file in the configuration root, readable and writable by the user alone, holding
// each service's entries. It is created only to store something; every rewrite goes through a new
// file made with mode 0600 and renamed into place, so its content is never readable by others,
// even for a moment. Writers of all programs take turns through the file's lock. Blocking.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn {

// <configuration root>/credentials.json.
Result<std::filesystem::path> credential_file_path();

// The entry's secret; none when the file or the entry is absent.
Result<std::optional<std::string>> credential_file_read(const std::filesystem::path& file, std::string_view service,
                                                        std::string_view entry);

// Stores the secret, creating the file when it is absent; true when this call created it.
Result<bool> credential_file_write(const std::filesystem::path& file, std::string_view service,
                                   std::string_view entry, std::string_view secret);

// Removes the entry; an absent file or entry counts as removed. The file stays, empty or not.
Result<void> credential_file_remove(const std::filesystem::path& file, std::string_view service,
                                    std::string_view entry);

}  // namespace quarn
