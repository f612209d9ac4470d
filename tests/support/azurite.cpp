/*
 * The constructor does all the work: it checks the programs, writes the certificate files when TLS
 * is on, starts the emulator as a child process, then sends its own signed requests through curl.
 * The order matters, since the requests need the port that the start settles and the authority
 * file written before it. The first step that fails puts its reason into error_ and ends the
 * constructor, so a caller asks ok() before using anything else.
 */
#include "tests/support/azurite.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "tests/support/build_paths.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_ca.hpp"

namespace quarn::testing {

namespace {

constexpr const char* VERSION = "2021-12-02";

// Base64 gives 4 characters for each started group of 3 bytes: 32 bytes make 4 * (34 / 3) = 44.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
std::string base64(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off the
// length: "QQ==" decodes to 3 and is cut to 1. Malformed text gives an empty vector.
std::vector<unsigned char> unbase64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (len < 0) return {};
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --len;
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string http_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

Azurite::Azurite(bool tls, std::string container, bool public_blobs) : container_(std::move(container)), tls_(tls) {
  const auto folder = quarn::testing::source_path() / "tools" / "npm" / "azurite";
  const auto program = folder / "node_modules" / "azurite" / "dist" / "src" / "blob" / "main.js";
  if (!std::filesystem::exists(program)) {
    error_ = "npm test server azurite is not installed (" + folder.string() + "): run scripts/setup";
    return;
  }
  // Checked in both forms, before anything is started, so that the error names the missing
  // program.
  for (const char* needed : {"node", "curl", "openssl"}) {
    if (!have_program(needed)) {
      error_ = std::string(needed) + " is not installed: run scripts/setup";
      return;
    }
  }
  std::filesystem::create_directories(data_dir());
  std::vector<std::string> argv = {"node", program.string(), "--blobHost", "127.0.0.1", "--location", data_dir(),
                                   "--silent", "--disableTelemetry", "--disableProductStyleUrl", "--skipApiVersionCheck"};
  const std::string ca_file = dir_.path() + "/ca.pem";
  if (tls_) {
    std::string why;
    const TestCertificates certs = make_test_certificates({"127.0.0.1", "localhost"}, &why);
    if (certs.cert_pem.empty()) {
      error_ = "test certificates: " + why;
      return;
    }
    ca_pem_ = certs.ca_pem;
    // Each temporary stream closes at the end of its statement, so the files are complete on disk
    // before the server is started with their paths.
    std::ofstream(ca_file) << certs.ca_pem;
    std::ofstream(dir_.path() + "/cert.pem") << certs.cert_pem;
    std::ofstream(dir_.path() + "/key.pem") << certs.key_pem;
    argv.insert(argv.end(), {"--cert", dir_.path() + "/cert.pem", "--key", dir_.path() + "/key.pem"});
  }
  // Setting AZURITE_ACCOUNTS replaces the emulator's built-in account, so the development account
  // has to be listed beside the test one.
  const std::string accounts = fmt::format("{}:{};{}:{}", account, account_key, dev_account, dev_key);
  const auto start = [&](std::uint16_t port) {
    // A copy for each call: a second try on another port must not carry the first try's
    // --blobPort.
    auto with_port = argv;
    with_port.insert(with_port.end(), {"--blobPort", std::to_string(port)});
    return ChildProcess(with_port, dir_.path() + "/azurite.log", {{"AZURITE_ACCOUNTS", accounts}});
  };
  if (!start_on_free_port(node_, port_, start, std::chrono::seconds(60))) {
    error_ = "azurite did not start: " + read_file_text(dir_.path() + "/azurite.log");
    return;
  }

  // Requests signed here with Shared Key on their own, so the fixture does not lean on the code it
  // serves: the container in each account, then a listing signed with a wrong key.
  const auto signed_status = [&](const std::string& verb, const std::string& acct, const std::string& key,
                                 const std::string& path, const std::string& query_name,
                                 const std::string& query_value) {
    // Taken once, because the signed text and the x-ms-date header must hold the same date.
    const std::string date = http_date();
    const bool open_blobs = public_blobs && verb == "PUT";
    // The standard headers stay as empty lines, a zero Content-Length included. The x-ms- headers
    // follow in alphabetical order, which the signature demands. The account stands twice in the
    // resource because the path already begins with it: for container "box" it reads
    // "/quarntest/quarntest/box", then "restype:container".
    const std::string to_sign =
        fmt::format("{}\n\n\n\n\n\n\n\n\n\n\n\n{}x-ms-date:{}\nx-ms-version:{}\n/{}{}\n{}:{}", verb,
                    open_blobs ? "x-ms-blob-public-access:blob\n" : "", date, VERSION, acct, path, query_name, query_value);
    // The HMAC key is the decoded bytes of the account key, not its base64 text.
    const std::vector<unsigned char> k = unbase64(key);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), k.data(), static_cast<int>(k.size()), reinterpret_cast<const unsigned char*>(to_sign.data()),
         to_sign.size(), mac, &mac_len);
    // The body is thrown away and curl prints just the status code, so the result compares as
    // text; with no answer at all it is "000", which fails both checks below.
    std::vector<std::string> cmd = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", verb,
                                    "-H", "x-ms-date: " + date, "-H", std::string("x-ms-version: ") + VERSION,
                                    "-H", fmt::format("Authorization: SharedKey {}:{}", acct, base64(mac, mac_len))};
    if (verb == "PUT") cmd.insert(cmd.end(), {"-H", "Content-Length: 0"});
    if (open_blobs) cmd.insert(cmd.end(), {"-H", "x-ms-blob-public-access: blob"});
    if (tls_) cmd.insert(cmd.end(), {"--cacert", ca_file});
    cmd.push_back(fmt::format("{}{}?{}={}", origin(), path, query_name, query_value));
    return run_command(cmd).output;
  };
  // The std::string type makes the comparison with `account` below one of text rather than of
  // pointers.
  for (const std::string acct : {account, dev_account}) {
    const std::string key = acct == account ? account_key : dev_key;
    const std::string made = signed_status("PUT", acct, key, "/" + acct + "/" + container_, "restype", "container");
    // The data folder is new, so 201 (created) is the one good answer.
    if (made != "201") {
      error_ = fmt::format("azurite: creating container {} of {} answered {}", container_, acct, made);
      return;
    }
  }
  // The key is well formed but belongs to the other account. Any answer but 403 would mean that
  // signatures are not checked, and tests of signing would prove nothing.
  const std::string wrong = signed_status("GET", account, dev_key, std::string("/") + account, "comp", "list");
  if (wrong != "403") error_ = "azurite: a listing signed with a wrong key answered " + wrong + ", not 403";
}

// The signed requests in the constructor use this too, so port_ must be set before them.
std::string Azurite::origin() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }

std::string Azurite::account_endpoint() const { return origin() + "/" + account; }

}  // namespace quarn::testing
