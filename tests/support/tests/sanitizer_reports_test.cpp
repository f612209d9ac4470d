// A sanitizer report is kept as a file naming the test that was running, besides being printed.
#include "tests/support/sanitizer_reports.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace quarn::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__)
int read_after_free() {
  // The volatile qualifiers make the compiler carry out the load after the delete, so
  // AddressSanitizer has a bad read to report.
  volatile int* volatile kept = new int(7);
  delete kept;
  return *kept;
}

TEST(SanitizerReportsDeathTest, AReportIsKeptWithTheTestThatRan) {
  TempDir dir("quarn-sanitizer-reports");
  const std::filesystem::path kept = dir.path() + "/reports";
  // The statement runs in a child process, so the report setup and the crash stay out of this one;
  // only the files under kept come back.
  EXPECT_DEATH(
      {
        keep_sanitizer_reports(kept);
        (void)read_after_free();
      },
      "heap-use-after-free");
  std::string text;
  // No file name is assumed: all files are joined into one text.
  for (const auto& entry : std::filesystem::directory_iterator(kept)) {
    std::ifstream in(entry.path());
    std::ostringstream all;
    all << in.rdbuf();
    text += all.str();
  }
  EXPECT_NE(text.find("test: SanitizerReportsDeathTest.AReportIsKeptWithTheTestThatRan\n"), std::string::npos) << text;
  EXPECT_NE(text.find("heap-use-after-free"), std::string::npos) << text;
}
#endif

}  // namespace
}  // namespace quarn::testing
