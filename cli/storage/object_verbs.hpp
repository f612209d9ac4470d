#pragma once
// The verbs that work on what an integration holds: list, delete, mv and mkdir (object_verbs.cpp),
// up and down (transfer_verbs.cpp). Object stores are a flat key space with "/" as the folder
// separator; Drive has real folders, resolved name by name under the integration's Drive root.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"

namespace quarn::cli::storage {

boost::asio::awaitable<CommandResult> run_list(s3::List verb);
boost::asio::awaitable<CommandResult> run_delete(s3::Delete verb);
boost::asio::awaitable<CommandResult> run_mv(s3::Mv verb);
boost::asio::awaitable<CommandResult> run_mkdir(s3::Mkdir verb);
boost::asio::awaitable<CommandResult> run_down(s3::Down verb);
boost::asio::awaitable<CommandResult> run_up(s3::Up verb);

// The texts are joined with "/" after each is trimmed of its outer "/"; empty ones are left out.
std::string joined_key(std::string_view a, std::string_view b, std::string_view c = {});
// A key as typed, read as an object path: split at "/", empty segments dropped, joined again.
std::string object_path(std::string_view key);

// One listing line: a folder shows "-" for its size, a file its size; both right-aligned in 12.
struct ListEntry {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
};
// Folders first, then by the lower-cased name byte by byte; ties keep their order.
void sort_entries(std::vector<ListEntry>& entries);
std::string listing_text(const std::vector<ListEntry>& entries);

}  // namespace quarn::cli::storage
