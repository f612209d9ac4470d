#pragma once
// curl doing the multipart sequence our clients send, so an upload can be set beside the same
// requests from another client rather than beside one PUT: CreateMultipartUpload, the parts at the
// same size and number in flight (`curl --parallel`, one process per lane, part i on lane i mod the
// lanes as ours), then CompleteMultipartUpload. The parts are cut into files beforehand, untimed,
// since curl uploads whole files. And a watcher of s3rver's folder that tells when a completion
// began for the rows whose requests we cannot time from inside: the server starts writing the
// joined object a few tens of milliseconds after the completion arrives.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "tests/support/process.hpp"
#include "tests/support/s3rver.hpp"

namespace quarn::bench {

inline double children_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

inline std::vector<std::string> sigv4_curl() {
  return {"curl",   "-sf",           "--no-progress-meter", "--aws-sigv4",
          "aws:amz:us-east-1:s3", "--user", "S3RVER:S3RVER", "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
}

// The file as part files of `part_bytes` (the last shorter) under `folder`; empty when one could
// not be written.
inline std::vector<std::string> cut_parts(const std::string& file, std::uint64_t part_bytes, const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> parts;
  std::string buffer(part_bytes, '\0');
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    const std::string path = fmt::format("{}/{:05}", folder, parts.size() + 1);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(buffer.data(), in.gcount());
    if (!out) return {};
    parts.push_back(path);
  }
  return parts;
}

struct MultipartTimes {
  bool ok = false;
  double parts_s = 0;       // the creation and every part answered
  double completion_s = 0;  // CompleteMultipartUpload sent until answered
  double cpu_s = 0;         // curl's own, user plus system
  double total_s() const { return parts_s + completion_s; }
};

// `object` is the object's path-style URL; `interfaces` the lanes (none: curl's default), each
// taking an equal share of `in_flight`.
inline MultipartTimes curl_multipart(const std::string& object, const std::vector<std::string>& parts,
                                     std::size_t in_flight, const std::vector<std::string>& interfaces = {}) {
  using clock = std::chrono::steady_clock;
  MultipartTimes out;
  const double cpu0 = children_cpu_seconds();
  const auto t0 = clock::now();
  auto create = sigv4_curl();
  create.insert(create.end(), {"-X", "POST", object + "?uploads"});
  const auto created = testing::run_command(create, {}, std::chrono::minutes(1));
  const auto open = created.output.find("<UploadId>");
  const auto close = created.output.find("</UploadId>");
  if (created.exit_code != 0 || open == std::string::npos || close == std::string::npos) return out;
  const std::string id = created.output.substr(open + 10, close - open - 10);

  const std::size_t lanes = std::max<std::size_t>(interfaces.size(), 1);
  std::vector<std::future<testing::CommandResult>> runs;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    auto argv = sigv4_curl();
    if (!interfaces.empty()) argv.insert(argv.end(), {"--interface", interfaces[lane]});
    argv.insert(argv.end(), {"--parallel", "--parallel-immediate", "--parallel-max",
                             std::to_string(std::max<std::size_t>(in_flight / lanes, 1)), "-w",
                             "%{url_effective} %header{etag}\\n"});
    for (std::size_t i = lane; i < parts.size(); i += lanes)
      argv.insert(argv.end(), {"-o", "/dev/null", "-T", parts[i],
                               fmt::format("{}?partNumber={}&uploadId={}", object, i + 1, id)});
    runs.push_back(std::async(std::launch::async, [argv] { return testing::run_command(argv, {}, std::chrono::minutes(10)); }));
  }
  std::vector<std::string> etags(parts.size());
  bool sent = true;
  for (auto& run : runs) {
    const auto r = run.get();
    sent = sent && r.exit_code == 0;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("partNumber=");
      const auto space = line.rfind(' ');
      if (at == std::string::npos || space == std::string::npos) continue;
      const std::size_t number = std::strtoull(line.c_str() + at + 11, nullptr, 10);
      if (number >= 1 && number <= etags.size()) etags[number - 1] = line.substr(space + 1);
    }
  }
  const auto t1 = clock::now();
  out.parts_s = std::chrono::duration<double>(t1 - t0).count();
  if (!sent || std::ranges::any_of(etags, [](const std::string& e) { return e.empty(); })) return out;

  std::string body = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
  body += "</CompleteMultipartUpload>";
  auto complete = sigv4_curl();
  complete.insert(complete.end(), {"-o", "/dev/null", "-X", "POST", "--data-binary", body, object + "?uploadId=" + id});
  const bool completed = testing::run_command(complete, {}, std::chrono::minutes(10)).exit_code == 0;
  out.completion_s = std::chrono::duration<double>(clock::now() - t1).count();
  out.cpu_s = children_cpu_seconds() - cpu0;
  out.ok = completed;
  return out;
}

// The object gone before a row (untimed), so that the watcher sees the completion's file appear.
inline bool delete_object(const std::string& object) {
  auto argv = sigv4_curl();
  argv.insert(argv.end(), {"-o", "/dev/null", "-X", "DELETE", object});
  return testing::run_command(argv, {}, std::chrono::minutes(1)).exit_code == 0;
}

// Looks every 10 ms for the file s3rver writes an object into; gives when it first appeared.
class CompletionWatch {
 public:
  CompletionWatch(const testing::S3rver& server, const std::string& key)
      : path_(fmt::format("{}/{}/{}._S3rver_object", server.data_dir(), server.bucket(), key)),
        thread_([this] {
          while (!stop_) {
            if (std::filesystem::exists(path_)) {
              seen_ = std::chrono::steady_clock::now();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  CompletionWatch(const CompletionWatch&) = delete;
  CompletionWatch& operator=(const CompletionWatch&) = delete;
  ~CompletionWatch() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Seconds from `end` back to the file's appearance; none when it never appeared.
  std::optional<double> seconds_before(std::chrono::steady_clock::time_point end) {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (!seen_) return std::nullopt;
    return std::chrono::duration<double>(end - *seen_).count();
  }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
  std::optional<std::chrono::steady_clock::time_point> seen_;
  std::thread thread_;
};

// Runs `upload` through `timed` (which records "<name>_MBps" and its CPU) and splits its time:
// "<name>_completion_s" from when the server began writing the joined object `key`, and
// "<name>_parts_MBps" over the rest.
template <class Timed, class Upload>
void timed_with_completion(benchmark::State& state, const testing::S3rver& server, const std::string& name,
                           const std::string& key, std::uint64_t size, Timed timed, Upload upload) {
  CompletionWatch watch(server, key);
  const auto t0 = std::chrono::steady_clock::now();
  timed(upload);
  const auto end = std::chrono::steady_clock::now();
  const double completion = watch.seconds_before(end).value_or(0);
  state.counters[name + "_completion_s"] = completion;
  state.counters[name + "_parts_MBps"] =
      static_cast<double>(size) / 1e6 / (std::chrono::duration<double>(end - t0).count() - completion);
}

}  // namespace quarn::bench
