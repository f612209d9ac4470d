#pragma once
// The measuring verbs of the s3 family: speedtest moves a generated object up and back and prints
// both rates; the pieces here are its payload, its object name and its rate lines.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/family_records.hpp"
#include "cli/shell/dispatch.hpp"
#include "s3/speed_probe.hpp"

namespace quarn::cli::storage {

boost::asio::awaitable<CommandResult> run_speedtest(s3::Speedtest verb);
boost::asio::awaitable<CommandResult> run_autotune(s3::Autotune verb);

// The measurement's bytes as they are sent, the storage library's probe payload: a 32-bit linear
// congruential generator from 0x9E3779B9 whose every step gives the top byte of the new state.
class SpeedPayload {
 public:
  std::string next(std::size_t n) { return generator_.next(n); }

 private:
  ::quarn::s3::ProbePayload generator_{UINT64_MAX};
};

// MB MiB, saturating, and at least `floor` bytes.
std::uint64_t mib_bytes(std::uint64_t mb, std::uint64_t floor);

// ".quarn-speedtest-{nanoseconds since the epoch in lowercase hexadecimal}.tmp".
std::string speedtest_object_name(std::chrono::system_clock::time_point now);

// "{label}{rate as size text, right-aligned in 9}/s  ({megabits} Mbps)".
std::string rate_line(std::string_view label, double bytes_per_second);

}  // namespace quarn::cli::storage
