#pragma once
// `quarn cloud up` and `down`: where a local file or folder lands in the cloud and back, the
// refusal to replace what is stored, the progress line and the result line and event.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cli/cloud/cloud_verbs.hpp"

namespace quarn::cli::cloudcmd {

// The last component of `local` as text ("docs/" gives "docs"); none for ".", ".." and a root.
std::optional<std::string> upload_leaf_name(const std::filesystem::path& local);
// The cloud path an upload creates: `dest` trimmed of '/' at both ends, '/', the leaf; the leaf
// alone when `dest` is empty as typed.
std::string upload_target_path(std::string_view dest, std::string_view leaf);

asio::awaitable<CommandResult> run_up(const CloudClient& client, const cli::cloud::Up& verb, bool json);

// The leaf of a cloud path for a local name: the text after the last '/' once trailing ones are
// gone; "download.bin" when that is empty.
std::string download_leaf_name(std::string_view cloud_path);
// Whether a listed name may become a local component at all: not "", ".", "..", nor holding '/'
// or a backslash.
bool usable_listed_name(std::string_view name);

asio::awaitable<CommandResult> run_down(const CloudClient& client, const cli::cloud::Down& verb, bool json);

// `up` and `down` in the table.
void install_transfer_verbs();

}  // namespace quarn::cli::cloudcmd
