// Signs a release manifest for the desktop updater, or makes a new signing key.
//
//   sign_release_manifest <seed-file> <manifest>   prints the signature file's text (base64)
//   sign_release_manifest --new-key <seed-file>    writes a new seed (0600) and prints its public
//                                                  key as the line for data/release-keys/release.pub
//
// The seed file holds the 32-byte Ed25519 seed as 64 hex digits; it must be a regular file of the
// user's own, readable by nobody else. The signature covers "quarn-release-manifest-v1\n" followed
// by the manifest's bytes exactly as they will be served.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view CONTEXT = "quarn-release-manifest-v1\n";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, n);
  out.pop_back();
  return out;
}

bool read_seed(const char* path, unsigned char seed[crypto_sign_SEEDBYTES]) {
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return false;
  }
  struct stat st{};
  char text[130] = {};
  const bool ok_file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                       (st.st_mode & 077) == 0;
  const ssize_t n = ok_file ? ::read(fd, text, sizeof text - 1) : -1;
  ::close(fd);
  if (!ok_file) {
    std::fprintf(stderr, "%s: the seed file must be a regular file of yours with mode 0600\n", path);
    return false;
  }
  // A seed file holds the digits and a line end or two: one that goes on is not a seed, and is not
  // read in part.
  if (n < 0 || n > 128) {
    std::fprintf(stderr, "%s: a seed is 64 hex digits\n", path);
    return false;
  }
  std::string_view hex(text, static_cast<std::size_t>(n));
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.remove_suffix(1);
  if (hex.size() != 2 * crypto_sign_SEEDBYTES) {
    std::fprintf(stderr, "%s: a seed is 64 hex digits\n", path);
    return false;
  }
  for (std::size_t i = 0; i < crypto_sign_SEEDBYTES; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      std::fprintf(stderr, "%s: a seed is 64 hex digits\n", path);
      return false;
    }
    seed[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

int new_key(const char* path) {
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  const std::string text = to_hex(seed, sizeof seed) + "\n";
  const bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  if (!wrote) {
    std::perror(path);
    return 1;
  }
  std::printf("%s\n", to_hex(pk, sizeof pk).c_str());
  return 0;
}

int sign(const char* seed_path, const char* manifest_path) {
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  if (!read_seed(seed_path, seed)) return 1;
  std::ifstream in(manifest_path, std::ios::binary);
  if (!in) {
    std::perror(manifest_path);
    return 1;
  }
  std::string message(CONTEXT);
  message.append(std::istreambuf_iterator<char>(in), {});
  crypto_sign_seed_keypair(pk, sk, seed);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  sodium_memzero(seed, sizeof seed);
  sodium_memzero(sk, sizeof sk);
  char b64[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
  std::printf("%s\n", b64);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  if (argc == 3 && std::string_view(argv[1]) == "--new-key") return new_key(argv[2]);
  if (argc == 3 && argv[1][0] != '-') return sign(argv[1], argv[2]);
  std::fprintf(stderr, "usage: sign_release_manifest <seed-file> <manifest>\n"
                       "       sign_release_manifest --new-key <seed-file>\n");
  return 2;
}
