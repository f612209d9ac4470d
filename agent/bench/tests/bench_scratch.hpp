#pragma once
// A scratch folder for disk-stage tests on a file system that accepts unbuffered I/O: the folder in
// QUARN_BENCH_TEST_DIR when set, else one under the current directory (ctest runs tests in the
// build tree). Removed with its contents afterwards.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/core.h>

namespace quarn::testing {

class BenchScratch {
 public:
  BenchScratch() {
    const char* env = std::getenv("QUARN_BENCH_TEST_DIR");
    const std::filesystem::path base = env && *env ? std::filesystem::path(env) : std::filesystem::current_path();
    char name[] = "bench-scratch-XXXXXX";
    path_ = base / name;
    std::string tmpl = path_.string();
    if (!::mkdtemp(tmpl.data())) {
      why_ = fmt::format("cannot create a scratch folder under {}", base.string());
      return;
    }
    path_ = tmpl;
    const auto probe = path_ / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0600);
    if (fd < 0)
      why_ = fmt::format("{} refuses O_DIRECT; set QUARN_BENCH_TEST_DIR to a disk-backed folder", base.string());
    else
      ::close(fd);
    std::filesystem::remove(probe);
  }
  ~BenchScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchScratch(const BenchScratch&) = delete;

  bool usable() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string why_;
};

#define QUARN_REQUIRE_DIRECT_IO(scratch) \
  if (!(scratch).usable()) GTEST_SKIP() << (scratch).why()

}  // namespace quarn::testing
