/*
 * Has AddressSanitizer hand each report to a callback that appends it, headed by the running
 * test's name, to a file named after the program and its pid. The path is built beforehand into a
 * fixed buffer, which the callback only reads; an empty buffer means that no reports are kept.
 */
#include "tests/support/sanitizer_reports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/build_paths.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quarn::testing {

namespace {

// Made when the reports are asked for: the report is written where memory may be damaged, so it
// allocates nothing.
char g_report_path[4096];

// write may take only part of the text, so this goes on from where it stopped and gives up on an
// error.
[[maybe_unused]] void write_all(int fd, const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

[[maybe_unused]] void keep_report(const char* report) {
  if (g_report_path[0] == '\0' || report == nullptr) return;
  // Appending keeps earlier reports when one process makes several.
  const int fd = ::open(g_report_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  write_all(fd, "test: ", 6);
  if (test != nullptr) {
    write_all(fd, test->test_suite_name(), std::strlen(test->test_suite_name()));
    write_all(fd, ".", 1);
    write_all(fd, test->name(), std::strlen(test->name()));
  } else {
    write_all(fd, "(none running)", 14);
  }
  write_all(fd, "\n", 1);
  write_all(fd, report, std::strlen(report));
  ::close(fd);
}

}  // namespace

std::filesystem::path sanitizer_report_dir() { return source_path() / "build" / "artefacts" / "sanitizers"; }

void keep_sanitizer_reports(const std::filesystem::path& dir) {
#if defined(__SANITIZE_ADDRESS__)
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return;
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (program.empty()) program = "test";
  const std::string path = (dir / (program + "-" + std::to_string(::getpid()) + ".txt")).string();
  // A path of 4095 characters still fits with its terminator; a longer one leaves the earlier
  // setting as it was.
  if (path.size() >= sizeof g_report_path) return;
  std::memcpy(g_report_path, path.c_str(), path.size() + 1);
  __asan_set_error_report_callback(&keep_report);
#else
  (void)dir;
#endif
}

}  // namespace quarn::testing
