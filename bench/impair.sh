#!/usr/bin/env bash
# One file over an impaired link, tmpfs to tmpfs: quarn on its default route, with FEC on and forced
# to HTTPS direct, beside scp on the same link, at each random loss and one-way delay asked for.
#
# The link: two network namespaces joined by one veth pair on 10.78.0.0/24 (sender and hub at .1,
# receiver and sshd at .2), each end segmenting every packet itself (gso_max_segs 1) so the loss
# draws once per packet on the wire, not once per offload batch. Loss: an nftables rule on the input
# hook of each namespace drops that share of every IP packet arriving over the veth, both directions,
# TCP and UDP alike. Delay: every packet arriving at the receiver's namespace is held for it by the
# tree's nfq_delay behind an iptables NFQUEUE rule (so the round trip grows by the delay). The hub
# (`-enable-relay -relay-bytes-per-sec 0`) listens in the sender's namespace on the veth: the
# receiver's signalling crosses the lossy link too. No packet leaves the namespaces, and everything
# made here goes at the end, also on failure.
#
# MB/s are 10^6 bytes per second of wall time of the whole transfer (setup included). A transfer
# that has not finished within its time limit is stopped and its row gives the bytes that arrived
# by then over the limit, marked "cut"; scp at 2 % loss and 50 ms runs near its TCP bound, about
# 0.25 MB/s, and would take an hour for 500 MB. The last column is the row's rate over scp's at the
# same loss and delay.
#
# Usage: impair.sh [--mib N] [--rounds N]   (file size in MiB, default 500; rounds, default 1; each
#                                            figure is the median over the rounds)
# Environment:
#   QUARN_BUILD      build tree holding bin/ (default: build/release next to this script)
#   IMPAIR_ROWS      rows, comma-separated, of default,fec,https,scp (default: all)
#   IMPAIR_LOSS      loss percentages, comma-separated (default 0,2,10)
#   IMPAIR_DELAY     one-way delays in ms, comma-separated (default 0,50)
#   IMPAIR_TIMEOUT   seconds a quarn transfer may take (default 600)
#   IMPAIR_SCP_TIMEOUT  seconds an scp may take (default 120)
#   IMPAIR_TCP_CC    the TCP congestion control of both namespaces, for scp and the HTTPS rows
#                    (default reno, which takes each loss for congestion as CUBIC does; a namespace
#                    may pick only those in net.ipv4.tcp_allowed_congestion_control; the host's
#                    default is printed beside it)
#   IMPAIR_LOGS      a folder to copy the programs' outputs into at the end
#   IMPAIR_QUARN_ENV VAR=VALUE words added to both quarn processes' environment (QUARN_CC=bbr3 ...),
#                    printed in the header
# Needs root (the namespaces; apt-get for openssh-server when it is missing: the scp rows are skipped
# with a line when it cannot be installed).
set -Eeuo pipefail
# A command that fails says so before the script ends, whatever the cleanup prints after it.
trap 'echo "impair: line $LINENO: \`$BASH_COMMAND\` failed with status $?" >&2' ERR

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/sshd_config.sh
. "$here/sshd_config.sh"
root="$(cd "$here/.." && pwd)"
build="${QUARN_BUILD:-$root/build/release}"
bin="$build/bin"
mib=500
rounds=1
limit="${IMPAIR_TIMEOUT:-600}"
scp_limit="${IMPAIR_SCP_TIMEOUT:-120}"
ssh_cipher="aes128-gcm@openssh.com"

say() { printf '%s\n' "$*" >&2; }
die() { say "impair: $*"; exit 1; }

while (($# > 0)); do
  case "$1" in
    --mib) (($# >= 2)) || die "--mib needs a number"; mib="$2"; shift 2 ;;
    --mib=*) mib="${1#--mib=}"; shift ;;
    --rounds) (($# >= 2)) || die "--rounds needs a number"; rounds="$2"; shift 2 ;;
    --rounds=*) rounds="${1#--rounds=}"; shift ;;
    *) die "unknown argument $1 (usage: impair.sh [--mib N] [--rounds N])" ;;
  esac
done
[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces)"
for n in "$mib" "$rounds" "$limit" "$scp_limit"; do
  [[ "$n" =~ ^[0-9]+$ ]] && ((n > 0)) || die "sizes, rounds and time limits must be positive whole numbers"
done
IFS=, read -r -a losses <<<"${IMPAIR_LOSS:-0,2,10}"
IFS=, read -r -a delays <<<"${IMPAIR_DELAY:-0,50}"
for n in "${losses[@]}"; do [[ "$n" =~ ^[0-9]+$ ]] && ((n < 100)) || die "loss $n is not a percentage below 100"; done
for n in "${delays[@]}"; do [[ "$n" =~ ^[0-9]+$ ]] || die "delay $n is not a whole number of ms"; done
wanted() { [[ ",${IMPAIR_ROWS:-default,fec,https,scp}," == *",$1,"* ]]; }
for b in quarn quarn_signal nfq_delay; do
  [[ -x "$bin/$b" ]] || die "$bin/$b missing: build the release tree first (cmake --build --preset release)"
done
for p in nft iptables jq openssl; do command -v "$p" >/dev/null || die "$p is not installed: run scripts/setup"; done

# ---------------------------------------------------------------------------------------------
# State the cleanup undoes.
ns_a="quarn-impair-$$-a"
ns_b="quarn-impair-$$-b"
namespaces=()
work=""
shm=""
made_run_sshd=0
made_policy=0

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local p
  local -a left_jobs
  mapfile -t left_jobs < <(jobs -p)
  for p in "${left_jobs[@]+"${left_jobs[@]}"}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${left_jobs[@]+"${left_jobs[@]}"}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  local n left
  for n in "${namespaces[@]+"${namespaces[@]}"}"; do
    # Whatever still runs inside a namespace of ours is ours; its tables and rules go with it.
    left="$(ip netns pids "$n" 2>/dev/null || true)"
    [[ -n "$left" ]] && kill -KILL $left 2>/dev/null || true
    ip netns delete "$n" 2>/dev/null || true
  done
  [[ -n "$shm" && -d "$shm" ]] && rm -rf -- "$shm"
  if [[ -n "$work" && -d "$work" ]]; then
    if [[ -n "${IMPAIR_LOGS:-}" ]]; then
      mkdir -p "$IMPAIR_LOGS" && cp -r "$work/." "$IMPAIR_LOGS/" 2>/dev/null || say "impair: could not copy the logs"
      rm -f "$IMPAIR_LOGS"/ssh/*key* 2>/dev/null || true
    fi
    rm -rf -- "$work"
  fi
  ((made_run_sshd)) && rmdir /run/sshd 2>/dev/null || true
  ((made_policy)) && rm -f /usr/sbin/policy-rc.d || true
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------------------------------------
# scp's server, installed when missing (its package may not start a service here).
have_scp=0
scp_note=""
if wanted scp; then
  if [[ ! -x /usr/sbin/sshd ]] || ! command -v scp >/dev/null || ! command -v ssh-keygen >/dev/null; then
    say "impair: installing openssh-server and openssh-client for the scp rows"
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
      printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
      chmod 755 /usr/sbin/policy-rc.d
      made_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server openssh-client >&2 ||
      { apt-get update -qq >&2 &&
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends openssh-server openssh-client >&2; } ||
      true
    if ((made_policy)); then rm -f /usr/sbin/policy-rc.d; made_policy=0; fi
  fi
  if [[ -x /usr/sbin/sshd ]] && command -v scp >/dev/null; then
    have_scp=1
  else
    scp_note="scp rows skipped: sshd is not installed and could not be installed"
    say "impair: $scp_note"
  fi
fi

# ---------------------------------------------------------------------------------------------
# The file, in tmpfs: the source and one copy at once, with 1 GiB to spare.
avail_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)"
shm_kib="$(df -Pk /dev/shm | awk 'NR == 2 {print $4}')"
fit_mib=$(( (avail_kib < shm_kib ? avail_kib : shm_kib) / 1024 ))
(( 2 * mib + 1024 <= fit_mib )) || die "a $mib MiB file does not fit ($fit_mib MiB of memory and /dev/shm free)"
bytes=$((mib * 1024 * 1024))
work="$(mktemp -d /tmp/quarn-impair.XXXXXX)"
shm="$(mktemp -d /dev/shm/quarn-impair.XXXXXX)"
src="$shm/payload.bin"
dst="$shm/dst"
mkdir -p "$dst"
say "impair: writing $mib MiB of random bytes"
head -c "$bytes" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$(openssl rand -hex 16)" -iv "$(openssl rand -hex 16)" \
  2>/dev/null >"$src"
[[ $(stat -c %s "$src") -eq $bytes ]] || die "could not write the source file"

# ---------------------------------------------------------------------------------------------
# The link.
send_ip=10.78.0.1
recv_ip=10.78.0.2
for n in "$ns_a" "$ns_b"; do
  ip netns add "$n"
  namespaces+=("$n")
  ip -n "$n" link set lo up
done
ip -n "$ns_a" link add qi0 type veth peer name qi1 netns "$ns_b"
tcp_cc="${IMPAIR_TCP_CC:-reno}"
host_cc="$(sysctl -n net.ipv4.tcp_congestion_control 2>/dev/null || echo unknown)"
for side in "$ns_a qi0 $send_ip" "$ns_b qi1 $recv_ip"; do
  read -r n dev addr <<<"$side"
  ip netns exec "$n" sysctl -q -w "net.ipv4.tcp_congestion_control=$tcp_cc" ||
    die "TCP congestion control $tcp_cc is not available here"
  ip netns exec "$n" sysctl -q -w "net.ipv6.conf.$dev.disable_ipv6=1"
  ip -n "$n" link set "$dev" gso_max_segs 1
  ip -n "$n" addr add "$addr/24" dev "$dev"
  ip -n "$n" link set "$dev" up
done
for side in "$ns_a qi0" "$ns_b qi1"; do
  read -r n dev <<<"$side"
  for i in $(seq 1 200); do
    ip -n "$n" -o link show dev "$dev" | grep 'state UP' >/dev/null && break
    ((i < 200)) || die "the veth device $dev did not come up"
    sleep 0.05
  done
done

delay_pid=""
set_impairment() {  # loss percent, one-way delay ms
  local loss="$1" delay="$2" side n dev
  for side in "$ns_a qi0" "$ns_b qi1"; do
    read -r n dev <<<"$side"
    ip netns exec "$n" nft delete table inet quarn_impair 2>/dev/null || true
    if ((loss > 0)); then
      ip netns exec "$n" nft "add table inet quarn_impair; add chain inet quarn_impair in { type filter hook input priority 0; }; add rule inet quarn_impair in iifname \"$dev\" numgen random mod 100 < $loss counter drop"
    fi
  done
  if [[ -n "$delay_pid" ]]; then
    kill -TERM "$delay_pid" 2>/dev/null || true
    wait "$delay_pid" 2>/dev/null || true
    delay_pid=""
  fi
  ip netns exec "$ns_b" iptables -t mangle -F PREROUTING
  if ((delay > 0)); then
    ip netns exec "$ns_b" iptables -t mangle -A PREROUTING -i qi1 -j NFQUEUE --queue-num 0 --queue-bypass
    ip netns exec "$ns_b" "$bin/nfq_delay" 0 $((delay * 1000)) 2>"$work/nfq_delay.err" &
    delay_pid=$!
    for i in $(seq 1 100); do
      grep -q "nfq_delay: queue" "$work/nfq_delay.err" 2>/dev/null && break
      kill -0 "$delay_pid" 2>/dev/null || { cat "$work/nfq_delay.err" >&2; die "nfq_delay exited"; }
      ((i < 100)) || die "nfq_delay did not start"
      sleep 0.1
    done
  fi
}
dropped() {  # packets the loss rules dropped so far, both namespaces
  local n sum=0 c
  for n in "$ns_a" "$ns_b"; do
    c="$(ip netns exec "$n" nft list table inet quarn_impair 2>/dev/null | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')"
    sum=$((sum + ${c:-0}))
  done
  echo "$sum"
}

now() { date +%s.%N; }
secs_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.2f", b / s / 1e6 }'; }

# Figures per (loss, delay, row): one MB/s per round; the rows in the order they first ran.
declare -A fig=() note=()
declare -a keys=()
record() {  # loss, delay, row, MB/s, note
  local key="$1|$2|$3"
  [[ -n "${fig[$key]+x}" ]] || keys+=("$key")
  fig[$key]+="$4 "
  note[$key]="$5"
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---------------------------------------------------------------------------------------------
# Quarn: one hub per transfer.
hub_endpoint() {  # ERR_FILE PID: the hub's ws:// endpoint once it is ready
  local err="$1" pid="$2" url="" _
  for _ in $(seq 1 300); do
    url="$(sed -n 's/.*(WebSocket endpoint \(ws:\/\/[0-9.]*:[0-9]*\/ws\)).*/\1/p' "$err" | sed -n 1p)"
    [[ -n "$url" ]] && grep -q "quarn-signal: limits" "$err" && break
    kill -0 "$pid" 2>/dev/null || { cat "$err" >&2; die "quarn_signal exited"; }
    sleep 0.1
  done
  [[ -n "$url" ]] || die "quarn_signal did not print its WebSocket endpoint"
  printf '%s\n' "$url"
}

quarn_run() {  # loss, delay, row (default|fec|https)
  local loss="$1" delay="$2" row="$3"
  local q="$work/quarn/$loss-$delay-$row-$round"
  mkdir -p "$q/hub" "$q/send" "$q/recv"
  local fec=off transport=()
  [[ "$row" == fec ]] && fec=1
  [[ "$row" == https ]] && transport=(--transport https)
  local base=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 QUARN_FEC=$fec QUARN_STUN_URL=stun:127.0.0.1:9)
  local extra
  read -r -a extra <<<"${IMPAIR_QUARN_ENV:-}"
  base+=("${extra[@]+"${extra[@]}"}")
  peer_env() { printf '%s\n' "${base[@]}" "HOME=$1" "XDG_CONFIG_HOME=$1/.config" "XDG_DATA_HOME=$1/.local/share" \
                 "XDG_DOWNLOAD_DIR=$1/Downloads" "QUARN_CONFIG_ROOT=$1/config"; }
  local -a send_env recv_env
  mapfile -t send_env < <(peer_env "$q/send")
  mapfile -t recv_env < <(peer_env "$q/recv")

  (cd "$q/hub" && exec ip netns exec "$ns_a" env -i "${base[@]}" HOME="$q/hub" "$bin/quarn_signal" \
     -addr "$send_ip:0" -enable-relay -relay-bytes-per-sec 0 >"$q/hub.out" 2>"$q/hub.err") &
  local hub_pid=$! url code
  url="$(hub_endpoint "$q/hub.err" "$hub_pid")" || exit 1
  code="$(ip netns exec "$ns_a" env -i "${send_env[@]}" "$bin/quarn" code)"
  [[ -n "$code" ]] || die "quarn code printed nothing"
  local d0 t0 t1
  d0="$(dropped)"
  t0="$(now)"
  ip netns exec "$ns_b" env -i "${recv_env[@]}" timeout "$limit" "$bin/quarn" --json --yes recv --signal "$url" \
    "${transport[@]}" --out "$dst" --code "$code" >"$q/recv.out" 2>"$q/recv.err" &
  local recv_pid=$!
  ip netns exec "$ns_a" env -i "${send_env[@]}" timeout "$((limit + 30))" "$bin/quarn" --json --yes send --signal "$url" \
    "${transport[@]}" --code "$code" "$src" >"$q/send.out" 2>"$q/send.err" &
  local send_pid=$! rc_recv=0 rc_send=0
  wait "$recv_pid" || rc_recv=$?
  t1="$(now)"
  ((rc_recv == 0)) || kill -TERM "$send_pid" 2>/dev/null || true
  wait "$send_pid" || rc_send=$?
  kill -TERM "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" 2>/dev/null || true
  local wall dropped_now route
  wall="$(secs_between "$t0" "$t1")"
  dropped_now=$(( $(dropped) - d0 ))
  route="$(grep '^{' "$q/recv.out" | jq -r 'select(.event == "connected") |
             "\(.transport)\(if .relayed then "-relayed" else "-direct" end)"' | sed -n 1p)"
  local stalls
  stalls="$(grep -c "stalled" "$q/recv.err" || true)"
  if ((rc_recv == 0 && rc_send == 0)); then
    cmp -s "$src" "$dst/payload.bin" || die "quarn $row at $loss % / $delay ms: the copy differs from the source"
    rm -f -- "$dst/payload.bin"
    record "$loss" "$delay" "$row" "$(mbps "$bytes" "$wall")" \
      "route ${route:-?}, ${wall}s, $dropped_now dropped${stalls:+, $stalls stalled lines}"
  else
    # Cut off (or failed): the bytes the receiver's last progress event counted.
    local got
    got="$(grep '^{' "$q/recv.out" | jq -r 'select(.event == "progress") | .bytes' | tail -n 1)"
    got="${got:-0}"
    rm -rf -- "$dst"/payload.bin*
    local why="cut at ${limit}s"
    ((rc_recv == 124)) || why="failed (recv $rc_recv, send $rc_send): $(tail -n 1 "$q/recv.err" | cut -c1-80)"
    record "$loss" "$delay" "$row" "$(mbps "$got" "$wall")" \
      "route ${route:-?}, $why, $(awk -v g="$got" 'BEGIN { printf "%.0f", g / 1e6 }') MB in ${wall}s, $dropped_now dropped"
  fi
}

# ---------------------------------------------------------------------------------------------
# scp over a throw-away sshd in the receiver's namespace.
if ((have_scp)); then
  s="$work/ssh"
  mkdir -p "$s"
  chmod 700 "$s"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key" -C quarn-impair-host
  ssh-keygen -q -t ed25519 -N '' -f "$s/client_key" -C quarn-impair-client
  cp "$s/client_key.pub" "$s/authorized_keys"
  chmod 600 "$s/authorized_keys"
  if [[ ! -d /run/sshd ]]; then mkdir -p /run/sshd; chmod 755 /run/sshd; made_run_sshd=1; fi
  write_sshd_config "$s" 2222 "$recv_ip" "$ssh_cipher"
  /usr/sbin/sshd -t -f "$s/sshd_config" || die "the throw-away sshd configuration does not check"
  ip netns exec "$ns_b" /usr/sbin/sshd -D -e -f "$s/sshd_config" 2>"$s/sshd.err" &
  sshd_pid=$!
  for i in $(seq 1 200); do
    ip netns exec "$ns_b" ss -Hltn "sport = :2222" | grep . >/dev/null && break
    ((i < 200)) || die "sshd did not start listening"
    sleep 0.05
  done
  ssh_opts=(-F /dev/null -i "$s/client_key" -o IdentitiesOnly=yes -o BatchMode=yes -o Compression=no
            -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR -o ConnectTimeout=60
            -c "$ssh_cipher")
fi

scp_run() {  # loss, delay
  local loss="$1" delay="$2" t0 t1 rc=0 d0
  d0="$(dropped)"
  t0="$(now)"
  ip netns exec "$ns_a" timeout "$scp_limit" scp -q "${ssh_opts[@]}" -P 2222 "$src" "root@$recv_ip:$dst/" || rc=$?
  t1="$(now)"
  local wall dropped_now
  wall="$(secs_between "$t0" "$t1")"
  dropped_now=$(( $(dropped) - d0 ))
  if ((rc == 0)); then
    cmp -s "$src" "$dst/payload.bin" || die "scp at $loss % / $delay ms: the copy differs from the source"
    record "$loss" "$delay" scp "$(mbps "$bytes" "$wall")" "${wall}s, $dropped_now dropped"
  else
    local got
    got="$(stat -c %s "$dst/payload.bin" 2>/dev/null || echo 0)"
    local why="cut at ${scp_limit}s"
    ((rc == 124)) || why="failed ($rc)"
    record "$loss" "$delay" scp "$(mbps "$got" "$wall")" \
      "$why, $(awk -v g="$got" 'BEGIN { printf "%.1f", g / 1e6 }') MB in ${wall}s, $dropped_now dropped"
  fi
  rm -f -- "$dst/payload.bin"
}

# ---------------------------------------------------------------------------------------------
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$rounds"); do
  for delay in "${delays[@]}"; do
    for loss in "${losses[@]}"; do
      say "impair: round $round of $rounds, $loss % loss, $delay ms"
      set_impairment "$loss" "$delay"
      for row in default fec https; do wanted "$row" && quarn_run "$loss" "$delay" "$row"; done
      if wanted scp && ((have_scp)); then scp_run "$loss" "$delay"; fi
    done
  done
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

declare -A row_title=([default]="quarn (default route)" [fec]="quarn, QUARN_FEC=1" [https]="quarn --transport https"
                      [scp]="scp ($ssh_cipher)")
printf '\nquarn impaired-link benchmark, %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
printf 'host: %s, nproc %s, load %s before / %s after; %s\n' "$(uname -r)" "$(nproc)" "$load_before" "$load_after" \
  "$( ((have_scp)) && ssh -V 2>&1 | cut -d, -f1 || echo "no scp")"
printf 'file: %s MiB random bytes, /dev/shm to /dev/shm; veth between two namespaces, loss on both directions,\n' "$mib"
printf 'delay at the receiver; %s round(s), medians; time limits %s s (quarn), %s s (scp); TCP %s (host default %s)\n' \
  "$rounds" "$limit" "$scp_limit" "$tcp_cc" "$host_cc"
[[ -n "${IMPAIR_QUARN_ENV:-}" ]] && printf 'quarn with %s\n' "$IMPAIR_QUARN_ENV"
[[ -n "$scp_note" ]] && printf '%s\n' "$scp_note"
printf '%5s %6s  %-28s %9s %8s   %s\n' "loss" "delay" "row" "MB/s" "vs scp" "notes (last round)"
for key in "${keys[@]}"; do
  IFS='|' read -r loss delay row <<<"$key"
  m="$(median "${fig[$key]}")"
  ratio="-"
  if [[ "$row" != scp && -n "${fig[$loss|$delay|scp]+x}" ]]; then
    ratio="$(awk -v a="$m" -v b="$(median "${fig[$loss|$delay|scp]}")" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }')"
  fi
  each=""
  ((rounds > 1)) && each="rounds $(tr -s ' ' <<<"${fig[$key]}" | sed 's/ $//; s/ /, /g') MB/s; "
  printf '%4s%% %4sms  %-28s %9s %8s   %s\n' "$loss" "$delay" "${row_title[$row]}" "$m" "$ratio" "$each${note[$key]}"
done
