#!/usr/bin/env bash
# Manual check of the progress line in a real terminal: a hub on loopback, a capped sender, and the
# receiver inside a detached tmux session 80 columns wide. The pane is captured several times while
# the file moves and once at the end; every capture should show the status lines once and a single
# meter line (the last non-empty row) that fits in 80 columns, updated in place rather than repeated.
#
#   tests/manual/meter_in_tmux.sh [BIN_DIR]      # BIN_DIR defaults to build/test/bin
set -euo pipefail

bin=${1:-build/test/bin}
quarn=$(realpath "$bin/quarn")
hub_bin=$(realpath "$bin/quarn_signal")
work=$(mktemp -d /tmp/quarn-meter-XXXXXX)
session=quarn-meter-$$
cleanup() {
  tmux kill-session -t "$session" 2>/dev/null || true
  [[ -n ${hub_pid:-} ]] && kill "$hub_pid" 2>/dev/null || true
  [[ -n ${send_pid:-} ]] && kill "$send_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$hub_bin" -addr 127.0.0.1:0 2>"$work/hub.err" &
hub_pid=$!
for _ in $(seq 100); do grep -q "WebSocket endpoint" "$work/hub.err" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/.*(WebSocket endpoint \([^)]*\)).*/\1/p' "$work/hub.err" | sed -n 1p)
[[ -n $url ]] || { echo "the hub did not start" >&2; cat "$work/hub.err" >&2; exit 1; }

head -c $((96 << 20)) /dev/urandom >"$work/a-rather-long-file-name-for-an-eighty-column-terminal.bin"
code=$("$quarn" code)
mkdir -p "$work/send-home" "$work/recv-home" "$work/out"
peer_env() { echo "HOME=$1 XDG_CONFIG_HOME=$1/.config QUARN_CONFIG_ROOT=$1/config QUARN_STUN_URL=stun:127.0.0.1:9"; }

env $(peer_env "$work/send-home") "$quarn" --yes send --signal "$url" --code "$code" --bandwidth 160 \
  "$work/a-rather-long-file-name-for-an-eighty-column-terminal.bin" >"$work/send.out" 2>"$work/send.err" &
send_pid=$!

tmux new-session -d -s "$session" -x 80 -y 24 \
  "env $(peer_env "$work/recv-home") $quarn --yes recv --signal $url --code $code --out $work/out; sleep 30"
for i in 1 2 3 4 5; do
  sleep 1.5
  echo "----- capture $i (80 columns) -----"
  tmux capture-pane -p -t "$session"
done
wait "$send_pid" || true
sleep 1
echo "----- final capture -----"
tmux capture-pane -p -t "$session"
