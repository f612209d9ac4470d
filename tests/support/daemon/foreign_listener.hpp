#pragma once
// A listener of another OS user (uid 65534 through setpriv) on a free loopback port, as a program
// squatting on the daemon's port would be. It answers 401 to every request, as a daemon's guard
// would, and writes one line per request: "GOT <target> token=<x-quarn-token or None>".

#include <cstdint>
#include <string>

#include "tests/support/process.hpp"

namespace quarn::testing {

class ForeignListener {
 public:
  // Why this machine cannot run one (not root, no setpriv or python3); empty when it can.
  static std::string unavailable_reason();

  ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // The requests it was sent, a line each.
  std::string seen() const { return read_file_text(log_); }

 private:
  TempDir dir_{"quarn-foreign-listener"};
  std::string log_;
  ChildProcess child_;
  std::uint16_t port_ = 0;
};

}  // namespace quarn::testing
