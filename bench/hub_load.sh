#!/bin/sh
# The hub's loopback load: idle-session memory, pairing rate and latency, errors, memory after, and
# overload: the rate served and its latency when offered the hub's capacity and twice it.
# Runs build/release/bin/hub_load against build/release/bin/quarn_signal on 127.0.0.1 only; the
# driver bounds the session count and every phase's duration. Extra arguments go to the driver
# (--idle 1000,5000,10000 --rates 1000,5000 --secs 10 --probe 20000 --capacity N --overload 1).
# HUB=PATH runs another hub binary instead, e.g. one built from an older commit, to compare; give
# it the --capacity the first hub's probe found so both are offered the same rates.
set -eu
hub=${HUB:-}
[ -z "$hub" ] || hub=$(realpath "$hub")
cd "$(dirname "$0")/.."
bin=build/release/bin
hub=${hub:-$bin/quarn_signal}
[ -x "$bin/hub_load" ] && [ -x "$hub" ] || {
  echo "hub_load.sh: build the release tree first (cmake --preset release && cmake --build --preset release)" >&2
  exit 2
}
# Each idle session and each pairing holds descriptors at both ends; the hub inherits the limit.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
exec "$bin/hub_load" "$hub" "$@"
