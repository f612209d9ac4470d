/*
 * Turns a pick request into a zenity command line, runs that program with its standard output on a
 * pipe, and reads the bytes and exit status back as a list of paths. The blocking run can be
 * called directly; FilePicker puts it on a detached thread and passes the result through one
 * mutex-guarded slot. That slot must be emptied with take() before open() accepts another request.
 */
#include "platform/file_picker.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace quarn::platform {
namespace {

constexpr int CANCELLED = 1;

// The first match in PATH order wins; an unset PATH finds nothing.
std::optional<std::string> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // After the last entry there is no colon, so the rest becomes empty and ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // a relative entry would follow the working folder
    std::string candidate = std::string(dir) + "/" + std::string(program);
    // X_OK also holds for a directory that may be searched, hence the second test for a regular
    // file.
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::unexpected<OsError> unavailable() {
  return os_fail(OsFailure::Unavailable, "file chooser not available (install zenity)");
}

}  // namespace

std::vector<std::string> zenity_args(const PickRequest& request) {
  std::vector<std::string> args = {"--file-selection"};
  // Title and option travel as one argument, so spaces or leading dashes in the title stay part of
  // its value.
  if (!request.title.empty()) args.push_back("--title=" + request.title);
  switch (request.kind) {
    case PickKind::Files: args.push_back("--multiple"); break;
    case PickKind::File: break;
    case PickKind::Folder: args.push_back("--directory"); break;
    case PickKind::Save:
      args.push_back("--save");
      args.push_back("--confirm-overwrite");
      break;
  }
  args.push_back(std::string("--separator=") + PICK_SEPARATOR);
  if (!request.start.empty()) {
    std::string start = request.start;
    // A folder to start in is named with its trailing slash, so the chooser opens it.
    if (request.kind != PickKind::Save && start.back() != '/') start += '/';
    args.push_back("--filename=" + start);
  }
  if (request.filter && !request.filter->extensions.empty()) {
    // A filter named "Images" with the extension "png" gives "--file-filter=Images | *.png *.PNG";
    // an extension without lower-case letters, such as "7", adds one pattern only.
    std::string filter = "--file-filter=" + request.filter->name + " |";
    for (const std::string& ext : request.filter->extensions) {
      std::string upper = ext;
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      filter += " *." + ext;
      if (upper != ext) filter += " *." + upper;
    }
    args.push_back(std::move(filter));
  }
  return args;
}

// The cancel status is tested before the general failure test, since it is nonzero too and must
// give an empty list, not an error.
PickResult read_zenity_choice(std::string_view output, int exit_status, PickKind kind) {
  if (exit_status == CANCELLED) return std::vector<std::string>{};
  if (exit_status != 0)
    return os_fail(OsFailure::Failed, "file chooser failed (exit status " + std::to_string(exit_status) + ")");
  // Only one line end is dropped, so a file name that itself ends in a newline keeps it.
  if (output.ends_with('\n')) output.remove_suffix(1);
  if (output.empty()) return std::vector<std::string>{};
  std::vector<std::string> paths;
  for (std::size_t from = 0;;) {
    const std::size_t at = output.find(PICK_SEPARATOR, from);
    // With "/a", a separator and "/b", the first round takes two bytes and moves to offset 3; the
    // second finds no separator, takes the remainder and stops.
    paths.emplace_back(output.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  // Only a choice of several files is split; a path that held the separator cuts into pieces that
  // are not all absolute, and such a choice is refused whole.
  const bool several = kind == PickKind::Files;
  if ((!several && paths.size() > 1) || std::any_of(paths.begin(), paths.end(), [](const std::string& p) {
        return p.empty() || p.front() != '/';
      }))
    return os_fail(OsFailure::Failed, "the file chooser gave a path this program cannot take");
  return paths;
}

PickResult run_file_picker(const PickRequest& request) {
  const auto program = find_on_path("zenity");
  if (!program) return unavailable();
  std::vector<std::string> args = zenity_args(request);
  args.insert(args.begin(), *program);
  std::vector<char*> argv;
  // These pointers refer to the strings' own buffers, so args must not change from here until the
  // spawn returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; a stray copy of
  // the write end would delay the end of input below. The duplicate made on descriptor 1 does not
  // carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return os_fail(OsFailure::Failed, "file chooser: no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return unavailable();
  }
  std::string output;
  char buf[4096];
  // Reading goes on until the write end is closed everywhere, and comes before waitpid: a child
  // blocked on a full pipe would never exit.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return os_fail(OsFailure::Failed, "file chooser ended without an exit status");
  return read_zenity_choice(output, WEXITSTATUS(status), request.kind);
}

// Held jointly by the picker and its thread, so the thread can still store its result after the
// picker is destroyed. mu guards both fields.
struct FilePicker::State {
  std::mutex mu;
  bool open = false;
  std::optional<PickResult> result;
};

FilePicker::FilePicker() : state_(std::make_shared<State>()) {}

bool FilePicker::open(PickRequest request, std::function<void()> closed) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->open || state_->result) return false;
    state_->open = true;
    state_->result.reset();
  }
  try {
    std::thread([state = state_, request = std::move(request), closed = std::move(closed)] {
      // Runs without the lock, so is_open() and take() stay quick while the dialog is up.
      PickResult result = run_file_picker(request);
      {
        std::lock_guard lock(state->mu);
        // Result and flag change under one lock, so nobody sees the chooser closed with its result
        // still absent.
        state->result = std::move(result);
        state->open = false;
      }
      // Called after the lock is released, so the callback may itself call take() or is_open();
      // the mutex is not recursive.
      if (closed) closed();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lock(state_->mu);
    state_->open = false;
    // open() still returns true here, and the failure reaches the caller through take() like any
    // other result.
    state_->result = os_fail(OsFailure::Failed, "file chooser: no thread");
  }
  return true;
}

bool FilePicker::is_open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

std::optional<PickResult> FilePicker::take() {
  std::lock_guard lock(state_->mu);
  // The exchange leaves the slot disengaged; a plain move would leave it engaged and open() would
  // keep refusing.
  return std::exchange(state_->result, std::nullopt);
}

}  // namespace quarn::platform
