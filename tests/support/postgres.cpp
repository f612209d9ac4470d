/*
 * Runs a private PostgreSQL server for one fixture object: the constructor makes a folder under
 * /tmp, runs initdb into it, starts the server through pg_ctl and creates the test role and
 * database with psql(). A step that fails leaves its message in error_ and ends the set-up; ok(),
 * url() and socket_url() depend on that text staying empty. started_ says whether there is a
 * server to stop, and start_options_ keeps the options that worked, so that start() brings the
 * server back on the same port and data.
 */
#include "tests/support/postgres.hpp"

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/core.h>

#include "tests/support/ports.hpp"

namespace quarn::testing {
namespace {

const std::string PGBIN = "/usr/lib/postgresql/15/bin";

// Two 32-bit draws of eight hex digits each make 16 characters from 0-9a-f, so the token needs no
// quoting in SQL and no escaping in a URL.
std::string random_token() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// Generous: on a machine busy with builds a cluster's first statements have been seen to stall for
// over a minute, and a set-up step killed early only turns that into a failed test.
constexpr auto COMMAND_LIMIT = std::chrono::seconds(240);

// initdb and the server refuse to run as root, hence runuser; its "--" keeps options such as -D
// for the program itself.
CommandResult as_postgres(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return run_command(argv, {}, COMMAND_LIMIT);
}

}  // namespace

PostgresCluster::PostgresCluster() {
  if (!running_as_root()) {
    error_ = "PostgreSQL fixture needs root (initdb runs as the postgres user via runuser)";
    return;
  }
  if (!std::filesystem::exists(PGBIN + "/initdb")) {
    error_ = "PostgreSQL 15 is not installed: run scripts/setup";
    return;
  }
  char tmpl[] = "/tmp/quarn-pg-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "cannot create a temporary folder";
    return;
  }
  dir_ = tmpl;
  password_ = random_token();
  run_command({"chown", "postgres:postgres", dir_});
  const auto pwfile = dir_ + "/pw";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // initdb reads it.
  std::ofstream(pwfile) << "super" << password_ << "\n";
  run_command({"chown", "postgres", pwfile});

  auto r = as_postgres({PGBIN + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--pwfile=" + pwfile, "-E",
                        "UTF8", "--locale=C.UTF-8", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"});
  if (r.exit_code != 0) {
    error_ = "initdb failed: " + r.output;
    return;
  }
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    // Some tests stop the server and start it again, on the same port.
    port_ = free_tcp_port_for_restarts();
    const auto opts = fmt::format(
        "-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off -c synchronous_commit=off -c full_page_writes=off",
        port_, dir_);
    r = as_postgres({PGBIN + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "30", "start", "-o", opts});
    started_ = r.exit_code == 0;
    if (started_) start_options_ = opts;
  }
  if (!started_) {
    error_ = "pg_ctl start failed: " + r.output + read_file_text(dir_ + "/log");
    return;
  }
  r = psql(fmt::format("CREATE ROLE quarn LOGIN PASSWORD '{}'", password_));
  if (r.exit_code == 0) r = psql("CREATE DATABASE quarn OWNER quarn");
  if (r.exit_code != 0) error_ = "creating the test role failed: " + r.output;
}

PostgresCluster::~PostgresCluster() {
  // An immediate stop skips the final checkpoint, which costs nothing as the data is deleted next;
  // stop() uses "fast" because its data must serve again.
  if (started_) as_postgres({PGBIN + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"});
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool PostgresCluster::stop() {
  if (!started_) return false;
  // When pg_ctl fails, started_ stays true and the destructor tries to stop the server once more.
  started_ = as_postgres({PGBIN + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"}).exit_code != 0;
  return !started_;
}

bool PostgresCluster::start() {
  // Empty options mean the constructor never got a server up, so there is nothing to start again.
  if (started_ || start_options_.empty()) return started_;
  const auto r = as_postgres({PGBIN + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "30", "start",
                              "-o", start_options_});
  started_ = r.exit_code == 0;
  if (!started_) start_failure_ = r.output + "\n[server log]\n" + read_file_text(dir_ + "/log");
  return started_;
}

std::string PostgresCluster::url() const {
  if (!ok()) return {};
  return fmt::format("postgresql://quarn:{}@127.0.0.1:{}/quarn", password_, port_);
}

std::string PostgresCluster::socket_url() const {
  if (!ok()) return {};
  return fmt::format("postgresql://quarn:{}@/quarn?host={}&port={}", password_, dir_, port_);
}

// Connects through the Unix socket in dir_, where initdb's --auth-local=trust asks for no
// password.
CommandResult PostgresCluster::psql(const std::string& sql) const {
  auto r = as_postgres({"psql", "-h", dir_, "-p", std::to_string(port_), "-U", "postgres", "-v", "ON_ERROR_STOP=1",
                        "-q", "-At", "-c", sql});
  // What the server said meanwhile tells a stalled server from a refused statement.
  if (r.exit_code != 0) r.output += "\n[server log]\n" + read_file_text(dir_ + "/log");
  return r;
}

}  // namespace quarn::testing
