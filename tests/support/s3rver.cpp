/*
 * Starts the npm s3rver under node as a child process, on a free port with its data in a temporary
 * folder, and proves it with one upload and one download. Any failure on the way ends up in
 * error_, so a test checks ok() before it uses the endpoints. hold() and release() pause and
 * resume the child with signals.
 */
#include "tests/support/s3rver.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "tests/support/build_paths.hpp"
#include "tests/support/ports.hpp"

namespace quarn::testing {

S3rver::S3rver(std::string bucket, bool record_peers) : bucket_(std::move(bucket)) {
  const auto folder = quarn::testing::source_path() / "tools" / "npm" / "s3rver";
  const auto program = folder / "node_modules" / "s3rver" / "bin" / "s3rver.js";
  if (!std::filesystem::exists(program)) {
    error_ = "npm test server s3rver is not installed (" + folder.string() + "): run scripts/setup";
    return;
  }
  for (const char* needed : {"node", "curl"}) {
    if (!have_program(needed)) {
      error_ = std::string(needed) + " is not installed: run scripts/setup";
      return;
    }
  }
  std::filesystem::create_directories(dir_.path() + "/data");
  // s3rver seals its ListObjectsV2 continuation tokens with DES, which Node's OpenSSL 3 refuses
  // without the legacy provider: every listing past its first page would answer 500.
  std::map<std::string, std::string> env{{"NODE_OPTIONS", "--openssl-legacy-provider"}};
  if (record_peers) {
    const auto preload = quarn::testing::source_path() / "tests" / "support" / "s3rver_peers.js";
    // Appended after the provider option, hence the leading space; replacing the value would lose
    // the option that listings need.
    env["NODE_OPTIONS"] += " --require " + preload.string();
    env["QUARN_S3RVER_PEER_LOG"] = peer_log_path();
  }
  // Takes the port as a parameter so that start_on_free_port can choose it.
  const auto start = [&](std::uint16_t port) {
    return ChildProcess({"node", program.string(), "-d", dir_.path() + "/data", "-a", "127.0.0.1", "-p",
                         std::to_string(port), "--silent", "--service-endpoint", virtual_host_domain,
                         "--configure-bucket", bucket_},
                        dir_.path() + "/s3rver.log", env);
  };
  if (!start_on_free_port(node_, port_, start, std::chrono::seconds(180))) {
    error_ = "s3rver did not start: " + read_file_text(dir_.path() + "/s3rver.log");
    return;
  }
  // One PUT and GET, so a broken install shows here rather than as a failed test.
  const std::string probe = dir_.path() + "/probe.txt";
  run_command({"sh", "-c", "printf probe > '" + probe + "'"});
  const std::string url = fmt::format("{}/{}/probe.txt", endpoint(), bucket_);
  // The body goes to /dev/null and -w prints the status, so the output is exactly "200" on
  // success.
  const auto put = run_command({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-T", probe, url});
  const auto get = run_command({"curl", "-s", url});
  if (put.output != "200" || get.output != "probe")
    error_ = fmt::format("s3rver probe failed: PUT {} GET {}", put.output, get.output);
}

// node_ is destroyed after this body, so the child is running again by then; a stopped process
// wouldn't act on SIGTERM until continued.
S3rver::~S3rver() { release(); }

void S3rver::hold() {
  // For kill, a pid of 0 or below means a process group or every process, not one child.
  if (held_ || node_.pid() <= 0) return;
  held_ = ::kill(node_.pid(), SIGSTOP) == 0;
}

void S3rver::release() {
  if (!held_) return;
  ::kill(node_.pid(), SIGCONT);
  held_ = false;
}

std::string S3rver::peer_log() const {
  return std::filesystem::exists(peer_log_path()) ? read_file_text(peer_log_path()) : std::string();
}

std::string S3rver::endpoint() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string S3rver::virtual_host_endpoint() const {
  return fmt::format("http://s3.{}:{}", virtual_host_domain, port_);
}

}  // namespace quarn::testing
