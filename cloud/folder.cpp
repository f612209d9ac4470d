#include "cloud/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quarn::cloud {

namespace {

Error system_error(int err) { return Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io, std::strerror(err)); }

// `folder` and `name` with one "/" between them, as path's "/" joins them.
std::string join(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Lists the open folder `fd`, whose path is `path`; every stat is relative to the folder, so a
// deep tree costs no path lookups from the root.
Result<void> walk(UniqueFd fd, const std::string& path, const std::string& prefix, std::vector<UploadFile>& out,
                  const FolderOpen& open) {
  // The DIR takes a descriptor of its own; `fd` closes when the walk of this folder ends.
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(system_error(errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(system_error(err));
  }
  const int dfd = fd.get();
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return std::unexpected(system_error(errno));
      return {};
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (e->d_type == DT_LNK || e->d_type == DT_FIFO || e->d_type == DT_SOCK || e->d_type == DT_CHR ||
        e->d_type == DT_BLK)
      continue;
    std::string relative = prefix;
    if (!relative.empty()) relative += '/';
    if (is_valid_utf8(name)) relative += name;
    else relative += to_valid_utf8(name);
    bool is_dir = e->d_type == DT_DIR;
    std::uint64_t size = 0;
    if (!is_dir) {
      // The size, and the kind where the listing did not say; a link is not followed.
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since the listing
        return std::unexpected(system_error(errno));
      }
      if (S_ISDIR(st.st_mode)) is_dir = true;
      else if (!S_ISREG(st.st_mode)) continue;
      size = static_cast<std::uint64_t>(st.st_size);
    }
    std::string full = join(path, name);
    if (!is_dir) {
      out.push_back(UploadFile{std::move(full), std::move(relative), size});
      continue;
    }
    auto sub = open(dfd, e->d_name);
    if (!sub) return std::unexpected(std::move(sub.error()));
    if (auto listed = walk(std::move(*sub), full, relative, out, open); !listed) return listed;
  }
}

}  // namespace

Result<UniqueFd> open_folder(int parent, const char* name) {
  // The folder the user named may be a link; below it, O_NOFOLLOW keeps a link swapped in after the
  // listing from being entered either.
  const int nofollow = parent == AT_FDCWD ? 0 : O_NOFOLLOW;
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(system_error(errno));
  return fd;
}

Result<void> list_upload_files(const std::filesystem::path& folder, std::string_view prefix, std::vector<UploadFile>& out,
                               const FolderOpen& open) {
  auto fd = open(AT_FDCWD, folder.c_str());
  if (!fd) return std::unexpected(std::move(fd.error()));
  return walk(std::move(*fd), folder.string(), std::string(prefix), out, open);
}

Result<std::vector<UploadFile>> collect_upload_files(const std::string& folder, const FolderOpen& open) {
  std::vector<UploadFile> out;
  if (auto listed = list_upload_files(folder, "", out, open); !listed)
    return std::unexpected(listed.error().context(fmt::format("read {}", folder)));
  return out;
}

}  // namespace quarn::cloud
