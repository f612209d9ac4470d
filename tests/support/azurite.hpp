#pragma once
// The Azure Blob emulator (npm azurite, tools/npm/azurite) on a free loopback port, storing in a
// temporary folder, with telemetry off. It knows the development account and a test account of its
// own; the TLS form serves a certificate of a throw-away authority for 127.0.0.1. At start it makes
// one container in each account (blobs readable without a key when `public_blobs`) and checks that
// a request signed with a wrong key gets 403.

#include <cstdint>
#include <string>

#include "tests/support/process.hpp"

namespace quarn::testing {

class Azurite {
 public:
  explicit Azurite(bool tls = false, std::string container = "box", bool public_blobs = false);
  Azurite(const Azurite&) = delete;
  Azurite& operator=(const Azurite&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& container() const { return container_; }
  // http(s)://127.0.0.1:<port>: the value for QUARN_AZURE_EMULATOR_URL.
  std::string origin() const;
  // The test account's blob service address: origin() + "/" + account.
  std::string account_endpoint() const;
  const std::string& ca_pem() const { return ca_pem_; }  // empty without TLS
  std::string data_dir() const { return dir_.path() + "/data"; }

  static constexpr const char* account = "quarntest";
  static constexpr const char* account_key = "cXVhcm4tdGVzdC1hY2NvdW50LWtleS0wMTIzNDU2Nzg5YWJjZGVm";
  static constexpr const char* dev_account = "devstoreaccount1";
  static constexpr const char* dev_key =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

 private:
  TempDir dir_{"quarn-azurite"};
  std::string container_;
  bool tls_ = false;
  std::uint16_t port_ = 0;
  std::string ca_pem_;
  ChildProcess node_;
  std::string error_;
};

}  // namespace quarn::testing
