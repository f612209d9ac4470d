/*
 * Checks the store of named secrets, a JSON map in one sealed file per account, and the lock file
 * that guards changes to it. Storing or removing a name takes the lock, loads the whole map,
 * changes it and seals it again, so each test looks at the values, the raw bytes or the lock file
 * afterwards. Without a profile key every call reports a locked profile. The lock tests use a fake
 * clock, so waiting costs no real time, and the last test races two processes.
 */
#include "core/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "core/tests/local_state_fixture.hpp"
#include "core/tests/notice_capture.hpp"

namespace fs = std::filesystem;
using namespace quarn;
using namespace std::chrono_literals;
using quarn::test::read_bytes;

namespace {

class SecretsTest : public quarn::test::LocalStateTest {
 protected:
  fs::path store() const { return account_dir() / "secrets.json.enc"; }
  fs::path lock() const { return account_dir() / "secrets.lock"; }

  // Plants a lock file last touched `age` before the fake clock's now.
  void plant_lock(quarn::test::FakeClock& clock, std::chrono::seconds age) {
    fs::create_directories(account_dir());
    quarn::test::write_bytes(lock(), "");
    // The file's time is set from the fake clock, because the lock's age is judged by that clock
    // and not by the system's.
    const auto t = std::chrono::duration_cast<std::chrono::seconds>((clock.wall - age).time_since_epoch()).count();
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock().c_str(), times, 0), 0);
  }
};

// Stricter than for other files: an unsealed profile without a key still accepts plain writes
// elsewhere, but secrets are refused, so none ends up on disk as plain text.
TEST_F(SecretsTest, WithoutKeyEverythingIsLocked) {
  set_active_account("alice");
  EXPECT_TRUE(is_profile_locked(get_secret("s3:one").error()));
  EXPECT_TRUE(is_profile_locked(store_secret("s3:one", "x").error()));
  EXPECT_TRUE(is_profile_locked(remove_secret("s3:one").error()));
  EXPECT_TRUE(is_profile_locked(load_secrets_map().error()));
  EXPECT_FALSE(fs::exists(store()));

  set_active_account(std::nullopt);
  EXPECT_TRUE(is_profile_locked(get_secret("s3:one").error()));
  // Without an account there is no folder to hold the store, so even its path is an error.
  EXPECT_TRUE(is_profile_locked(secrets_file_path().error()));
}

TEST_F(SecretsTest, FirstStoreSealsTheProfile) {
  sign_in();
  // No store file exists yet; that reads as a name without a value, not as a failure.
  EXPECT_FALSE(get_secret("tag:ed25519-seed").value());
  ASSERT_FALSE(profile_sealed());
  ASSERT_TRUE(store_secret("tag:ed25519-seed", "c2VlZA=="));
  EXPECT_TRUE(profile_sealed());
  EXPECT_EQ(read_bytes(store()).substr(0, 4), "QRP1");
  EXPECT_EQ(get_secret("tag:ed25519-seed").value(), "c2VlZA==");
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(SecretsTest, StoreReplacesAndNamesAreCaseSensitive) {
  sign_in();
  ASSERT_TRUE(store_secret("s3:p", "one"));
  ASSERT_TRUE(store_secret("s3:p", "two"));
  ASSERT_TRUE(store_secret("S3:p", "other"));
  EXPECT_EQ(get_secret("s3:p").value(), "two");
  EXPECT_EQ(get_secret("S3:p").value(), "other");
  ASSERT_TRUE(remove_secret("s3:p"));
  EXPECT_FALSE(get_secret("s3:p").value());
  EXPECT_EQ(get_secret("S3:p").value(), "other");
}

TEST_F(SecretsTest, RemovingAnAbsentNameLeavesTheBytes) {
  sign_in();
  ASSERT_TRUE(store_secret("a", "1"));
  const auto before = read_bytes(store());
  ASSERT_TRUE(remove_secret("b"));
  // A rewrite would draw a new nonce and change the bytes even for the same map, so equal bytes
  // prove that nothing was written.
  EXPECT_EQ(read_bytes(store()), before);
}

// The store holds JSON text: bytes that are not UTF-8 are refused instead of coming back altered, and
// what was stored before stays as it was.
TEST_F(SecretsTest, AValueOrNameThatIsNotUtf8IsRefusedAndTheStoreKept) {
  sign_in();
  ASSERT_TRUE(store_secret("a", "1"));
  const auto before = read_bytes(store());
  // First a bad value under a good name, then a bad name: 0xC3 opens a two-byte character that
  // never comes.
  for (const auto& [name, value] : {std::pair{"b", "\xff\xfe"}, {"\xc3", "x"}}) {
    const auto r = store_secret(name, value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    EXPECT_EQ(r.error().message, "secrets: a name or value is not valid UTF-8");
  }
  EXPECT_EQ(read_bytes(store()), before);
  EXPECT_EQ(get_secret("a").value(), "1");
}

TEST_F(SecretsTest, PlaintextIsPrettySortedAndExact) {
  sign_in();
  ASSERT_TRUE(store_secret("b", "2"));
  ASSERT_TRUE(store_secret("a", "quote \" and \xC3\xA9"));
  ASSERT_TRUE(store_secret("B", "x"));
  EXPECT_EQ(read_sealed_file(store()).value().value(),
            "{\n  \"B\": \"x\",\n  \"a\": \"quote \\\" and \xC3\xA9\",\n  \"b\": \"2\"\n}");
  ASSERT_TRUE(write_secrets_map({}));
  EXPECT_EQ(read_sealed_file(store()).value().value(), "{}");
}

TEST(SecretsJson, LenientReadingAndItsErrors) {
  auto m = secrets_from_json(" { \"a\" : \"1\", \"b\":\"2\", \"a\":\"3\" } \n");
  ASSERT_TRUE(m) << m.error().message;
  // Of a repeated name the last value wins, so "a" is "3". A salt record refuses repeats instead.
  EXPECT_EQ(*m, (SecretsMap{{"a", "3"}, {"b", "2"}}));
  for (const char* bad : {"", "[]", "[\"a\"]", "{\"a\":1}", "{\"a\":\"1\"} x", "{\"a\":null}", "\"text\""}) {
    auto r = secrets_from_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message.rfind("secrets: ", 0), 0u) << r.error().message;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid) << bad;
  }
}

TEST_F(SecretsTest, DamagedPlaintextIsReportedNotReplaced) {
  sign_in();
  // Both texts unseal without trouble but are no JSON object. Empty text is not taken for an empty
  // map, because the next store would then replace a damaged file and hide the loss.
  for (const char* text : {"", "[]"}) {
    ASSERT_TRUE(write_sealed_file(store(), text));
    const auto before = read_bytes(store());
    auto g = get_secret("a");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message.rfind("secrets: ", 0), 0u) << g.error().message;
    EXPECT_FALSE(store_secret("a", "1"));
    EXPECT_EQ(read_bytes(store()), before);
  }
}

TEST_F(SecretsTest, StaleLockIsBrokenAtOnce) {
  sign_in();
  quarn::test::FakeClock clock;
  set_app_clock(&clock);
  // At 31 seconds the lock counts as abandoned and is taken over without waiting, while the 10
  // seconds of the next test still count as held.
  plant_lock(clock, 31s);
  // True means that this call took the lock; the value has to be handed back to
  // unlock_secrets_file.
  const bool outer = lock_secrets_file();
  EXPECT_TRUE(outer);
  EXPECT_EQ(clock.sleeps, 0);
  EXPECT_TRUE(fs::exists(lock()));  // now ours
  unlock_secrets_file(outer);
  EXPECT_FALSE(fs::exists(lock()));
}

TEST_F(SecretsTest, FreshLockIsWaitedForThenIgnored) {
  sign_in();
  quarn::test::FakeClock clock;
  set_app_clock(&clock);
  plant_lock(clock, 10s);
  quarn::test::NoticeCapture notices;
  ASSERT_TRUE(store_secret("a", "1"));
  EXPECT_EQ(notices.take(), "quarn: secrets lock busy — proceeding without it\n");
  // 100 sleeps adding up to 5000 ms, 50 ms each on average, before the store gives up on the lock.
  // It then goes ahead, so a lock held for long delays a change but doesn't stop it.
  EXPECT_EQ(clock.slept, 5000ms);
  EXPECT_EQ(clock.sleeps, 100);
  // The change went ahead, and the other holder's lock file is left alone.
  EXPECT_EQ(get_secret("a").value(), "1");
  EXPECT_TRUE(fs::exists(lock()));
}

TEST_F(SecretsTest, NestedAcquisitionDoesNotDeadlock) {
  sign_in();
  const bool outer = lock_secrets_file();
  ASSERT_TRUE(outer);
  ASSERT_TRUE(fs::exists(lock()));
  // Nested in this thread and from another thread of the process: both count, neither waits.
  ASSERT_TRUE(store_secret("a", "1"));
  // The hold belongs to the process, not to the thread. Were it kept per thread, this store would
  // wait for the lock while join waits for the thread.
  std::thread other([] { EXPECT_TRUE(store_secret("b", "2")); });
  other.join();
  EXPECT_TRUE(fs::exists(lock()));
  const bool inner = lock_secrets_file();
  // False tells a nested hold from the outermost one. Passing it to the unlock leaves the lock
  // file in place; only the true from the first call removes it.
  EXPECT_FALSE(inner);
  unlock_secrets_file(inner);
  EXPECT_TRUE(fs::exists(lock()));
  unlock_secrets_file(outer);
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_EQ(load_secrets_map().value(), (SecretsMap{{"a", "1"}, {"b", "2"}}));
}

TEST_F(SecretsTest, ProcessesStoringAtOnceKeepEveryName) {
  sign_in();
  ASSERT_TRUE(store_secret("seed", "0"));  // seals the profile before the race
  constexpr int PER_PROCESS = 25;
  std::vector<pid_t> pids;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (int k = 0; k < PER_PROCESS; ++k)
        if (!store_secret(fmt::format("p{}-{}", p, k), std::to_string(k))) ::_exit(1);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto map = load_secrets_map();
  ASSERT_TRUE(map) << map.error().message;
  // The seed and 25 names from each of the two processes make 51. The loop below then checks each
  // name, so a missing one is shown directly.
  EXPECT_EQ(map->size(), 1u + 2 * PER_PROCESS);
  for (int p = 0; p < 2; ++p)
    for (int k = 0; k < PER_PROCESS; ++k) EXPECT_EQ(map->count(fmt::format("p{}-{}", p, k)), 1u);
}

}  // namespace
