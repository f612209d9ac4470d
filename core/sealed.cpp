/*
 * Encrypts the files of the active account's folder with XChaCha20-Poly1305 and opens them again.
 * derive_profile_key mixes the account's key material with a salt kept on this device and caches
 * the result; reads and writes fetch it through cached_profile_key and derive from it a key for
 * the file's path. It therefore has to succeed before sealed content can be opened or written. A
 * marker file records that the folder is sealed, and from then on a missing key means a locked
 * error instead of a plain write. Paths outside the account's folder are handled as plain files.
 */
#include "core/sealed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include "core/digest.hpp"
#include "core/json_writer.hpp"
#include "core/local_file.hpp"
#include "core/notices.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"

namespace quarn {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view MAGIC = "QRP1";
// The 4 magic bytes and the 4-byte key generation.
constexpr std::size_t HEADER_LEN = 8;
constexpr std::size_t NONCE_LEN = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;  // 24
constexpr std::size_t TAG_LEN = crypto_aead_xchacha20poly1305_ietf_ABYTES;       // 16
// A sealed file is header, nonce, ciphertext and tag, so 10 bytes of content take 32 + 10 + 16 =
// 58 bytes on disk.
constexpr std::size_t PREFIX_LEN = HEADER_LEN + NONCE_LEN;                        // 32
static_assert(PREFIX_LEN == 32 && TAG_LEN == 16);

// Derivation labels: fixed, and identical in every client program.
constexpr std::string_view PROFILE_KEY_LABEL = "quarn-profile-v1";  // 16 bytes
// Put before the path in the HKDF info, as in "qrpf/diagnostics/salt.qrp". Changing it, or the
// label above, makes existing sealed files unreadable.
constexpr std::string_view FILE_KEY_PREFIX = "qrpf/";               // 5 bytes
static_assert(PROFILE_KEY_LABEL.size() == 16 && FILE_KEY_PREFIX.size() == 5);

constexpr std::string_view MARKER_NAME = ".sealed";
constexpr std::string_view DEVICE_SALT_NAME = "device_salt";

// `key` and `generation` mean something only while `account` is set. Readers share the lock;
// replacing or clearing the key takes it exclusively.
struct KeyCache {
  std::shared_mutex lock;
  std::optional<std::string> account;
  KeyBytes key;
  std::uint32_t generation = 0;
};

KeyCache& key_cache() {
  static KeyCache c;
  return c;
}

void clear_key_cache() {
  auto& c = key_cache();
  std::unique_lock lk(c.lock);
  wipe_bytes(c.key.bytes.data(), c.key.bytes.size());
  c.account.reset();
  c.generation = 0;
}

void diag(const std::string& line) { write_notice("quarn: " + line + "\n"); }

// Fills the whole of `out`. Returns false when OpenSSL cannot supply or run HKDF, and callers must
// then discard `out`.
bool hkdf_sha256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
                 std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so this one can be released at once.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure. The static makes the call happen once, even with several threads.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The key's path text: relative to the account folder, '\' as '/', ASCII letters lowercased.
// None when no account is active or the path does not lie inside its folder.
std::optional<std::string> profile_path_text(const fs::path& path) {
  if (!active_account()) return std::nullopt;
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // Both paths are normalised as text, without resolving symbolic links, so the file need not
  // exist yet.
  const fs::path base = fs::absolute(*dir, ec).lexically_normal();
  if (ec) return std::nullopt;
  const fs::path full = fs::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  auto it = full.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;  // trailing separator of the folder
    // Comparing whole components keeps a sibling such as "acct2" from counting as inside "acct".
    if (it == full.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string text;
  for (; it != full.end(); ++it) {
    if (it->empty()) continue;
    if (*it == "..") return std::nullopt;
    if (!text.empty()) text += '/';
    text += it->string();
  }
  // The folder itself is not a file in it and has no key text.
  if (text.empty()) return std::nullopt;
  text = to_valid_utf8(text);
  for (char& c : text) {
    // For a folder /cfg/acct, the path /cfg/acct/Logs/A.qrp gives "logs/a.qrp". The text goes into
    // the file's key, so a sealed file moved to another path no longer opens, while a change of
    // ASCII case alone does no harm.
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The path is the HKDF info, so different path texts give different keys under one profile key. No
// path text means no key, which callers report as locked.
std::optional<KeyBytes> file_key(const ProfileKey& profile, const std::optional<std::string>& path_text) {
  if (!path_text) return std::nullopt;
  const std::array<std::uint8_t, 32> zero_salt{};
  KeyBytes out;
  const std::string info = std::string(FILE_KEY_PREFIX) + *path_text;
  if (!hkdf_sha256(profile.key.bytes, zero_salt, info, out.bytes)) return std::nullopt;
  return out;
}

bool starts_with_magic(std::string_view content) { return content.size() >= 4 && content.substr(0, 4) == MAGIC; }

// Every failure gives the same locked error: no profile key, content that is too short, a wrong
// key or damaged bytes cannot be told apart by the caller.
Result<std::string> open_sealed(std::string_view content, const std::optional<std::string>& path_text) {
  auto profile = cached_profile_key();
  if (!profile) return std::unexpected(profile_locked_error());
  if (content.size() < PREFIX_LEN) return std::unexpected(profile_locked_error());
  auto key = file_key(*profile, path_text);
  if (!key) return std::unexpected(profile_locked_error());
  const std::size_t body = content.size() - PREFIX_LEN;
  // With the check above this requires at least 32 + 16 = 48 bytes, and it keeps `body - TAG_LEN`
  // below from wrapping. Exactly 48 bytes is valid and opens to empty content.
  if (body < TAG_LEN || !sodium_ready()) return std::unexpected(profile_locked_error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
  std::string plain(body - TAG_LEN, '\0');
  unsigned long long plain_len = 0;
  // The 8 header bytes are passed as additional data, so a change to the stored generation fails
  // authentication just as a changed ciphertext does.
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, bytes + PREFIX_LEN, body, bytes,
      HEADER_LEN, bytes + HEADER_LEN, key->bytes.data());
  if (rc != 0) return std::unexpected(profile_locked_error());
  plain.resize(plain_len);
  return plain;
}

Result<std::string> seal(std::span<const std::uint8_t> content, const std::optional<std::string>& path_text) {
  auto profile = cached_profile_key();
  if (!profile) return std::unexpected(profile_locked_error());
  auto key = file_key(*profile, path_text);
  if (!key || !sodium_ready()) return std::unexpected(profile_locked_error());
  std::string out(PREFIX_LEN + content.size() + TAG_LEN, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::copy(MAGIC.begin(), MAGIC.end(), out.begin());
  // Little-endian: generation 258 is stored as 02 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<unsigned char>(profile->generation >> (8 * i));
  // A file keeps the same key across rewrites, so each write needs a new nonce; repeating one
  // under the same key would break the cipher's secrecy.
  random_bytes({bytes + HEADER_LEN, NONCE_LEN});
  unsigned long long sealed_len = 0;
  // The magic and generation must already be in place, because the tag covers them as additional
  // data.
  crypto_aead_xchacha20poly1305_ietf_encrypt(bytes + PREFIX_LEN, &sealed_len, content.data(), content.size(), bytes,
                                             HEADER_LEN, nullptr, bytes + HEADER_LEN, key->bytes.data());
  out.resize(PREFIX_LEN + sealed_len);
  return out;
}

Result<void> replace_plain(const fs::path& target, std::span<const std::uint8_t> bytes) {
  auto r = replace_file_atomically(target, bytes, target.filename().string(), ".qrtmp");
  if (r) return {};
  // The error says whether the replacement failed at the rename or earlier, which decides which
  // path the message names.
  if (r.error().at_rename)
    return fail(ErrorKind::Other, fmt::format("rename {}: {}", target.string(), r.error().error.message()));
  return fail(ErrorKind::Other, fmt::format("write {}: {}", r.error().temp_path.string(), r.error().error.message()));
}

// The marker and the profile's meta file replace bytes that are not UTF-8 as they always have.
constexpr json::WriteOptions MARKER_JSON{.bad_utf8 = json::BadUtf8::ReplaceSubpart};

// Reads device_salt from the root, creating it on first need. None leaves the profile locked.
std::optional<KeyBytes> device_salt(const fs::path& root) {
  const fs::path path = root / DEVICE_SALT_NAME;
  // Copies the salt out and wipes the string it came from. The caller must have checked that there
  // are exactly 32 bytes.
  auto take = [](std::string& bytes) {
    KeyBytes salt;
    std::copy(bytes.begin(), bytes.end(), salt.bytes.begin());
    wipe_bytes(bytes.data(), bytes.size());
    return salt;
  };

  auto bytes = read_whole_file(path);
  if (bytes) {
    // A salt of the wrong size is reported and left alone. Putting a new one in its place would
    // change the profile key and leave all files sealed under the old one unreadable.
    if (bytes->size() != 32) {
      diag(fmt::format("device_salt is corrupt ({} bytes)", bytes->size()));
      return std::nullopt;
    }
    return take(*bytes);
  }
  // Only a file that does not exist leads to creation. Any other read error may hide a good salt,
  // so the profile stays locked instead.
  if (bytes.error() != std::errc::no_such_file_or_directory) {
    diag(fmt::format("device_salt unreadable ({}) — profile stays locked", bytes.error().message()));
    return std::nullopt;
  }

  // The salt is written to a private file and then linked into place, which fails if another
  // process got there first: the name appears only with all 32 bytes behind it, so a concurrent
  // reader never sees a partly written salt.
  KeyBytes salt;
  random_bytes(salt.bytes);
  std::uint8_t tag[6];
  random_bytes(tag);
  const fs::path temp = root / fmt::format("{}.{}.{}.tmp", DEVICE_SALT_NAME, ::getpid(), hex_encode(tag));
  // O_EXCL refuses an existing name, and mode 0600 keeps the salt private to the user from the
  // moment the file exists.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    diag(fmt::format("cannot create device_salt: {}", std::error_code(errno, std::generic_category()).message()));
    return std::nullopt;
  }
  // The data is synced before the final name is linked, so that a crash does not leave the name
  // pointing at missing bytes. A short write counts as a failure.
  const bool written = ::write(fd, salt.bytes.data(), 32) == 32 && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  // rename would replace a salt another process has just put there; link fails with EEXIST
  // instead.
  const int rc = ::link(temp.c_str(), path.c_str());
  // Saved now because the unlink that follows may change errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (rc == 0) return salt;
  // The process that lost the race takes the winner's salt and drops its own, so both derive the
  // same profile key.
  if (link_errno == EEXIST) {
    auto winner = read_whole_file(path);
    if (!winner || winner->size() != 32) return std::nullopt;
    return take(*winner);
  }
  diag(fmt::format("cannot create device_salt: {}", std::error_code(link_errno, std::generic_category()).message()));
  return std::nullopt;
}

}  // namespace

Error profile_locked_error() { return Error(ErrorKind::Locked, std::string(PROFILE_LOCKED_TEXT)); }

// OPENSSL_cleanse is used because a plain memset of memory that is about to be released may be
// optimised away.
void wipe_bytes(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

// Each way out other than success clears the cache, so a failed or refused derivation never leaves
// an earlier key in use. Passing no material is the way to drop the key on purpose.
void derive_profile_key(std::optional<ProfileKeyMaterial> material) {
  if (!material) {
    clear_key_cache();
    return;
  }
  const auto current = active_account();
  // The active account may have changed since the material was obtained; a key for another account
  // must not be cached.
  if (!current || *current != material->account) {
    diag("profile key for a no-longer-active account — discarded");
    clear_key_cache();
    return;
  }
  auto root = resolve_app_dirs();
  if (!root) {
    clear_key_cache();
    return;
  }
  auto salt = device_salt(*root);
  if (!salt) {
    clear_key_cache();
    return;
  }
  KeyBytes key;
  if (!hkdf_sha256(material->material.bytes, salt->bytes, PROFILE_KEY_LABEL, key.bytes)) {
    clear_key_cache();
    return;
  }
  auto& c = key_cache();
  // Taken only now, so readers do not wait for the file work and derivation above. The three
  // fields change together under it, and no reader sees a key with another account's name.
  std::unique_lock lk(c.lock);
  c.key = key;
  c.account = material->account;
  c.generation = material->generation;
}

std::optional<ProfileKey> cached_profile_key() {
  const auto current = active_account();
  if (!current) return std::nullopt;
  auto& c = key_cache();
  std::shared_lock lk(c.lock);
  // Checked on each call, so after a switch of account the old key is withheld even before the
  // cache is cleared.
  if (!c.account || *c.account != *current) return std::nullopt;
  return ProfileKey{c.key, c.generation};
}

// Only the marker's presence counts; its content is not read here.
bool profile_sealed() {
  auto dir = user_config_dir();
  if (!dir) return false;
  std::error_code ec;
  return fs::exists(*dir / MARKER_NAME, ec);
}

Result<std::optional<std::string>> read_sealed_file(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // A missing file is a success with an empty optional, which lets callers tell "nothing stored"
    // from a read failure or a locked profile.
    if (bytes.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return fail(ErrorKind::Other, fmt::format("read {}: {}", path.string(), bytes.error().message()));
  }
  auto content = open_sealed_content(path, std::move(*bytes));
  if (!content) return std::unexpected(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

Result<std::string> open_sealed_content(const fs::path& path, std::string stored) {
  const auto path_text = profile_path_text(path);
  // Content from outside the account's folder is returned as stored, even if it begins with the
  // magic.
  if (!path_text) return stored;
  if (starts_with_magic(stored)) return open_sealed(stored, path_text);
  // Unsealed content is returned as it is when a key is cached or the folder has no marker. In a
  // marked folder without a key it is reported as locked.
  if (!cached_profile_key() && profile_sealed()) return std::unexpected(profile_locked_error());
  return stored;
}

Result<void> write_sealed_file(const fs::path& path, std::string_view content) {
  return write_sealed_file(path, as_bytes_span(content));
}

Result<void> write_sealed_file(const fs::path& path, std::span<const std::uint8_t> content) {
  const auto path_text = profile_path_text(path);
  // A sealed file is replaced only if it opens with the current key and path. Otherwise the write
  // would destroy content that another key could still recover. The decrypted text serves only as
  // this test and is wiped.
  if (auto existing = read_whole_file(path); existing && starts_with_magic(*existing)) {
    auto opened = open_sealed(*existing, path_text);
    if (!opened) return std::unexpected(profile_locked_error());
    wipe_bytes(opened->data(), opened->size());
  }
  if (!path_text) return replace_plain(path, content);
  auto profile = cached_profile_key();
  if (!profile) {
    // In a sealed folder a missing key must stop the write, or the content would land on disk
    // unencrypted.
    if (profile_sealed()) return std::unexpected(profile_locked_error());
    return replace_plain(path, content);
  }
  // The marker goes first: if it cannot be written, nothing is sealed, so this function does not
  // leave a sealed file in an unmarked folder.
  if (!profile_sealed()) {
    if (auto r = write_seal_marker(profile->generation, std::nullopt); !r) return r;
  }
  auto sealed = seal(content, path_text);
  if (!sealed) return std::unexpected(sealed.error());
  return replace_plain(path, as_bytes_span(*sealed));
}

// Without `signal_url` the value already in the marker is carried over, so writing a new
// generation does not lose it. If none can be read, an empty string is recorded.
Result<void> write_seal_marker(std::uint32_t generation, std::optional<std::string_view> signal_url) {
  auto dir = user_config_dir();
  if (!dir) return fail(ErrorKind::Other, "no profile dir");
  std::string signal;
  if (signal_url)
    signal = std::string(*signal_url);
  else if (auto recorded = read_seal_marker_signal())
    signal = std::move(*recorded);
  std::string text;
  json::Writer(text, MARKER_JSON)
      .begin_object()
      .key("gen")
      .integer(generation)
      .key("signal")
      .string(signal)
      .key("v")
      .integer(1)
      .end_object();
  auto r = replace_file_atomically(*dir / MARKER_NAME, as_bytes_span(text), MARKER_NAME, ".tmp");
  if (r) return {};
  if (r.error().at_rename) return fail(ErrorKind::Other, fmt::format("seal marker: {}", r.error().error.message()));
  return fail(ErrorKind::Other, fmt::format("write {}: {}", r.error().temp_path.string(), r.error().error.message()));
}

// A missing file, malformed JSON, a member that is not a string and a value of white space alone
// all count as no value.
std::optional<std::string> read_seal_marker_signal() {
  auto dir = user_config_dir();
  if (!dir) return std::nullopt;
  auto text = read_whole_file(*dir / MARKER_NAME);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("signal");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  const auto trimmed = trim_white_space(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Does nothing without an active account or a folder, and a failed write is not reported to the
// caller.
void save_profile_meta(std::string_view signal_url) {
  if (!active_account()) return;
  auto dir = user_config_dir();
  if (!dir) return;
  std::string text;
  json::Writer(text, MARKER_JSON).begin_object().key("signal").string(signal_url).key("v").integer(1).end_object();
  (void)replace_file_atomically(*dir / "profile.meta.json", as_bytes_span(text), "profile.meta", ".tmp");
}

}  // namespace quarn
