#pragma once
// An S3-compatible server (npm s3rver, tools/npm/s3rver) on a free loopback port, storing in a
// temporary folder, with one bucket made at start. Its service endpoint is "quarn.test", so
// virtual-hosted requests name the host "<bucket>.s3.quarn.test" (reached through a pinned host).
// It checks the access key but not signatures: tests use it for request shapes and bytes. With
// `record_peers`, it logs each request's source address and range (peer_log()).

#include <cstdint>
#include <string>

#include "tests/support/process.hpp"

namespace quarn::testing {

class S3rver {
 public:
  explicit S3rver(std::string bucket = "bk", bool record_peers = false);
  ~S3rver();
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& bucket() const { return bucket_; }
  std::string endpoint() const;  // http://127.0.0.1:<port>, for path style
  // http://s3.quarn.test:<port>, for virtual-hosted style with the host pinned to 127.0.0.1.
  std::string virtual_host_endpoint() const;
  static constexpr const char* virtual_host_domain = "quarn.test";
  static constexpr const char* access_key = "S3RVER";
  static constexpr const char* secret_key = "S3RVER";
  // "<source address> <method> <target>" a request, then " <Range header>" when it has one, in
  // order; empty without `record_peers`.
  std::string peer_log() const;
  // The server stopped (SIGSTOP) until `release`: its port still takes connections, whose requests
  // then wait unanswered, so a client's transfer or connect stays in progress for as long as a test
  // needs. Released at the latest when this goes.
  void hold();
  void release();
  // Where the server keeps its buckets, objects and unfinished uploads.
  std::string data_dir() const { return dir_.path() + "/data"; }

 private:
  std::string peer_log_path() const { return dir_.path() + "/peers.log"; }
  TempDir dir_{"quarn-s3rver"};
  std::string bucket_;
  std::uint16_t port_ = 0;
  ChildProcess node_;
  std::string error_;
  bool held_ = false;
};

}  // namespace quarn::testing
