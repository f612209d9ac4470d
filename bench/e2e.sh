#!/usr/bin/env bash
# End-to-end loopback throughput of one large file, tmpfs to tmpfs, with one table:
#   quarn send/recv over QUIC (hub started here), scp and rsync over a throw-away sshd, iperf3 TCP
#   as the line ceiling, and single-core BLAKE3 and AES-128-GCM rates as the CPU ceilings.
# MB/s are 10^6 bytes per second of wall time of the whole command (setup included); CPU s/GiB is
# user+sys of every process of the row (both ends; the hub or sshd included) per 2^30 bytes.
#
# Everything runs inside a network namespace made here (its lo, and a veth pair with both ends
# inside it for the peers' 127.0.0.2), so every packet stays on 127.0.0.0/8 of that namespace.
# Needs root (the namespace, apt-get for missing baselines).
#
# Environment:
#   E2E_MIB         file size in MiB (default 4096; halved with a note while it does not fit in memory)
#   QUARN_BUILD     build tree holding bin/ (default: build/release next to this script)
#   E2E_TIMEOUT     seconds each transfer may take (default 900)
#   E2E_ROWS        the rows to run, comma-separated, of quarn,scp,rsync,iperf3,cpu (default: all)
#   E2E_LOGS        a folder to copy the programs' outputs and time figures into at the end
#   QUARN_CC, QUARN_STREAMS, QUARN_NO_GSO, QUARN_MTU_CEIL, QUARN_WORKER_THREADS, QUARN_UDP_SNDBUF,
#   QUARN_INFLIGHT_BUDGET_MB, QUARN_BLOCKING_THREADS, QUARN_MC_CHUNK, QUARN_QUIC_DIRECT_UPGRADE
#                   passed through to both quarn processes when set (printed in the header); every
#                   other QUARN_ variable is left out, FEC is forced off.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="${QUARN_BUILD:-$root/build/release}"
bin="$build/bin"
mib="${E2E_MIB:-4096}"
limit="${E2E_TIMEOUT:-900}"
ssh_cipher="aes128-gcm@openssh.com"

say() { printf '%s\n' "$*" >&2; }
die() { say "e2e: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "needs root (network namespace, apt-get)"
[[ "$mib" =~ ^[0-9]+$ ]] && ((mib > 0)) || die "E2E_MIB must be a positive whole number"
[[ "$limit" =~ ^[0-9]+$ ]] && ((limit > 0)) || die "E2E_TIMEOUT must be a positive whole number"
for b in quarn quarn_signal blake3_bench; do
  [[ -x "$bin/$b" ]] || die "$bin/$b missing: build the release tree first (cmake --build --preset release)"
done

# ---------------------------------------------------------------------------------------------
# State the cleanup undoes.
ns=""
work=""
shm=""
made_run_sshd=0
made_policy=0

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  # Only background jobs of this shell not yet waited for: no pid that may have been reused.
  local p
  local -a left_jobs
  mapfile -t left_jobs < <(jobs -p)
  for p in "${left_jobs[@]+"${left_jobs[@]}"}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${left_jobs[@]+"${left_jobs[@]}"}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$p" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [[ -n "$ns" ]]; then
    # Whatever still runs inside the namespace is ours.
    local left
    left="$(ip netns pids "$ns" 2>/dev/null || true)"
    [[ -n "$left" ]] && kill -KILL $left 2>/dev/null || true
    ip netns delete "$ns" 2>/dev/null || true
  fi
  [[ -n "$shm" && -d "$shm" ]] && rm -rf -- "$shm"
  if [[ -n "$work" && -d "$work" ]]; then
    if [[ -n "${E2E_LOGS:-}" ]]; then
      mkdir -p "$E2E_LOGS" && cp -r "$work/." "$E2E_LOGS/" 2>/dev/null || say "e2e: could not copy the logs to $E2E_LOGS"
      rm -f "$E2E_LOGS"/ssh/*key* 2>/dev/null || true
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
# Baselines: install only what is missing, and say so. Package scripts may not start any service
# (a policy-rc.d refusing every start is put in place for the install when there is none).
declare -A want=()
[[ -x /usr/sbin/sshd ]] || want[openssh-server]=1
command -v ssh >/dev/null && command -v scp >/dev/null && command -v ssh-keygen >/dev/null || want[openssh-client]=1
command -v rsync >/dev/null || want[rsync]=1
command -v iperf3 >/dev/null || want[iperf3]=1
[[ -x /usr/bin/time ]] || want[time]=1
command -v jq >/dev/null || want[jq]=1
command -v openssl >/dev/null || want[openssl]=1
if ((${#want[@]} > 0)); then
  say "e2e: installing missing packages: ${!want[*]}"
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${!want[@]}" >&2; then
    say "e2e: apt-get install failed; refreshing the package lists once and trying again"
    apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${!want[@]}" >&2
  fi
  if ((made_policy)); then rm -f /usr/sbin/policy-rc.d; made_policy=0; fi
fi

# ---------------------------------------------------------------------------------------------
# Size: the source and one copy live in tmpfs at once, with 1 GiB to spare for the programs.
avail_kib="$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)"
shm_kib="$(df -Pk /dev/shm | awk 'NR == 2 {print $4}')"
fit_mib=$(( (avail_kib < shm_kib ? avail_kib : shm_kib) / 1024 ))
asked="$mib"
while (( 2 * mib + 1024 > fit_mib && mib > 64 )); do mib=$((mib / 2)); done
(( 2 * mib + 1024 <= fit_mib )) || die "not enough memory for even a $mib MiB file ($fit_mib MiB free)"
size_note=""
if ((mib != asked)); then
  size_note="note: $asked MiB does not fit ($fit_mib MiB of memory and /dev/shm free, 2 copies + 1 GiB needed); using $mib MiB"
  say "e2e: $size_note"
fi
bytes=$((mib * 1024 * 1024))

work="$(mktemp -d /tmp/quarn-e2e.XXXXXX)"
shm="$(mktemp -d /dev/shm/quarn-e2e.XXXXXX)"
src="$shm/payload.bin"
dst="$shm/dst"
mkdir -p "$dst"

say "e2e: writing $mib MiB of random bytes to $src"
# AES-CTR keystream under a random key: random bytes at memory speed.
head -c "$bytes" < <(openssl enc -aes-128-ctr -nosalt -K "$(openssl rand -hex 16)" -iv "$(openssl rand -hex 16)" \
  -in /dev/zero 2>/dev/null) >"$src"
[[ $(stat -c %s "$src") -eq $bytes ]] || die "could not write the source file"

# ---------------------------------------------------------------------------------------------
# The namespace: loopback only.
ns="quarn-e2e-$$"
ip netns add "$ns"
ip -n "$ns" link set lo up
in_ns() { ip netns exec "$ns" "$@"; }
# ICE gathers no candidate on a loopback interface, so the address the peers pair on, 127.0.0.2,
# sits on one end of a veth pair whose both ends stay inside the namespace (this kernel has no dummy
# device). Packets between local addresses go through lo all the same; IPv6 is off on the pair.
ip -n "$ns" link add qe2e0 type veth peer name qe2e1
for dev in qe2e0 qe2e1; do
  in_ns sysctl -q -w "net.ipv6.conf.$dev.disable_ipv6=1"
  ip -n "$ns" link set "$dev" up
done
ip -n "$ns" addr add 127.0.0.2/32 dev qe2e0
for i in $(seq 1 200); do  # ICE offers only running interfaces; a fresh veth runs a little later
  ip -n "$ns" -o link show dev qe2e0 | grep -q 'state UP' && break
  sleep 0.05
done
ip -n "$ns" -o link show dev qe2e0 | grep -q 'state UP' || die "the namespace's veth pair did not come up"

# A port nothing listens on inside the namespace (bounded tries).
free_port() {
  local p tries
  for tries in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! in_ns ss -Hltnu "sport = :$p" | grep -q .; then echo "$p"; return 0; fi
  done
  die "no free port found"
}

# Waits (bounded) until a TCP port listens on 127.0.0.1 inside the namespace.
wait_listen() {
  local port="$1" what="$2" i
  for i in $(seq 1 200); do
    in_ns ss -Hltn "sport = :$port" | grep -q . && return 0
    sleep 0.05
  done
  die "$what did not start listening on 127.0.0.1:$port"
}

# "elapsed user sys" of a /usr/bin/time -f '%e %U %S' output file (its last line).
tfile() { tail -n 1 "$1"; }
cpu_of() { awk '{ printf "%.3f", $2 + $3 }' <<<"$(tfile "$1")"; }
wall_of() { awk '{ print $1 }' <<<"$(tfile "$1")"; }
TIME=(/usr/bin/time -f '%e %U %S')

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
per_gib() { awk -v c="$1" -v b="$2" 'BEGIN { printf "%.2f", c / (b / 1073741824) }'; }

declare -a rows=()
row() { rows+=("$(printf '%-38s %8s %10s   %s' "$1" "$2" "$3" "$4")"); }

check_copy() {
  local got="$1" what="$2"
  [[ -f "$got" ]] || die "$what: no file arrived at $got"
  cmp -s "$src" "$got" || die "$what: the copy differs from the source"
  rm -f -- "$got"
}

# ---------------------------------------------------------------------------------------------
# Quarn.
quarn_row() {
  local q="$work/quarn"
  mkdir -p "$q/hub" "$q/send" "$q/recv"
  local -a base_env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 QUARN_FEC=off
                     QUARN_STUN_URL=stun:127.0.0.1:9)
  local v passed=""
  for v in QUARN_CC QUARN_STREAMS QUARN_NO_GSO QUARN_MTU_CEIL QUARN_WORKER_THREADS QUARN_UDP_SNDBUF \
           QUARN_INFLIGHT_BUDGET_MB QUARN_BLOCKING_THREADS QUARN_MC_CHUNK QUARN_QUIC_DIRECT_UPGRADE; do
    if [[ -n "${!v+x}" ]]; then base_env+=("$v=${!v}"); passed+=" $v=${!v}"; fi
  done
  [[ -n "${QUARN_FEC+x}" ]] && say "e2e: QUARN_FEC=${QUARN_FEC} in the environment is ignored; FEC stays off"
  peer_env() {  # $1: the peer's folder
    printf '%s\n' "${base_env[@]}" "HOME=$1" "XDG_CONFIG_HOME=$1/.config" "XDG_DATA_HOME=$1/.local/share" \
      "XDG_DOWNLOAD_DIR=$1/Downloads" "QUARN_CONFIG_ROOT=$1/config"
  }
  local -a send_env recv_env
  mapfile -t send_env < <(peer_env "$q/send")
  mapfile -t recv_env < <(peer_env "$q/recv")

  # The hub, on 127.0.0.1 with a port of its own choosing.
  (cd "$q/hub" && exec ip netns exec "$ns" env -i "${base_env[@]}" HOME="$q/hub" \
     "${TIME[@]}" -o "$q/hub.time" "$bin/quarn_signal" -addr 127.0.0.1:0 >"$q/hub.out" 2>"$q/hub.err") &
  local hub_pid=$!
  local url="" i
  for i in $(seq 1 300); do
    url="$(sed -n 's/.*(WebSocket endpoint \(ws:\/\/127\.0\.0\.1:[0-9]*\/ws\)).*/\1/p' "$q/hub.err" | head -n 1)"
    [[ -n "$url" ]] && grep -q "quarn-signal: limits" "$q/hub.err" && break
    kill -0 "$hub_pid" 2>/dev/null || { cat "$q/hub.err" >&2; die "quarn_signal exited"; }
    sleep 0.1
  done
  [[ -n "$url" ]] || { cat "$q/hub.err" >&2; die "quarn_signal did not print its WebSocket endpoint"; }

  local code
  code="$(in_ns env -i "${send_env[@]}" "$bin/quarn" code)"
  [[ -n "$code" ]] || die "quarn code printed nothing"

  local t0 t1
  t0="$(now)"
  in_ns env -i "${recv_env[@]}" timeout "$limit" "${TIME[@]}" -o "$q/recv.time" "$bin/quarn" --json --yes recv \
    --signal "$url" --transport quic --out "$dst" --code "$code" >"$q/recv.out" 2>"$q/recv.err" &
  local recv_pid=$!
  in_ns env -i "${send_env[@]}" timeout "$limit" "${TIME[@]}" -o "$q/send.time" "$bin/quarn" --json --yes send \
    --signal "$url" --transport quic --code "$code" "$src" >"$q/send.out" 2>"$q/send.err" &
  local send_pid=$!
  # Whichever ends first: when it failed, the other is stopped rather than left to its time limit.
  local rc_recv=0 rc_send=0 rc_first=0 first=""
  wait -n -p first "$recv_pid" "$send_pid" || rc_first=$?
  if [[ "$first" == "$recv_pid" ]]; then
    rc_recv=$rc_first
    ((rc_recv == 0)) || kill -TERM "$send_pid" 2>/dev/null || true
    wait "$send_pid" || rc_send=$?
  else
    rc_send=$rc_first
    ((rc_send == 0)) || kill -TERM "$recv_pid" 2>/dev/null || true
    wait "$recv_pid" || rc_recv=$?
  fi
  t1="$(now)"
  if ((rc_recv != 0 || rc_send != 0)); then
    say "--- send stderr"; tail -n 30 "$q/send.err" >&2
    say "--- recv stderr"; tail -n 30 "$q/recv.err" >&2
    die "quarn transfer failed (send $rc_send, recv $rc_recv)"
  fi
  # TERM to the hub itself (the child of time), so that time writes its figures.
  local hub_child
  hub_child="$(ps -o pid= --ppid "$hub_pid" | tr -d ' ' | head -n 1)"
  [[ -n "$hub_child" ]] && kill -TERM "$hub_child" 2>/dev/null || true
  for i in $(seq 1 100); do kill -0 "$hub_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" 2>/dev/null || true
  [[ -s "$q/hub.time" ]] || die "no CPU figures for the hub"

  # The route both sides report: direct QUIC only, over either family.
  local side route="" r
  for side in send recv; do
    local ev
    ev="$(grep '^{' "$q/$side.out" | jq -c 'select(.event == "connected")' | head -n 1)"
    [[ -n "$ev" ]] || die "quarn $side printed no connected event"
    r="$(jq -r 'if .transport == "quic" and .relayed == false then
                  (if .ipv6 then "quic-direct-v6" else "quic-direct" end) else "other" end' <<<"$ev")"
    [[ "$r" == quic-direct || "$r" == quic-direct-v6 ]] || die "quarn $side connected over $ev: not direct QUIC, not reported"
    [[ -z "$route" || "$route" == "$r" ]] || die "the two sides report different routes ($route, $r)"
    route="$r"
  done

  check_copy "$dst/$(basename "$src")" quarn
  local wall cpu
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
  cpu="$(awk -v s="$(cpu_of "$q/send.time")" -v r="$(cpu_of "$q/recv.time")" -v h="$(cpu_of "$q/hub.time")" \
            'BEGIN { printf "%.3f", s + r + h }')"
  row "quarn send/recv (QUIC)" "$(mbps "$bytes" "$wall")" "$(per_gib "$cpu" "$bytes")" \
      "route $route, ${wall}s; cpu send $(cpu_of "$q/send.time") recv $(cpu_of "$q/recv.time") hub $(cpu_of "$q/hub.time")${passed:+;$passed}"
}

# ---------------------------------------------------------------------------------------------
# scp and rsync over a throw-away sshd on 127.0.0.1 (own host key, authorized key and config).
ssh_setup() {
  local s="$work/ssh"
  mkdir -p "$s"
  chmod 700 "$s"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key" -C quarn-e2e-host
  ssh-keygen -q -t ed25519 -N '' -f "$s/client_key" -C quarn-e2e-client
  cp "$s/client_key.pub" "$s/authorized_keys"
  chmod 600 "$s/authorized_keys"
  ssh_port="$(free_port)"
  cat >"$s/sshd_config" <<EOF
Port $ssh_port
ListenAddress 127.0.0.1
HostKey $s/host_key
PidFile $s/sshd.pid
AuthorizedKeysFile $s/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
Compression no
Ciphers $ssh_cipher
Subsystem sftp internal-sftp
LogLevel ERROR
EOF
  # sshd insists on its privilege-separation folder; an empty one made here goes at the end.
  if [[ ! -d /run/sshd ]]; then mkdir -p /run/sshd; chmod 755 /run/sshd; made_run_sshd=1; fi
  /usr/sbin/sshd -t -f "$s/sshd_config" || die "the throw-away sshd configuration does not check"
  ssh_opts=(-F /dev/null -i "$s/client_key" -o IdentitiesOnly=yes -o BatchMode=yes -o Compression=no
            -o UserKnownHostsFile="$s/known_hosts" -o StrictHostKeyChecking=accept-new -o LogLevel=ERROR
            -c "$ssh_cipher")
}

# Starts sshd under time for one row; sshd_stop ends it and leaves its children's CPU in the file.
sshd_start() {
  local tf="$1"
  rm -f "$work/ssh/sshd.pid"
  in_ns "${TIME[@]}" -o "$tf" /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/ssh/sshd.err" &
  sshd_pid=$!
  wait_listen "$ssh_port" sshd
}
sshd_stop() {
  local i
  [[ -f "$work/ssh/sshd.pid" ]] && kill -TERM "$(cat "$work/ssh/sshd.pid")" 2>/dev/null || true
  for i in $(seq 1 100); do kill -0 "$sshd_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
}

ssh_row() {  # $1: scp or rsync
  local tool="$1" tf_srv="$work/ssh/$1.sshd.time" tf_cli="$work/ssh/$1.client.time"
  sshd_start "$tf_srv"
  local t0 t1 rc=0
  t0="$(now)"
  if [[ "$tool" == scp ]]; then
    in_ns timeout "$limit" "${TIME[@]}" -o "$tf_cli" scp -q "${ssh_opts[@]}" -P "$ssh_port" "$src" "root@127.0.0.1:$dst/" \
      || rc=$?
  else
    local e
    e="ssh $(printf '%q ' "${ssh_opts[@]}") -p $ssh_port"
    in_ns timeout "$limit" "${TIME[@]}" -o "$tf_cli" rsync -e "$e" "$src" "root@127.0.0.1:$dst/" || rc=$?
  fi
  t1="$(now)"
  sshd_stop
  ((rc == 0)) || { cat "$work/ssh/sshd.err" >&2; die "$tool failed ($rc)"; }
  check_copy "$dst/$(basename "$src")" "$tool"
  local wall cpu
  wall="$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
  cpu="$(awk -v c="$(cpu_of "$tf_cli")" -v s="$(cpu_of "$tf_srv")" 'BEGIN { printf "%.3f", c + s }')"
  local label="scp"
  [[ "$tool" == rsync ]] && label="rsync -e ssh"
  row "$label ($ssh_cipher)" "$(mbps "$bytes" "$wall")" "$(per_gib "$cpu" "$bytes")" \
      "${wall}s; cpu client $(cpu_of "$tf_cli") server $(cpu_of "$tf_srv")"
}

# ---------------------------------------------------------------------------------------------
# iperf3 TCP, one stream, 127.0.0.1: the line ceiling.
iperf_row() {
  local d="$work/iperf" port
  mkdir -p "$d"
  port="$(free_port)"
  in_ns "${TIME[@]}" -o "$d/server.time" iperf3 -s -1 -B 127.0.0.1 -p "$port" >"$d/server.out" 2>&1 &
  local srv=$!
  wait_listen "$port" "iperf3 -s"
  in_ns timeout 60 "${TIME[@]}" -o "$d/client.time" iperf3 -J -c 127.0.0.1 -p "$port" -t 5 >"$d/client.json" \
    || die "iperf3 client failed"
  wait "$srv" 2>/dev/null || true
  local got bps cpu
  got="$(jq -r '.end.sum_received.bytes' "$d/client.json")"
  bps="$(jq -r '.end.sum_received.bits_per_second / 8' "$d/client.json")"
  cpu="$(awk -v c="$(cpu_of "$d/client.time")" -v s="$(cpu_of "$d/server.time")" 'BEGIN { printf "%.3f", c + s }')"
  row "iperf3 TCP 1 stream" "$(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')" "$(per_gib "$cpu" "$got")" \
      "5 s, $(awk -v g="$got" 'BEGIN { printf "%.1f", g / 1073741824 }') GiB; cpu client $(cpu_of "$d/client.time") server $(cpu_of "$d/server.time")"
}

# ---------------------------------------------------------------------------------------------
# CPU ceilings, one core each: the release tree's BLAKE3 benchmark and OpenSSL's AES-128-GCM.
cpu_rows() {
  local j bps
  j="$("$bin/blake3_bench" --benchmark_format=json --benchmark_min_time=2 2>/dev/null)"
  bps="$(jq -r '.benchmarks[0].bytes_per_second' <<<"$j")"
  row "BLAKE3 1 core (blake3_bench)" "$(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')" \
      "$(awk -v b="$bps" 'BEGIN { printf "%.2f", 1073741824 / b }')" "4 MiB inputs, single thread"
  bps="$(openssl speed -mr -seconds 3 -bytes 16384 -evp aes-128-gcm 2>/dev/null | awk -F: '/^\+F:/ { print $4 }' | tail -n 1)"
  [[ -n "$bps" ]] || die "openssl speed printed no figure"
  row "AES-128-GCM 1 core (openssl)" "$(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')" \
      "$(awk -v b="$bps" 'BEGIN { printf "%.2f", 1073741824 / b }')" "openssl speed -evp aes-128-gcm, 16 KiB blocks"
}

# ---------------------------------------------------------------------------------------------
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
wanted() { [[ ",${E2E_ROWS:-quarn,scp,rsync,iperf3,cpu}," == *",$1,"* ]]; }
if wanted scp || wanted rsync; then ssh_setup; fi
if wanted quarn; then say "e2e: quarn"; quarn_row; fi
if wanted scp; then say "e2e: scp"; ssh_row scp; fi
if wanted rsync; then say "e2e: rsync"; ssh_row rsync; fi
if wanted iperf3; then say "e2e: iperf3"; iperf_row; fi
if wanted cpu; then say "e2e: CPU ceilings"; cpu_rows; fi
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

printf '\nquarn e2e loopback benchmark, %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
printf 'host: %s, nproc %s, load %s before / %s after; %s\n' "$(uname -r)" "$(nproc)" "$load_before" "$load_after" \
  "$(ssh -V 2>&1 | cut -d, -f1), $(rsync --version | head -n 1 | awk '{print $1, $3}'), $(iperf3 --version | head -n 1 | awk '{print $1, $2}'), $(openssl version | awk '{print $1, $2}')"
printf 'file: %s MiB random bytes, /dev/shm to /dev/shm; a network namespace of its own (lo, hub and sshd on 127.0.0.1, peers on 127.0.0.2)\n' "$mib"
[[ -n "$size_note" ]] && printf '%s\n' "$size_note"
printf '%-38s %8s %10s   %s\n' "row" "MB/s" "CPU s/GiB" "notes"
printf '%s\n' "${rows[@]}"
