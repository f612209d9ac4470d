// Storage connections: what a profile opens as, the connection check against s3rver, a local
// folder and the fake Drive, and downloads by each route: the object store (request shapes and
// faults against a scripted S3 answerer, bytes through s3rver and a folder), the S3 lanes and Drive.

#include "s3/storage_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "s3/tests/held_replies.hpp"
#include "tests/support/azurite.hpp"
#include "tests/support/fake_gcs.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/s3rver.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
constexpr std::uint64_t MiB16 = 16u << 20;

std::string field(const testing::RecordedRequest& r, std::string_view name) {
  for (const auto& [n, v] : r.fields)
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return {};
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = testing::pattern_byte(i);
  return out;
}

Profile profile(std::string provider, std::string bucket = "bk") {
  Profile p;
  p.id = "conn-1";
  p.provider_id = std::move(provider);
  p.bucket = std::move(bucket);
  return p;
}

// An object "obj" of `size` bytes of pattern_byte, answered whole or by range as S3 would; the
// second range (the first for a cut, which needs more than one byte) or the whole body meets `fault`.
enum class Fault { None, Cut, WholeObject, Short, Long, Held };

// The same answers in the shapes of S3, of Azure Blob (the emulator's account in the path) and of
// Cloud Storage's JSON API (metadata, then media).
struct ObjectStub {
  explicit ObjectStub(BackendKind k = BackendKind::S3) : kind(k) {}
  BackendKind kind;
  std::uint64_t size = 0;
  Fault fault = Fault::None;
  testing::HeldReplies held;
  int holding = 0;  // answers held so far, under `held`
  testing::RecordingServer server{[this](const testing::RecordedRequest& r) {
    testing::RecordedReply reply;
    const bool azure = kind == BackendKind::AzureBlob;
    const bool gcs = kind == BackendKind::Gcs;
    const std::string path = azure ? "/devstoreaccount1/bk/obj" : gcs ? "/storage/v1/b/bk/o/obj" : "/bk/obj";
    if (gcs && r.target == path) return testing::RecordedReply{200, {}, fmt::format(R"({{"name":"obj","size":"{}"}})", size)};
    if (r.target != (gcs ? path + "?alt=media" : path))
      return testing::RecordedReply{404, {}, "<Error><Code>NoSuchKey</Code></Error>"};
    if (r.method == "HEAD") {
      reply.headers = {{"Content-Length", std::to_string(size)}};
      return reply;
    }
    const auto range = field(r, azure ? "x-ms-range" : "range");
    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    if (!range.empty()) {
      std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last);
      reply.status = 206;
      reply.headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", first, last, size)}};
    }
    reply.generated_bytes = size == 0 ? 0 : last - first + 1;
    if (range.empty() || first == (fault == Fault::Cut ? 0 : MiB16)) {
      switch (fault) {
        case Fault::None: break;
        case Fault::Cut: reply.cut_after = 10; break;
        case Fault::WholeObject: reply = {200, {}, ""}; reply.generated_bytes = size; break;
        case Fault::Short: reply.generated_bytes -= 1; break;
        case Fault::Long: reply.generated_bytes += 1; break;
        case Fault::Held:
          held.update([this] { ++holding; });
          held.hold();
          break;
      }
    }
    // Each piece starts at its own offset of the pattern.
    if (reply.status == 206 && first > 0) {
      reply.body = pattern(first + reply.generated_bytes).substr(first);
      reply.generated_bytes = 0;
    }
    return reply;
  }};
  testing::ReleaseOnExit release{held};
};

const BackendKind STUB_KINDS[] = {BackendKind::S3, BackendKind::AzureBlob, BackendKind::Gcs};

Profile azure(std::string endpoint, std::string container = "box") {
  Profile p = profile("azure-blob", std::move(container));
  p.access_key = " acct ";
  p.endpoint = std::move(endpoint);
  return p;
}

Profile gcs_url(std::string url) {
  Profile p = profile("google-cloud", "");
  p.endpoint = std::move(url);
  return p;
}

class Storage : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }
  Result<StorageClient> open(Profile p, std::string secret = {}) { return run(open_storage_client(std::move(p), std::move(secret))); }
  Result<void> download(const StorageClient& c, std::string key, const std::filesystem::path& dest) {
    progress_.clear();
    return run(storage_download_file(c, std::move(key), dest, [this](std::uint64_t d, std::uint64_t t) {
      progress_.emplace_back(d, t);
    }));
  }
  Profile s3_profile(std::uint16_t port, std::string bucket = "bk") const {
    Profile p = profile("minio", std::move(bucket));
    p.endpoint = fmt::format(" http://127.0.0.1:{} ", port);
    p.access_key = "AK";
    p.path_style = true;
    p.allow_http = true;
    return p;
  }

  // A connection to the stub in its backend's form: S3 in path style, Azure through the emulator
  // address moved onto the stub.
  Result<StorageClient> open_stub(const ObjectStub& stub) {
    if (stub.kind == BackendKind::S3) return open(s3_profile(stub.server.port()), "SK");
    const std::string base = fmt::format("http://127.0.0.1:{}", stub.server.port());
    if (stub.kind == BackendKind::Gcs) {
      // No key: a public bucket's requests, without a token.
      testing::ScopedEnv moved("QUARN_GOOGLE_API_BASE", base.c_str());
      return open(profile("google-cloud"), " ");
    }
    testing::ScopedEnv moved("QUARN_AZURE_EMULATOR_URL", base.c_str());
    Profile p = profile("azure-blob");
    p.allow_http = true;
    return open(p, "");
  }

  testing::TempDir dir_{"quarn-storage"};
  testing::TempDir root_{"quarn-storage-root"};
  testing::ScopedEnv config_{"QUARN_CONFIG_ROOT", root_.path().c_str()};
  Runtime rt_{4};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(Storage, ProfilesOpenAsTheirBackendOrAreRefusedWithTheirText) {
  const std::string missing = dir_.path() + "/made/here";
  Profile local = profile("local-mount", " " + missing + " ");
  local.prefix = " /photos/2024/ ";
  auto opened = open(local, "ignored");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(missing));
  EXPECT_EQ(opened->kind, BackendKind::LocalMount);
  EXPECT_EQ(opened->prefix, "photos/2024");
  EXPECT_EQ(opened->secret, "");
  EXPECT_EQ(opened->parallelism, 8u);
  EXPECT_TRUE(opened->local_addrs.empty());
  EXPECT_EQ(opened->profile, local);
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<ObjectStore>>(opened->backend));

  testing::ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", nullptr);
  testing::ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", nullptr);
  struct Case {
    Profile profile;
    std::string secret;
    std::optional<std::pair<const char*, const char*>> gdrive;  // the build's client id and secret
    ErrorKind kind;
    std::string message;  // a prefix of the text
  };
  const std::string other_text =
      "the Other backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted "
      "provider";
  const Case cases[] = {
      {profile("dropbox"), "s", {}, ErrorKind::Other, other_text},
      {profile("s3"), "s", {}, ErrorKind::Invalid, "unknown provider 's3'"},
      {profile("local-mount", "   "), "", {}, ErrorKind::Invalid, "set a folder path"},
      {profile("google-drive"), " ", {}, ErrorKind::Invalid, "Google Drive is not configured in this build"},
      {profile("google-drive"), "token", {}, ErrorKind::Invalid, "Google Drive is not configured in this build"},
      {profile("google-drive"), " ", std::pair{"id", "secret"}, ErrorKind::Auth,
       "this integration has no Google sign-in yet — edit it and sign in"},
      {profile("azure-blob"), "key", {}, ErrorKind::Invalid, "set the Azure account name"},
      {azure("https://127.0.0.1:9/acct"), "not base64!", {}, ErrorKind::Invalid, "the Azure account key is not base64"},
      {azure("http://127.0.0.1:9/acct"), "a2V5", {}, ErrorKind::Invalid,
       "Azure endpoint http://127.0.0.1:9/acct is plain HTTP: allow HTTP to use it"},
      {gcs_url("https://storage.googleapis.com/bk"), "", {}, ErrorKind::Invalid,
       "bad GCS URL: https://storage.googleapis.com/bk"},
      {gcs_url("gs://bk/photos"), "", {}, ErrorKind::Invalid, "bad GCS URL: gs://bk/photos"},
      {profile("google-cloud"), R"({"private_key": "secret-ish"})", {}, ErrorKind::Invalid,
       "the GCS service-account key is unreadable: no client_email"},
      {profile("google-cloud"), R"({"client_email": "a@b", "private_key": "-----BEGIN PRIVATE KEY-----\nxyz"})", {},
       ErrorKind::Invalid, "the GCS service-account key is unreadable: private_key is not an RSA key in PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile.provider_id + " / " + c.secret);
    std::optional<testing::ScopedEnv> id_set, secret_set;
    if (c.gdrive) {
      id_set.emplace("QUARN_GDRIVE_CLIENT_ID", c.gdrive->first);
      secret_set.emplace("QUARN_GDRIVE_CLIENT_SECRET", c.gdrive->second);
    }
    auto refused = open(c.profile, c.secret);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, c.kind);
    EXPECT_TRUE(refused.error().message.starts_with(c.message)) << refused.error().message;
  }
}

TEST_F(Storage, TheAzureEmulatorAddressMovesOnlyWithinThisMachine) {
  Profile p = profile("azure-blob");
  p.allow_http = true;
  for (const char* moved : {"http://10.0.0.1:10000", "https://blob.example.com", "not a url"}) {
    SCOPED_TRACE(moved);
    testing::ScopedEnv env("QUARN_AZURE_EMULATOR_URL", moved);
    auto refused = open(p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
    EXPECT_EQ(refused.error().message, fmt::format("QUARN_AZURE_EMULATOR_URL must be an address of this machine: {}", moved));
  }
  for (const char* moved : {"http://127.0.0.1:10999", "http://localhost:10999/ignored", "http://[::1]:10999"}) {
    SCOPED_TRACE(moved);
    testing::ScopedEnv env("QUARN_AZURE_EMULATOR_URL", moved);
    EXPECT_TRUE(open(p));
  }
}

TEST_F(Storage, AnS3ProfileWithABlankRegionSignsForUsEast1InPathStyle) {
  testing::RecordingServer server([](const testing::RecordedRequest&) {
    return testing::RecordedReply{200, {}, "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"};
  });
  ASSERT_TRUE(server.ok()) << server.error();
  auto p = s3_profile(server.port());
  p.region = "  ";
  auto client = open(p, "SK");
  ASSERT_TRUE(client) << client.error().message;
  auto checked = run(storage_check(*client));
  ASSERT_TRUE(checked) << checked.error().message;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].target.starts_with("/bk?")) << reqs[0].target;
  EXPECT_NE(field(reqs[0], "authorization").find("/us-east-1/s3/aws4_request"), std::string::npos);
}

TEST_F(Storage, TheCheckPassesOnEmptyStoresAndNamesAMissingBucket) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  auto on_s3rver = [&](std::string bucket) {
    auto p = s3_profile(s3rver.port(), std::move(bucket));
    p.access_key = testing::S3rver::access_key;
    return p;
  };
  auto empty_bucket = open(on_s3rver(s3rver.bucket()), testing::S3rver::secret_key);
  ASSERT_TRUE(empty_bucket) << empty_bucket.error().message;
  auto passed = run(storage_check(*empty_bucket));
  EXPECT_TRUE(passed) << passed.error().message;

  auto folder = open(profile("local-mount", dir_.path() + "/empty"));
  ASSERT_TRUE(folder);
  passed = run(storage_check(*folder));
  EXPECT_TRUE(passed) << passed.error().message;

  // The emulator answers although the profile names an account and an endpoint elsewhere.
  testing::Azurite emulator;
  ASSERT_TRUE(emulator.ok()) << emulator.error();
  testing::ScopedEnv moved("QUARN_AZURE_EMULATOR_URL", emulator.origin().c_str());
  Profile elsewhere = azure("https://elsewhere.blob.core.windows.net", " " + emulator.container() + " ");
  elsewhere.allow_http = true;
  auto container = open(elsewhere, "d3Jvbmc=");
  ASSERT_TRUE(container) << container.error().message;
  EXPECT_EQ(container->kind, BackendKind::AzureBlob);
  passed = run(storage_check(*container));
  EXPECT_TRUE(passed) << passed.error().message;

  // The test account over TLS: its key passes, another account's key gets the service's 403.
  testing::Azurite tls(true);
  ASSERT_TRUE(tls.ok()) << tls.error();
  const std::string ca_file = dir_.path() + "/azurite-ca.pem";
  std::ofstream(ca_file) << tls.ca_pem();
  testing::ProcessEnv trust("SSL_CERT_FILE", ca_file.c_str());
  Profile account = azure(tls.account_endpoint(), tls.container());
  account.access_key = testing::Azurite::account;
  for (const auto& [key, good] : {std::pair{testing::Azurite::account_key, true}, std::pair{testing::Azurite::dev_key, false}}) {
    SCOPED_TRACE(good ? "its key" : "a wrong key");
    auto c = open(account, key);
    ASSERT_TRUE(c) << c.error().message;
    auto checked = run(storage_check(*c));
    if (good) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, ErrorKind::Auth);
      EXPECT_TRUE(checked.error().message.starts_with("list : 403: AuthorizationFailure")) << checked.error().message;
      EXPECT_EQ(checked.error().message.find(testing::Azurite::dev_key), std::string::npos);
    }
  }

  // Cloud Storage: the bucket by name or by its gs:// URL. One token serves every request while
  // it lives, and it comes from our token endpoint although the key file names another.
  testing::FakeGcs gcs;
  ASSERT_TRUE(gcs.ok()) << gcs.error();
  testing::ScopedEnv google("QUARN_GOOGLE_API_BASE", gcs.base_url().c_str());
  for (const Profile& p : {profile("google-cloud", " bk "), gcs_url(" gs://bk/ ")}) {
    SCOPED_TRACE(p.endpoint);
    auto bucket = open(p, " " + gcs.key_json() + "\n");
    ASSERT_TRUE(bucket) << bucket.error().message;
    EXPECT_EQ(bucket->kind, BackendKind::Gcs);
    for (int round = 0; round < 2; ++round) {
      passed = run(storage_check(*bucket));
      EXPECT_TRUE(passed) << passed.error().message;
    }
  }
  EXPECT_EQ(gcs.token_requests(), 2u);
  // A token with a minute or less to live is not kept: each request gets a fresh one.
  gcs.set_token_lifetime(60);
  auto short_lived = open(profile("google-cloud", "bk"), gcs.key_json());
  ASSERT_TRUE(short_lived) << short_lived.error().message;
  for (int round = 0; round < 2; ++round) ASSERT_TRUE(run(storage_check(*short_lived)));
  EXPECT_EQ(gcs.token_requests(), 4u);
  gcs.set_token_lifetime(3599);
  struct Refusal {
    Profile profile;
    std::string key;
    std::string text;
  };
  const Refusal refusals[] = {
      {profile("google-cloud", "nope"), gcs.key_json(), "list : 404: The specified bucket does not exist."},
      {profile("google-cloud", "bk"), gcs.foreign_key_json(), "list : GCS token: HTTP 400"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.text);
    auto c = open(r.profile, r.key);
    ASSERT_TRUE(c) << c.error().message;
    auto refused = run(storage_check(*c));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with(r.text)) << refused.error().message;
    EXPECT_EQ(refused.error().message.find("PRIVATE KEY"), std::string::npos);
  }

  auto no_bucket = open(on_s3rver("nope"), testing::S3rver::secret_key);
  ASSERT_TRUE(no_bucket);
  auto refused = run(storage_check(*no_bucket));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("NoSuchBucket"), std::string::npos) << refused.error().message;
}

TEST_F(Storage, CountersAddOnlyWhatEachReportMovedPastTheLast) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1000);
  auto progress = counter_progress(counter);
  std::vector<std::uint64_t> added;
  for (std::uint64_t done : {100, 250, 40, 90}) {
    const auto before = counter->load();
    progress(done, 500);
    added.push_back(counter->load() - before);
  }
  EXPECT_EQ(added, (std::vector<std::uint64_t>{100, 150, 0, 50}));
}


TEST_F(Storage, ObjectsOver16MiBComeInRangesWhenTwoOrMoreMayRun) {
  struct Case {
    std::uint64_t size;
    std::uint32_t parallelism;
    std::vector<std::string> ranges;  // empty texts: a GET without Range
  };
  const Case cases[] = {
      {0, 8, {""}},
      {MiB16, 8, {""}},
      {MiB16 + 1, 2, {"bytes=0-16777215", "bytes=16777216-16777216"}},
      {MiB16 + 1, 1, {""}},
      // More ranges than run at once: the later ones fill buffers the earlier ones gave back.
      {3 * MiB16 + 5, 2, {"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-50331647", "bytes=50331648-50331652"}},
  };
  for (const BackendKind kind : STUB_KINDS)
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {} bytes, parallelism {}", provider_kind_name(kind), c.size, c.parallelism));
      ObjectStub stub(kind);
      stub.size = c.size;
      ASSERT_TRUE(stub.server.ok());
      auto client = open_stub(stub);
      ASSERT_TRUE(client) << client.error().message;
      client->parallelism = c.parallelism;
      const auto dest = std::filesystem::path(dir_.path()) / "shapes" / "out.bin";
      auto done = download(*client, "obj", dest);
      ASSERT_TRUE(done) << done.error().message;
      std::vector<std::string> ranges;
      for (auto& r : stub.server.requests()) {
        const bool media = kind != BackendKind::Gcs || r.target.ends_with("?alt=media");
        if (r.method == "GET" && media) ranges.push_back(field(r, kind == BackendKind::AzureBlob ? "x-ms-range" : "range"));
      }
      std::sort(ranges.begin(), ranges.end());
      EXPECT_EQ(ranges, c.ranges);
      EXPECT_TRUE(read_whole(dest) == pattern(c.size));
      ASSERT_FALSE(progress_.empty());
      EXPECT_EQ(progress_.back(), std::make_pair(c.size, c.size));
    }
}

TEST_F(Storage, AFailedObjectDownloadKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* what;
    Fault fault;
    std::uint32_t parallelism;
    std::string message;  // empty: any text
  };
  const Case cases[] = {
      {"a cut range", Fault::Cut, 2, ""},
      {"a cut body", Fault::Cut, 1, ""},
      {"a range answered whole", Fault::WholeObject, 2, "get obj: the service answered a ranged get with the whole object"},
      {"a short range", Fault::Short, 2, "get: the answer ended before the range did"},
      {"a short body", Fault::Short, 1, fmt::format("get obj: got {} bytes of {}", MiB16, MiB16 + 1)},
      {"a long body", Fault::Long, 1, fmt::format("get obj: more than the {} bytes its head gave", MiB16 + 1)},
      {"a held range", Fault::Held, 2, "download stalled (no bytes for 2 minutes)"},
      {"a held body", Fault::Held, 1, "download stalled (no bytes for 2 minutes)"},
  };
  for (const BackendKind kind : STUB_KINDS)
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", provider_kind_name(kind), c.what));
      ObjectStub stub(kind);
      stub.size = MiB16 + 1;
      stub.fault = c.fault;
      ASSERT_TRUE(stub.server.ok());
      auto client = open_stub(stub);
      ASSERT_TRUE(client) << client.error().message;
      client->parallelism = c.parallelism;
      client->stall_limit = std::chrono::milliseconds(300);
      const auto dest = std::filesystem::path(dir_.path()) / "keep.bin";
      std::ofstream(dest, std::ios::binary) << "the old file";
      auto done = download(*client, "obj", dest);
      ASSERT_FALSE(done);
      if (!c.message.empty()) {
        EXPECT_EQ(done.error().message, c.message);
      }
      EXPECT_EQ(read_whole(dest), "the old file");
      EXPECT_FALSE(std::filesystem::exists(dest.string() + ".partial"));
    }
}

// The cancellation reaches the request wherever its reads run: a download whose answer is held
// ends without it, closes that request's connection and keeps the old file.
TEST_F(Storage, ACancelledObjectDownloadEndsWithoutItsHeldAnswer) {
  for (const std::uint32_t parallelism : {1u, 2u}) {
    SCOPED_TRACE(fmt::format("parallelism {}", parallelism));
    ObjectStub stub(BackendKind::AzureBlob);
    stub.size = MiB16 + 1;
    stub.fault = Fault::Held;
    ASSERT_TRUE(stub.server.ok());
    auto client = open_stub(stub);
    ASSERT_TRUE(client) << client.error().message;
    client->parallelism = parallelism;
    const auto dest = std::filesystem::path(dir_.path()) / "cancelled.bin";
    std::ofstream(dest, std::ios::binary) << "the old file";
    auto strand = asio::make_strand(rt_.executor());
    asio::cancellation_signal signal;
    auto ended = asio::co_spawn(strand, storage_download_file(*client, "obj", dest, nullptr),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    ASSERT_TRUE(stub.held.wait([&] { return stub.holding == 1; }));
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
    // Past the hold (a minute) the answer would come and the download succeed.
    bool succeeded = false;
    try {
      succeeded = ended.get().has_value();
    } catch (const std::exception&) {
      // A cancelled run may end with the runtime's "operation aborted" instead of a value.
    }
    EXPECT_FALSE(succeeded);
    // A request still waiting would take the answer and keep its connection for the next one.
    stub.held.release();
    for (int i = 0; i < 6000 && stub.server.closed_connections() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(stub.server.closed_connections(), 1u) << "the held request's connection stayed open";
    EXPECT_EQ(read_whole(dest), "the old file");
    EXPECT_FALSE(std::filesystem::exists(dest.string() + ".partial"));
  }
}

TEST_F(Storage, ObjectsComeBackByteForByteFromEachStoreIntoNewFolders) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  testing::Azurite emulator;
  ASSERT_TRUE(emulator.ok()) << emulator.error();
  auto s3 = s3_profile(s3rver.port(), s3rver.bucket());
  s3.access_key = testing::S3rver::access_key;
  const Profile folder = profile("local-mount", dir_.path() + "/folder");
  Profile blob = profile("azure-blob", emulator.container());
  blob.allow_http = true;
  testing::FakeGcs gcs;
  ASSERT_TRUE(gcs.ok()) << gcs.error();
  testing::ScopedEnv google("QUARN_GOOGLE_API_BASE", gcs.base_url().c_str());
  for (const auto& [p, secret] : {std::pair{s3, std::string(testing::S3rver::secret_key)}, std::pair{folder, std::string()},
                                  std::pair{blob, std::string()}, std::pair{profile("google-cloud"), gcs.key_json()}}) {
    SCOPED_TRACE(p.provider_id);
    testing::ScopedEnv moved("QUARN_AZURE_EMULATOR_URL", emulator.origin().c_str());
    auto client = open(p, secret);
    ASSERT_TRUE(client) << client.error().message;
    client->parallelism = 2;
    auto& store = std::get<std::shared_ptr<ObjectStore>>(client->backend);
    for (std::uint64_t size : {std::uint64_t(0), MiB16 + 3}) {
      const auto content = pattern(size);
      auto put = run(store->put("in/obj.bin", content));
      ASSERT_TRUE(put) << put.error().message;
      const auto dest = std::filesystem::path(dir_.path()) / ("out-" + p.provider_id) / "a" / "b" / "c.bin";
      std::filesystem::remove_all(dest.parent_path().parent_path());
      auto done = download(*client, "in/obj.bin", dest);
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(std::filesystem::file_size(dest), size);
      EXPECT_TRUE(read_whole(dest) == content);
    }
  }
}

TEST_F(Storage, AnS3DownloadWithLocalAddressesGoesOverTheLanesAndCountsOnEach) {
  testing::S3rver s3rver;
  if (!s3rver.ok()) GTEST_SKIP() << s3rver.error();
  auto p = s3_profile(s3rver.port(), s3rver.bucket());
  p.access_key = testing::S3rver::access_key;
  auto client = open(p, testing::S3rver::secret_key);
  ASSERT_TRUE(client) << client.error().message;
  const auto content = pattern(2 * MiB16 + 9);
  ASSERT_TRUE(run(std::get<std::shared_ptr<ObjectStore>>(client->backend)->put("lanes.bin", content)));
  client->local_addrs = {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("127.0.0.2")};
  const auto dest = std::filesystem::path(dir_.path()) / "lanes.bin";
  auto done = download(*client, "lanes.bin", dest);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(read_whole(dest) == content);
  auto lanes = lane_snapshot(*client->lanes);
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(lanes[0].addr.to_string(), "127.0.0.1");
  EXPECT_EQ(lanes[1].addr.to_string(), "127.0.0.2");
  EXPECT_GT(lanes[0].bytes, 0u);
  EXPECT_GT(lanes[1].bytes, 0u);
  EXPECT_EQ(lanes[0].bytes + lanes[1].bytes, content.size());
}

TEST_F(Storage, ADriveConnectionChecksItsAccountAndDownloadsByPath) {
  testing::FakeGoogle google;
  ASSERT_TRUE(google.ok()) << google.error();
  testing::ScopedEnv base("QUARN_GOOGLE_API_BASE", google.base_url().c_str());
  testing::ScopedEnv id("QUARN_GDRIVE_CLIENT_ID", "fake-client.apps");
  testing::ScopedEnv secret("QUARN_GDRIVE_CLIENT_SECRET", "fake-secret");
  const auto content = pattern(MiB16 + 2);
  google.add_file("r.bin", google.add_folder("docs"), content);
  auto client = open(profile("google-drive", ""), " " + google.add_grant() + " ");
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ(client->kind, BackendKind::GoogleDrive);
  auto checked = run(storage_check(*client));
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(google.requests("GET", "/drive/v3/about").size(), 1u);
  const auto dest = std::filesystem::path(dir_.path()) / "drive" / "r.bin";
  auto done = download(*client, "docs/r.bin", dest);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(read_whole(dest) == content);
}

}  // namespace
}  // namespace quarn::s3
