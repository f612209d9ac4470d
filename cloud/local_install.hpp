#pragma once
// Putting a finished download in its place on the local disk. A download is written under a hidden
// name beside its destination and only moved in at the end, never over an item that is already
// there unless the user chose to replace it, and then through a backup that is put back when the
// new item cannot be moved in. Everything here blocks: run it on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quarn::cloud {

// Whether a metadata query of `p` succeeds (a link is looked at itself, not followed).
bool something_at(const std::filesystem::path& p);

// A hidden name beside `dest` for download `id`: ".{name}.quarn-{id}.{ext}", else with "-{k}"
// after the id for the first free k up to 9,999, else "-new" (unchecked). {name} is dest's last
// component ("download" when it has none).
std::filesystem::path hidden_sibling(const std::filesystem::path& dest, std::uint64_t id, std::string_view ext);

// A free name beside `dest` for the user's "Keep both": dest itself when nothing is there, else
// "{stem} ({n}).{ext}" (a folder keeps its whole name as the stem) for the first free n up to
// 9,999, else "{stem} (copy)".
std::filesystem::path keep_both_path(const std::filesystem::path& dest, bool folder);

// Removes whatever is at `p`: a real folder with its tree, anything else (a link too) as a file.
// Errors are ignored.
void remove_leftover(const std::filesystem::path& p);

struct InstallFailure {
  bool race = false;  // an item appeared at the destination meanwhile and was left alone
  std::string text;   // the failure's own text when it is not the race
};

// The rename that moves the new item onto the destination while replacing (a test puts a failing
// one here): 0 or an errno value.
using InstallRename = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the finished `partial` (a folder when `folder_mode`) to `dest`. Without `replace`, or with
// nothing at dest: a file by hard link (the volume without links: a non-replacing rename), a
// folder by a non-replacing rename; an item at dest when the move runs is the race. With `replace`
// and something there: dest to a hidden backup, the partial onto dest, the backup removed; the
// original put back when the move fails.
std::expected<void, InstallFailure> install_download(const std::filesystem::path& partial,
                                                     const std::filesystem::path& dest, std::uint64_t id,
                                                     bool folder_mode, bool replace,
                                                     const InstallRename& final_rename = rename_no_replace);

}  // namespace quarn::cloud
