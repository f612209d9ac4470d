// What a transfer does after a failure, by the failure's kind: retry the connection, keep the
// session waiting (a pause, a mobile peer), or give up; and what the user then reads, unchanged.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/core.h>

#include "agent/control/control_records.hpp"
#include "agent/receive/receive_checks.hpp"
#include "agent/receive/receive_session.hpp"
#include "agent/send/send.hpp"
#include "agent/send/send_file.hpp"
#include "agent/session/establish.hpp"
#include "agent/session/reconnect.hpp"
#include "cli/shell/entry.hpp"
#include "cli/shell/output.hpp"
#include "core/error_class.hpp"
#include "core/json.hpp"

namespace quarn::cli {
namespace {

// A control stream's read or write that failed because the connection ended: with the wire kind the
// transport read from the peer's close reason where the close arrived, when it named one.
IoError ended(std::string text, std::optional<WireErrorKind> peer_kind = std::nullopt) {
  return IoError{IoErrorKind::ConnectionAborted, std::move(text), peer_kind};
}

TEST(FailureDecisions, RetryPauseOrGiveUpPerKind) {
  struct Row {
    Error error;
    bool retried_first;   // worth_retrying before the hub was reached (send ladder and receive driver)
    bool retried_later;   // after it was
    bool mobile_batch_waits;  // the sender's batch stops, the session waits (mobile peer)
    bool fixed_batch_waits;   // the same for a peer that does not come back on its own
    bool ends_receive;        // the receiver's session ends on this file failure
  };
  const Row rows[] = {
      {Error(ErrorKind::ConnectionLost, std::string(LOST_ALL_SUBFLOWS)), true, true, true, false, true},
      {control_failure("read resume", ended("closed by peer: 0: idle")), true, true, true, false, true},
      {Error(ErrorKind::Closed, "closed by peer: 0: transfer failed"), true, true, true, false, true},
      {Error(ErrorKind::Timeout, "timed out waiting for peer"), true, true, true, false, true},
      {fail(ErrorKind::Paused, "paused by client").error(), false, false, true, true, false},
      {peer_error_of(R"({"code":"bye","message":""})"), false, false, false, false, true},
      {peer_error_of(R"({"code":"bad_frame","message":"unexpected"})"), true, true, true, false, true},
      {peer_error_of(R"({"code":"io_error","message":"disk full"})"), false, false, false, false, true},
      {control_failure("read hello", ended("closed by peer: 0: SAS not confirmed", WireErrorKind::SasRejected)), false,
       false, false, false, true},
      // Our own words name no kind: only the peer's close reason, read where it arrived, does.
      {control_failure("read hello", ended("SAS not confirmed, version mismatch")), true, true, true, false, true},
      {Error(ErrorKind::Invalid, "bad catalog: files[2] \"a.bin\": invalid name"), false, false, false, false, true},
      {Error(ErrorKind::Io, "read chunk 3: No such file or directory"), false, false, false, false, true},
      {Error(ErrorKind::Auth, "peer fingerprint changed on reconnect"), false, false, false, false, true},
      {Error(ErrorKind::Unreachable, "signal dial 127.0.0.1:9: Connection refused"), false, true, false, false, true},
      {Error(ErrorKind::Unreachable, "signal dial: resolve x.test: Host not found (authoritative)"), false, true, false,
       false, true},
      {Error(ErrorKind::Other, "connection lost, as a text alone"), false, false, false, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error.message);
    EXPECT_EQ(worth_retrying(r.error, false), r.retried_first);
    EXPECT_EQ(worth_retrying(r.error, true), r.retried_later);
    EXPECT_EQ(batch_waits_for_peer(r.error, true), r.mobile_batch_waits);
    EXPECT_EQ(batch_waits_for_peer(r.error, false), r.fixed_batch_waits);
    EXPECT_EQ(file_failure_ends_session(r.error), r.ends_receive);
  }
}

// The failures the drivers build keep the texts users and scripts have always read.
TEST(FailureDecisions, TheTextsStay) {
  struct Row {
    Error error;
    std::string line;   // what the terminal shows
    std::string event;  // the --json error event
    int status;
    bool usage = false;  // the command marked its failure a usage error
  };
  const auto event = [](std::string_view kind, std::string_view message, bool transient) {
    return fmt::format(R"({{"event":"error","kind":"{}","message":{},"transient":{}}})", kind, json::quote(message),
                       transient ? "true" : "false");
  };
  // Failures whose producers name their kind, where the words alone once decided: the receiver's
  // refusal of a catalog, and a peer whose fingerprint changed on a reconnect.
  Catalog bad_catalog;
  bad_catalog.files.push_back(FileManifest{.name = ".."});
  const std::string BAD_NAME_TEXT = R"(bad catalog: files[0] "..": name is not a usable file name)";
  const Result<void> changed = check_pinned_fingerprint(std::string(64, 'b'), std::string(64, 'a'));
  ASSERT_FALSE(changed);
  const Row rows[] = {
      {control_failure("read hello", ended("closed by peer: 0: SAS not confirmed", WireErrorKind::SasRejected)),
       "quarn: error: read hello: closed by peer: 0: SAS not confirmed\n",
       event("SasRejected", "read hello: closed by peer: 0: SAS not confirmed", false), EXIT_FAILURE_STATUS},
      {control_failure("send catalog", ended("stream reset")), "quarn: error: send catalog: stream reset\n",
       event("ControlStream", "send catalog: stream reset", true), EXIT_FAILURE_STATUS},
      {peer_error_of(R"({"code":"bye","message":"ignored"})"), "quarn: error: transfer cancelled by the peer\n",
       event("PeerCancelled", "transfer cancelled by the peer", false), EXIT_FAILURE_STATUS},
      {Error(ErrorKind::Cancelled, "the offer was canceled"), "quarn: error: the offer was canceled\n",
       event("PeerCancelled", "the offer was canceled", false), EXIT_FAILURE_STATUS},
      // A usage error is named as one, whatever its text reads as ("signal", "out of range").
      {Error(ErrorKind::Invalid, "--signal \"ftp://h/ws\" has the scheme ftp:, not ws: or wss:"),
       "quarn: error: --signal \"ftp://h/ws\" has the scheme ftp:, not ws: or wss:\n",
       event("Usage", "--signal \"ftp://h/ws\" has the scheme ftp:, not ws: or wss:", false), EXIT_USAGE, true},
      {Error(ErrorKind::Invalid, "/tmp/pipe: not a regular file"), "quarn: error: /tmp/pipe: not a regular file\n",
       event("Usage", "/tmp/pipe: not a regular file", false), EXIT_USAGE, true},
      {Error(ErrorKind::Other, "no file selected: --files 7 is out of range; the sender offers 4 file(s), indices 0 to 3"),
       "quarn: error: no file selected: --files 7 is out of range; the sender offers 4 file(s), indices 0 to 3\n",
       event("Usage", "no file selected: --files 7 is out of range; the sender offers 4 file(s), indices 0 to 3", false),
       EXIT_USAGE, true},
      {refusal_error(*catalog_refusal(bad_catalog)), "quarn: error: " + BAD_NAME_TEXT + "\n",
       event("BadCatalog", BAD_NAME_TEXT, false), EXIT_FAILURE_STATUS},
      {changed.error(), "quarn: error: " + changed.error().message + "\n",
       event("FingerprintChanged", changed.error().message, false), EXIT_FAILURE_STATUS},
      {Error(ErrorKind::Other, "something nobody classified"), "quarn: error: something nobody classified\n",
       event("Unknown", "something nobody classified", false), EXIT_FAILURE_STATUS},
      {peer_error_of(R"({"code":"version_mismatch","message":"wire rev 9"})"),
       "quarn: error: peer error: version_mismatch wire rev 9\n",
       event("VersionMismatch", "peer error: version_mismatch wire rev 9", false), EXIT_VERSION_MISMATCH},
      {Error(ErrorKind::ConnectionLost, std::string(LOST_ALL_SUBFLOWS)),
       "quarn: error: connection lost: all bonded subflows dropped before completion\n",
       event("ConnectionLost", LOST_ALL_SUBFLOWS, true), EXIT_FAILURE_STATUS},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.error.message);
    UsageMark usage;
    usage.set(r.usage);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = report_failure(r.error, Output(true), usage);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, r.status);
    EXPECT_EQ(err, r.line);
    EXPECT_EQ(out, r.event + "\n");
  }
  // This side's interrupt reports its own cancellation, with the same record.
  EXPECT_EQ(json::to_string(error_event(Error(ErrorKind::Cancelled, "interrupted"))),
            event("Cancelled", "interrupted", false));
  // The peer's kind travels with its report; the wire kind of a local failure follows from its kind.
  EXPECT_EQ(peer_error_of(R"({"code":"version_mismatch","message":"x"})").wire, WireErrorKind::VersionMismatch);
  // A broken control stream is reported as one, and is worth reconnecting.
  EXPECT_EQ(wire_kind_of(control_failure("send hello", ended("reset"))), WireErrorKind::ControlStream);
  EXPECT_TRUE(is_connection_failure(control_failure("send hello", ended("reset"))));
  // A version the peer will not speak, named in its close reason, settles the transfer too.
  EXPECT_EQ(wire_kind_of(control_failure("send hello", ended("closed by peer: 0: version mismatch",
                                                             WireErrorKind::VersionMismatch))),
            WireErrorKind::VersionMismatch);
  EXPECT_EQ(peer_error_of(R"({"code":"bye","message":""})").kind, ErrorKind::Cancelled);
}

}  // namespace
}  // namespace quarn::cli
