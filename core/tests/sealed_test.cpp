/*
 * Checks the sealing of files in an account's folder: the byte layout, the binding to key and
 * path, the marker that says a profile is sealed, and how the profile key is derived and dropped.
 * Most tests sign in, which caches a key, then write and read through the sealed file calls and
 * compare the raw bytes on disk. The rule tested throughout is that a file which can't be opened
 * is reported as locked and kept, not replaced. The last tests fork processes to show that a first
 * key derivation and concurrent writes hold up under races.
 */
#include "core/sealed.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/tests/local_state_fixture.hpp"
#include "core/tests/notice_capture.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using quarn::test::read_bytes;
using quarn::test::write_bytes;

namespace {

class SealedTest : public quarn::test::LocalStateTest {
 protected:
  fs::path file(const std::string& rel) const { return account_dir() / rel; }

  std::string read_ok(const fs::path& p) {
    auto r = read_sealed_file(p);
    EXPECT_TRUE(r) << r.error().message;
    if (!r || !*r) return "<none>";
    return **r;
  }
  static void expect_locked(const Result<std::optional<std::string>>& r) {
    // Must come first and stop here, because the lines below read the error and a successful
    // result has none.
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_profile_locked(r.error()));
    EXPECT_EQ(r.error().message, "profile is locked — sign in (or reconnect) to unlock");
  }
};

TEST_F(SealedTest, RoundTripSealsWithTheKeyGeneration) {
  // Four different bytes in the generation make its byte order visible in the file.
  sign_in("alice", 7, 0x01020304);
  ASSERT_TRUE(write_sealed_file(file("gui_settings.json"), "hello"));
  const auto raw = read_bytes(file("gui_settings.json"));
  // The fixed cost is 48 bytes: 4 of magic, 4 of generation and 40 for nonce and tag. The
  // ciphertext is as long as the text, here 5 bytes.
  ASSERT_EQ(raw.size(), 48u + 5);
  EXPECT_EQ(raw.substr(0, 4), "QRP1");
  // The generation is stored with its lowest byte first.
  EXPECT_EQ(raw.substr(4, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(raw.find("hello"), std::string::npos);
  EXPECT_EQ(read_ok(file("gui_settings.json")), "hello");

  // Every write draws a new nonce.
  ASSERT_TRUE(write_sealed_file(file("gui_settings.json"), "hello"));
  EXPECT_NE(read_bytes(file("gui_settings.json")), raw);
  EXPECT_EQ(read_ok(file("gui_settings.json")), "hello");

  // A missing file is no error but a success without a value, which callers must tell apart from a
  // locked one.
  EXPECT_FALSE(read_sealed_file(file("absent.json")).value().has_value());
}

TEST_F(SealedTest, EmptyContentSealsToFortyEightBytes) {
  sign_in();
  ASSERT_TRUE(write_sealed_file(file("empty"), ""));
  EXPECT_EQ(read_bytes(file("empty")).size(), 48u);
  EXPECT_EQ(read_ok(file("empty")), "");
}

// The path inside the account folder is part of what a file is sealed to. A copy under another
// name fails, and so does a file moved to a subfolder under its old name, so the folder counts as
// well as the name.
TEST_F(SealedTest, MovedOrCopiedFileIsLocked) {
  sign_in();
  ASSERT_TRUE(write_sealed_file(file("tag_pins.json"), "pins"));
  fs::copy_file(file("tag_pins.json"), file("copy.json"));
  expect_locked(read_sealed_file(file("copy.json")));
  fs::create_directories(file("diagnostics"));
  fs::rename(file("tag_pins.json"), file("diagnostics/tag_pins.json"));
  expect_locked(read_sealed_file(file("diagnostics/tag_pins.json")));
}

TEST_F(SealedTest, CaseAndSeparatorDifferencesGiveTheSameKey) {
  sign_in();
  // Sealed writes don't create missing folders, so the parent has to exist first.
  fs::create_directories(file("Diag"));
  ASSERT_TRUE(write_sealed_file(file("Diag/Salt.QRP"), "salt"));
  // Where file names are case-sensitive this is a second folder, so the copy really lies under
  // another spelling. It still opens, because the path is folded to one case before it is used.
  fs::create_directories(file("diag"));
  fs::copy_file(file("Diag/Salt.QRP"), file("diag/salt.qrp"));
  EXPECT_EQ(read_ok(file("diag/salt.qrp")), "salt");
  // A name written with a backslash (one component here) stands for the same path.
  fs::copy_file(file("Diag/Salt.QRP"), file("DIAG\\salt.qrp"));
  EXPECT_EQ(read_ok(file("DIAG\\salt.qrp")), "salt");
  // Spelling the path with "." and ".." components changes nothing.
  EXPECT_EQ(read_ok(account_dir() / "." / "Diag" / ".." / "Diag" / "Salt.QRP"), "salt");
}

TEST_F(SealedTest, ShortOrAlteredFilesAreLocked) {
  sign_in();
  ASSERT_TRUE(write_sealed_file(file("f"), ""));
  const auto good = read_bytes(file("f"));
  ASSERT_EQ(good.size(), 48u);

  // One byte below the smallest sealed file. The magic is still there, so the file counts as
  // sealed and damaged, not as plain.
  write_bytes(file("f"), good.substr(0, 47));
  expect_locked(read_sealed_file(file("f")));
  // The generation is bound as associated data; the nonce, ciphertext and tag by the cipher.
  for (std::size_t pos : {0u, 4u, 7u, 8u, 31u, 32u, 47u}) {
    for (int bit : {0, 7}) {
      // Starts from the good bytes each time, so exactly one bit differs from a file that opens.
      std::string bad = good;
      bad[pos] = static_cast<char>(bad[pos] ^ (1 << bit));
      write_bytes(file("f"), bad);
      auto r = read_sealed_file(file("f"));
      if (pos < 4) {
        // No magic any more: a plain file, handed out as it is while the key is cached.
        EXPECT_EQ(r.value().value(), bad);
      } else {
        expect_locked(r);
      }
    }
  }
}

TEST_F(SealedTest, FirstSealedWriteCreatesTheMarker) {
  sign_in("alice", 7, 42);
  // Signing in alone doesn't seal a profile; the marker appears with the first sealed write and
  // takes over the key's generation.
  EXPECT_FALSE(profile_sealed());
  ASSERT_TRUE(write_sealed_file(file("secrets.json.enc"), "{}"));
  EXPECT_TRUE(profile_sealed());
  EXPECT_EQ(read_bytes(file(".sealed")), R"({"gen":42,"signal":"","v":1})");
  // An empty recorded URL reads back as no URL.
  EXPECT_FALSE(read_seal_marker_signal());

  // White space around the URL is trimmed before it is stored.
  ASSERT_TRUE(write_seal_marker(43, "  wss://hub.example/ws \n"));
  EXPECT_EQ(read_seal_marker_signal(), "wss://hub.example/ws");
  // Without a URL the recorded one is kept.
  ASSERT_TRUE(write_seal_marker(44, std::nullopt));
  EXPECT_EQ(read_bytes(file(".sealed")), R"({"gen":44,"signal":"wss://hub.example/ws","v":1})");
}

TEST_F(SealedTest, MarkerSignalIsReadLeniently) {
  // Only the account is set and no key derived: the marker is plain JSON and has to be readable
  // while the profile is locked.
  set_active_account("alice");
  const auto marker = account_dir() / ".sealed";
  fs::create_directories(account_dir());
  // Whatever is not one JSON object with a non-blank string for "signal" counts as no URL: blanks,
  // a number, text after the object, an array or an empty file. None of them is reported as an
  // error.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {R"( {"signal":"wss://a/ws"} )", "wss://a/ws"},
           {R"({"signal":"   "})", std::nullopt},
           {R"({"signal":5})", std::nullopt},
           {R"({"signal":"wss://a/ws"} x)", std::nullopt},
           {R"(["wss://a/ws"])", std::nullopt},
           {"", std::nullopt}}) {
    write_bytes(marker, text);
    EXPECT_EQ(read_seal_marker_signal(), want) << text;
  }
}

TEST_F(SealedTest, UnopenableSealedFileIsNeverOverwritten) {
  sign_in("alice", 7);
  ASSERT_TRUE(write_sealed_file(file("s3_profiles.json"), "v1"));
  const auto before = read_bytes(file("s3_profiles.json"));
  sign_in("alice", 8);  // another key for the same account
  expect_locked(read_sealed_file(file("s3_profiles.json")));
  // The write is refused because the file already there can't be opened with the present key.
  // Going ahead would destroy content that the earlier key can still read.
  auto w = write_sealed_file(file("s3_profiles.json"), "v2");
  ASSERT_FALSE(w);
  EXPECT_TRUE(is_profile_locked(w.error()));
  EXPECT_EQ(read_bytes(file("s3_profiles.json")), before);
}

TEST_F(SealedTest, MagicFileOutsideTheAccountFolderIsReadAsIsAndKept) {
  sign_in();
  const auto outside = root() / "webd-token";
  // Outside the account folder nothing is unsealed, so a read gives these bytes unchanged. The
  // magic at the start is still enough to refuse a write, since the file might be a sealed one
  // that was moved here.
  const std::string bytes = "QRP1 not really sealed, but it looks like it";
  write_bytes(outside, bytes);
  EXPECT_EQ(read_ok(outside), bytes);
  auto w = write_sealed_file(outside, "replacement");
  ASSERT_FALSE(w);
  EXPECT_TRUE(is_profile_locked(w.error()));
  EXPECT_EQ(read_bytes(outside), bytes);

  // Other files outside are written plainly.
  ASSERT_TRUE(write_sealed_file(root() / "plain.txt", "text"));
  EXPECT_EQ(read_bytes(root() / "plain.txt"), "text");
}

TEST_F(SealedTest, SignedOutFilesArePlain) {
  ASSERT_TRUE(write_sealed_file(root() / "gui_settings.json", "{}"));
  EXPECT_EQ(read_bytes(root() / "gui_settings.json"), "{}");
  EXPECT_EQ(read_ok(root() / "gui_settings.json"), "{}");
  EXPECT_FALSE(profile_sealed());
}

TEST_F(SealedTest, SealedProfileWithoutKeyIsLocked) {
  sign_in();
  ASSERT_TRUE(write_sealed_file(file("sealed.json"), "secret"));
  write_bytes(file("plain.json"), "plain");
  EXPECT_EQ(read_ok(file("plain.json")), "plain");  // readable while the key is cached

  // Switching to another account drops the cached key, and switching back doesn't restore it.
  set_active_account("bob");
  set_active_account("alice");
  ASSERT_FALSE(cached_profile_key());
  expect_locked(read_sealed_file(file("sealed.json")));
  // Once the marker exists and the key is gone, even a plain file is reported as locked, though
  // its text could be read.
  expect_locked(read_sealed_file(file("plain.json")));
  auto w = write_sealed_file(file("new.json"), "x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(is_profile_locked(w.error()));
  // The refusal comes before anything is created, so no plain text lands in a sealed profile.
  EXPECT_FALSE(fs::exists(file("new.json")));
}

// Here no marker exists, so a missing key doesn't lock anything and the text is written as it is.
// The marker, not the key, decides between this case and the locked one.
TEST_F(SealedTest, UnsealedProfileWithoutKeyWritesPlainly) {
  set_active_account("alice");
  ASSERT_TRUE(write_sealed_file(file("gui_settings.json"), "{\"a\":1}"));
  EXPECT_EQ(read_bytes(file("gui_settings.json")), "{\"a\":1}");
  EXPECT_FALSE(profile_sealed());
}

TEST_F(SealedTest, KeyMaterialForAnotherAccountLeavesTheCacheEmpty) {
  sign_in("alice");
  quarn::test::NoticeCapture notices;
  // The active account is alice, so bob's material is refused. The key cached for alice goes as
  // well: a mismatch empties the cache and doesn't fall back to the old key.
  derive_profile_key(quarn::test::key_material("bob"));
  EXPECT_EQ(notices.take(), "quarn: profile key for a no-longer-active account — discarded\n");
  EXPECT_FALSE(cached_profile_key());

  set_active_account(std::nullopt);
  derive_profile_key(quarn::test::key_material("alice"));
  // Material that came while no account was active is not held back for later; it has to be
  // derived again after the switch.
  set_active_account("alice");
  EXPECT_FALSE(cached_profile_key());
}

TEST_F(SealedTest, CorruptDeviceSaltKeepsTheProfileLocked) {
  // One byte short and one too long: the salt is neither padded nor cut to 32 bytes.
  for (std::size_t len : {31u, 33u}) {
    const std::string salt(len, 'S');
    write_bytes(root() / "device_salt", salt);
    set_active_account("alice");
    quarn::test::NoticeCapture notices;
    ::testing::internal::CaptureStderr();
    derive_profile_key(quarn::test::key_material("alice"));
    // The line is the program's to write: the library itself writes nothing on standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(notices.take(), fmt::format("quarn: device_salt is corrupt ({} bytes)\n", len));
    EXPECT_FALSE(cached_profile_key());
    // The damaged file stays. A new salt in its place would give another key, and all that was
    // sealed before would stay locked for good.
    EXPECT_EQ(read_bytes(root() / "device_salt"), salt);
  }
}

TEST_F(SealedTest, DeviceSaltIsMadeOnceAndKeysDependOnIt) {
  sign_in("alice", 7);
  const auto salt = read_bytes(root() / "device_salt");
  ASSERT_EQ(salt.size(), 32u);
  const auto key1 = cached_profile_key()->key.bytes;
  sign_in("alice", 7);
  EXPECT_EQ(read_bytes(root() / "device_salt"), salt);
  EXPECT_EQ(cached_profile_key()->key.bytes, key1);

  // With the file gone a new salt is drawn, so the same account and material lead to a different
  // key.
  fs::remove(root() / "device_salt");
  sign_in("alice", 7);
  EXPECT_NE(cached_profile_key()->key.bytes, key1);
}

TEST_F(SealedTest, WritesLeaveNoTemporaryFiles) {
  sign_in();
  ASSERT_TRUE(write_sealed_file(file("a.json"), "a"));
  ASSERT_TRUE(write_seal_marker(3, "wss://h/ws"));
  save_profile_meta("wss://h/ws");
  EXPECT_EQ(read_bytes(file("profile.meta.json")), R"({"signal":"wss://h/ws","v":1})");
  // The check is by exact name, so any leftover in the folder fails it, whatever its ending.
  for (const auto& e : fs::directory_iterator(account_dir())) {
    const auto name = e.path().filename().string();
    EXPECT_TRUE(name == "a.json" || name == ".sealed" || name == "profile.meta.json") << name;
  }
  for (const auto& e : fs::directory_iterator(root()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(SealedTest, FailedWriteReportsTheTemporaryPath) {
  sign_in();
  // A directory at the target path makes the final rename fail, after the temporary file has been
  // written.
  fs::create_directories(file("target-is-dir/child"));
  auto w = write_sealed_file(file("target-is-dir"), "x");
  ASSERT_FALSE(w);
  // rfind with position 0 tests only the start of the text, so this reads as "begins with".
  EXPECT_EQ(w.error().message.rfind("rename " + file("target-is-dir").string() + ": ", 0), 0u) << w.error().message;

  // Here the folder is missing and the failure comes earlier, while writing the temporary file.
  // The message therefore names that file, the target's name with an ending of .qrtmp.
  auto w2 = write_sealed_file(file("no-folder/x.json"), "x");
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().message.rfind("write " + file("no-folder/x.json.").string(), 0), 0u) << w2.error().message;
  EXPECT_NE(w2.error().message.find(".qrtmp: "), std::string::npos) << w2.error().message;
}

TEST_F(SealedTest, SaveProfileMetaNeedsAnAccount) {
  save_profile_meta("wss://h/ws");
  EXPECT_FALSE(fs::exists(root() / "profile.meta.json"));
}

// Runs `body` in `n` child processes that start together; gives their exit codes.
template <class Body>
std::vector<int> run_children(int n, Body body) {
  // Nothing is ever written to this pipe; its closing is the signal. Each child blocks in read
  // until the last write end is closed, which is why a child first closes its own copy: otherwise
  // it would wait for itself.
  int gate[2];
  EXPECT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }
      ::_exit(body(i));
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // opens the gate
  std::vector<int> codes;
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1, which no exit code can be, so a crash isn't taken for a
    // result.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

TEST_F(SealedTest, ConcurrentFirstDerivationsAgreeOnTheSalt) {
  set_active_account("alice");
  for (int round = 0; round < 10; ++round) {
    // Removed before the fork, so both children find no salt and race to create it.
    fs::remove(root() / "device_salt");
    quarn::testing::TempDir out("quarn-keys");
    const auto codes = run_children(2, [&](int i) {
      derive_profile_key(quarn::test::key_material("alice"));
      auto key = cached_profile_key();
      if (!key) return 1;
      // Children don't share memory with the parent, so each hands its key back in a file named
      // after its index.
      FILE* f = std::fopen((out.path() + "/" + std::to_string(i)).c_str(), "w");
      std::fputs(hex_encode(key->key.bytes).c_str(), f);
      std::fclose(f);
      return 0;
    });
    ASSERT_EQ(codes, (std::vector<int>{0, 0})) << "round " << round;
    const auto a = read_bytes(fs::path(out.path()) / "0");
    // Two empty files would be equal too; 64 hex digits show that both hold a full 32-byte key.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a, read_bytes(fs::path(out.path()) / "1")) << "round " << round;
  }
}

TEST_F(SealedTest, ConcurrentWritersNeverTearAFile) {
  sign_in();
  const auto target = file("chat_prefs.json");
  // Each version names its writer and number and then repeats the writer's letter 20000 times, so
  // any mix of two versions can be told from a whole one.
  auto version = [](int writer, int n) { return fmt::format("{}:{}:{}", writer, n, std::string(20000, 'a' + writer)); };
  // Written before the forks, so the reader finds a file on its first read. The cached key is
  // inherited by all the children.
  ASSERT_TRUE(write_sealed_file(target, version(0, 0)));
  constexpr int WRITES = 150;

  const pid_t reader = ::fork();
  if (reader == 0) {
    // Reads until both writers are done; exits 1 on the first read that is not one whole version.
    for (int i = 0; i < 100000; ++i) {
      auto r = read_sealed_file(target);
      if (!r || !*r) ::_exit(1);
      const auto& text = **r;
      const int writer = text[0] - '0';
      // The search starts after the writer's digit and first colon. For "1:12:bbb" it finds
      // position 4, and the two characters from position 2 give 12.
      const auto second = text.find(':', 2);
      if (writer < 0 || writer > 1 || second == std::string::npos) ::_exit(1);
      if (text != version(writer, std::stoi(text.substr(2, second - 2)))) ::_exit(1);
      // Checked only after a read has passed. If a writer fails, its file never appears and the
      // loop bound ends the reader instead.
      if (fs::exists(file("done-0")) && fs::exists(file("done-1"))) ::_exit(0);
    }
    ::_exit(0);
  }
  const auto codes = run_children(2, [&](int w) {
    for (int n = 1; n <= WRITES; ++n)
      if (!write_sealed_file(target, version(w, n))) return 1;
    write_bytes(file("done-" + std::to_string(w)), "");
    return 0;
  });
  int status = 0;
  ::waitpid(reader, &status, 0);
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a reader saw a torn or locked file";
  const auto last = read_ok(target);
  // Each writer ends with its own last version, so whichever finishes second, the file must hold
  // number 150 of one of them.
  EXPECT_TRUE(last == version(0, WRITES) || last == version(1, WRITES));
}

}  // namespace
