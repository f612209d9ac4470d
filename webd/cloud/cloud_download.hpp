#pragma once
// POST /api/cloud/download: one item of the user's cloud storage saved into a folder the user
// granted through the folder chooser: a file, a folder file by file (its tree rebuilt locally), or
// a folder as one zip archive. The route settles the destination and a name clash with the page
// and answers at once; the transfer runs as a background task in the cloud transfer table. Every
// local file is written beside its target and renamed over it only when complete, so a failed or
// cancelled download never costs the user an existing file.

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quarn::webd {

struct WebRequest;

// A free name beside `target` for "keep both": "report (1).pdf" ... "report (999).pdf", then the
// Unix time in place of the number, taken without a check.
std::filesystem::path free_download_path(const std::filesystem::path& target);

// Whether a name from a cloud listing is one plain local file name: not empty, ".", "..", no "/",
// "\" or NUL, and no drive letter with a colon in front.
bool plain_local_name(std::string_view name);

boost::asio::awaitable<void> api_cloud_download(WebRequest& req);

}  // namespace quarn::webd
