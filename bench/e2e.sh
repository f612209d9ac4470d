#!/usr/bin/env bash
# End-to-end throughput of one large file, tmpfs to tmpfs, with one table:
#   quarn send/recv on its QUIC route and forced to HTTPS (hub started here), scp and rsync over a
#   throw-away sshd, iperf3 TCP as the line ceiling, 500 small files through quarn against
#   `tar | ssh` of the same folder, and single-core BLAKE3 and AES-128-GCM rates as the CPU ceilings;
#   on loopback and on a veth pair between two namespaces at MTU 1500 and at MTU 9000;
#   hosted storage (rows `cloud`): `quarn cloud up` and `down` over each HTTP lane and QUIC through
#   nghttpx, `down --zip` of a folder, beside curl on the same routes, curl signed straight to
#   s3rver and `zip -0`, with the hub on s3rver and then on a tmpfs folder;
#   the daemon (rows `daemon`, in the same world as `cloud` on s3rver, each beside the command line
#   doing the same through the same front): quarnd hosting to a second quarnd and to `quarn recv`
#   beside `quarn send`/`quarn recv`, cloud up, down and a zip through its API beside `quarn cloud`,
#   an s3 bucket up and down bonded on 127.0.0.1 and 127.0.0.2 beside `quarn s3 up`/`down`, and
#   its page in headless Chromium: ready time, then JS heap and DOM nodes over a mixed session;
#   the desktop program (rows `gui`, only when listed; the release benches of the GUI run inside the
#   loopback link's namespace, one after the other): frames of the cloud page's 10,000 entries and
#   the storage browser's 10,000 objects headless and under Xvfb/llvmpipe beside the empty frame,
#   start to the first swap, the idle window signed out and signed in, its resident size with 10,000
#   entries and with 1,000 transfer rows, the window hosting a file, and the desktop's transfer
#   driver hosting for and joining `quarn send`/`quarn recv` and the daemon's page on that
#   namespace's route beside the command line alone; beside them the daemon's page in headless
#   Chromium (ready time, idle CPU, its renderer holding the same listing).
# MB/s are 10^6 bytes per second of wall time of the whole command (setup included); CPU s/GiB is
# user+sys of every process of the row (both ends; the hub or sshd included) per 2^30 bytes. Each
# figure is the median over the rounds; the rows of one round run one after the other, so a busy
# moment of the machine falls on all of them. The last column is the rate over scp's on the same
# link (the small-file rows: over `tar | ssh`'s).
#
# Everything runs inside network namespaces made here: for loopback one namespace (its lo, and a
# veth pair with both ends inside it for the peers' 127.0.0.2), for the veth links two namespaces
# joined by one veth pair on 10.77.0.0/24. No packet leaves them.
# Needs root (the namespaces, apt-get for missing baselines).
#
# Usage: e2e.sh [--rounds N]   (N rounds, default 1)
# Environment:
#   E2E_MIB         file size in MiB (default 4096; halved with a note while it does not fit in memory)
#   QUARN_BUILD     build tree holding bin/ (default: build/release next to this script)
#   E2E_COMPARE     a second build tree: its quarn rows run too, next to this build's, in every round
#   E2E_TIMEOUT     seconds each transfer may take (default 900)
#   E2E_ROWS        the rows to run, comma-separated, of quarn,https,scp,rsync,iperf3,small,cloud,daemon,cpu
#                   (default: all), and impair: bench/impair.sh's table of an impaired link (loss and
#                   delay; E2E_MIB sizes its file, default 500), run first and only when listed; and gui
#                   (only when listed; needs the lo link and the release GUI benches; E2E_MIB sizes the
#                   transfers' file, 2048 for the figures; E2E_GUI_IDLE_SECONDS the idle spans, default 60)
#   E2E_LINKS       the links, comma-separated, of lo,veth1500,veth9000,narrow (default: the first three;
#                   narrow: ends on MTU 9000 links with two routers between them on a link of MTU 1500)
#   E2E_PAGE_MINUTES the daemon page's mixed session in minutes (default 10; a fraction is taken; 0: no
#                   page row); E2E_PAGE_HOSTS=off: the session hosts no sessions (views alone)
#   E2E_LOGS        a folder to copy the programs' outputs and time figures into at the end
#   QUARN_CC, QUARN_STREAMS, QUARN_NO_GSO, QUARN_MTU_CEIL, QUARN_WORKER_THREADS, QUARN_UDP_SNDBUF,
#   QUARN_INFLIGHT_BUDGET_MB, QUARN_BLOCKING_THREADS, QUARN_MC_CHUNK, QUARN_QUIC_DIRECT_UPGRADE
#                   passed through to both quarn processes when set (printed in the header); every
#                   other QUARN_ variable is left out, FEC is forced off.
set -Eeuo pipefail
# A command that fails says so before the script ends, whatever the cleanup prints after it.
trap 'echo "e2e: line $LINENO: \`$BASH_COMMAND\` failed with status $?" >&2' ERR

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=bench/sshd_config.sh
. "$here/sshd_config.sh"
root="$(cd "$here/.." && pwd)"
build="${QUARN_BUILD:-$root/build/release}"
bin="$build/bin"
compare_bin="${E2E_COMPARE:+$E2E_COMPARE/bin}"
mib="${E2E_MIB:-4096}"
limit="${E2E_TIMEOUT:-900}"
ssh_cipher="aes128-gcm@openssh.com"
rounds=1

say() { printf '%s\n' "$*" >&2; }
die() { say "e2e: $*"; exit 1; }

# The WebSocket endpoint a hub started in the background prints (ws://HOST:PORT/ws), once its
# limits line shows it is ready: hub_endpoint ERR_FILE PID. Ends the script if the hub ends first.
hub_endpoint() {
  local err="$1" pid="$2" url="" _
  for _ in $(seq 1 300); do
    url="$(sed -n 's/.*(WebSocket endpoint \(ws:\/\/[0-9.]*:[0-9]*\/ws\)).*/\1/p' "$err" | sed -n 1p)"
    [[ -n "$url" ]] && grep -q "quarn-signal: limits" "$err" && break
    kill -0 "$pid" 2>/dev/null || { cat "$err" >&2; die "quarn_signal exited"; }
    sleep 0.1
  done
  [[ -n "$url" ]] || { cat "$err" >&2; die "quarn_signal did not print its WebSocket endpoint"; }
  printf '%s\n' "$url"
}

while (($# > 0)); do
  case "$1" in
    --rounds) (($# >= 2)) || die "--rounds needs a number"; rounds="$2"; shift 2 ;;
    --rounds=*) rounds="${1#--rounds=}"; shift ;;
    *) die "unknown argument $1 (usage: e2e.sh [--rounds N])" ;;
  esac
done

[[ $(id -u) -eq 0 ]] || die "needs root (network namespaces, apt-get)"
if [[ ",${E2E_ROWS:-}," == *",impair,"* ]]; then
  QUARN_BUILD="$build" "$here/impair.sh" --mib "${E2E_MIB:-500}" --rounds "$rounds"
  rest="$(tr ',' '\n' <<<"$E2E_ROWS" | grep -vx impair | paste -sd, -)"
  [[ -n "$rest" ]] || exit 0
  E2E_ROWS="$rest"
fi
[[ "$mib" =~ ^[0-9]+$ ]] && ((mib > 0)) || die "E2E_MIB must be a positive whole number"
[[ "$limit" =~ ^[0-9]+$ ]] && ((limit > 0)) || die "E2E_TIMEOUT must be a positive whole number"
[[ "$rounds" =~ ^[0-9]+$ ]] && ((rounds > 0)) || die "--rounds must be a positive whole number"
need_bins=(quarn quarn_signal)
[[ ",${E2E_ROWS:-daemon}," == *",daemon,"* ]] && need_bins+=(quarnd)
[[ ",${E2E_ROWS:-cpu}," == *",cpu,"* ]] && need_bins+=(blake3_bench)
gui_benches=(gui_frames_bench gui_cloud_page_bench gui_storage_browser_bench gui_window_bench gui_status_bar_bench
             gui_transfer_bench gui_join_bench webd_page_bench)
[[ ",${E2E_ROWS:-}," == *",gui,"* ]] && need_bins+=(quarnd quarn_gui quarn_gui_scene "${gui_benches[@]}")
for b in "${need_bins[@]}"; do
  [[ -x "$bin/$b" ]] || die "$bin/$b missing: build the release tree first (cmake --build --preset release)"
done
if [[ -n "$compare_bin" ]]; then
  for b in quarn quarn_signal; do [[ -x "$compare_bin/$b" ]] || die "$compare_bin/$b missing (E2E_COMPARE)"; done
fi

# ---------------------------------------------------------------------------------------------
# State the cleanup undoes.
namespaces=()
work=""
shm=""
made_run_sshd=0
made_policy=0
cloud_pg=""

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
  # PostgreSQL runs detached from this shell; its folder is its own.
  if [[ -n "$cloud_pg" && -d "$cloud_pg" ]]; then
    [[ -f "$cloud_pg/data/postmaster.pid" ]] &&
      runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$cloud_pg/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf -- "$cloud_pg"
  fi
  local n left
  for n in "${namespaces[@]+"${namespaces[@]}"}"; do
    # Whatever still runs inside a namespace of ours is ours.
    left="$(ip netns pids "$n" 2>/dev/null || true)"
    [[ -n "$left" ]] && kill -KILL $left 2>/dev/null || true
    ip netns delete "$n" 2>/dev/null || true
  done
  [[ -n "$shm" && -d "$shm" ]] && rm -rf -- "$shm"
  if [[ -n "$work" && -d "$work" ]]; then
    if [[ -n "${E2E_LOGS:-}" ]]; then
      mkdir -p "$E2E_LOGS" && cp -r "$work/." "$E2E_LOGS/" 2>/dev/null || say "e2e: could not copy the logs to $E2E_LOGS"
      rm -f "$E2E_LOGS"/ssh/*key* "$E2E_LOGS"/cloud/*.key "$E2E_LOGS"/cloud/idp.txt 2>/dev/null || true
      rm -rf "$E2E_LOGS"/cloud/keyring/home "$E2E_LOGS"/cloud/home 2>/dev/null || true
      rm -rf "$E2E_LOGS"/daemon/b/home "$E2E_LOGS"/daemon/cli_pair.sh 2>/dev/null || true
      sed -i 's/token=[0-9a-f]*/token=(removed)/g' "$E2E_LOGS"/daemon/*/quarnd.log 2>/dev/null || true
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
wanted() { [[ ",${E2E_ROWS:-quarn,https,scp,rsync,iperf3,small,cloud,daemon,cpu}," == *",$1,"* ]]; }
declare -A want=()
if wanted scp || wanted rsync || wanted small; then
  [[ -x /usr/sbin/sshd ]] || want[openssh-server]=1
  command -v ssh >/dev/null && command -v scp >/dev/null && command -v ssh-keygen >/dev/null || want[openssh-client]=1
fi
wanted rsync && ! command -v rsync >/dev/null && want[rsync]=1
wanted iperf3 && ! command -v iperf3 >/dev/null && want[iperf3]=1
{ wanted cloud || wanted daemon; } && ! command -v zip >/dev/null && want[zip]=1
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
# The cloud rows add the folder cut from their file and a store holding the file, the folder, the
# portal's package, the object put straight to s3rver and s3rver's parts while it assembles them:
# five more copies. They take a smaller file of their own (one copy more) rather than shrink the
# other rows' file.
cloud_mib="$mib"
# The daemon rows keep one more: the bucket's object.
cloud_copies=5
[[ ",${E2E_ROWS:-daemon}," == *",daemon,"* ]] && cloud_copies=6
cloud_need() { if (($1 == mib)); then echo $(((cloud_copies + 2) * mib + 1024)); else echo $((2 * mib + (cloud_copies + 1) * $1 + 1024)); fi; }
if [[ ",${E2E_ROWS:-cloud}," == *",cloud,"* || ",${E2E_ROWS:-daemon}," == *",daemon,"* ]]; then
  while (( $(cloud_need "$cloud_mib") > fit_mib && cloud_mib > 64 )); do cloud_mib=$((cloud_mib / 2)); done
  (( $(cloud_need "$cloud_mib") <= fit_mib )) || die "not enough memory for the cloud rows ($fit_mib MiB free)"
  if ((cloud_mib != mib)); then
    size_note+="${size_note:+; }note: the cloud rows use $cloud_mib MiB ($fit_mib MiB free; their store holds 5 copies more)"
    say "e2e: the cloud rows use a file of $cloud_mib MiB"
  fi
fi
cloud_bytes=$((cloud_mib * 1024 * 1024))

work="$(mktemp -d /tmp/quarn-e2e.XXXXXX)"
shm="$(mktemp -d /dev/shm/quarn-e2e.XXXXXX)"
src="$shm/payload.bin"
dst="$shm/dst"
mkdir -p "$dst"

say "e2e: writing $mib MiB of random bytes to $src"
# AES-CTR keystream under a random key: random bytes at memory speed (N zero bytes encrypt to N
# bytes, so the cipher reads its input to the end).
head -c "$bytes" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$(openssl rand -hex 16)" -iv "$(openssl rand -hex 16)" \
  2>/dev/null >"$src"
[[ $(stat -c %s "$src") -eq $bytes ]] || die "could not write the source file"

# 500 small files of 32 KiB (16 MB) cut from the same random bytes.
small="$shm/small"
small_count=500
small_bytes=$((small_count * 32768))
if ((bytes >= small_bytes)); then
  mkdir -p "$small"
  head -c "$small_bytes" "$src" | split -b 32768 -a 3 -d - "$small/f"
fi

# ---------------------------------------------------------------------------------------------
# The links. Each sets: send_ns (sender, hub, scp and iperf3 clients), recv_ns (receiver, sshd,
# iperf3 server), hub_addr (the hub's listening address, in send_ns) and srv_addr (sshd's and
# iperf3's, in recv_ns).
ns_add() { ip netns add "$1"; namespaces+=("$1"); ip -n "$1" link set lo up; }
wait_up() {  # $1 namespace, $2 device: ICE offers only running interfaces; a fresh veth runs a little later
  local i
  for i in $(seq 1 200); do
    ip -n "$1" -o link show dev "$2" | grep 'state UP' >/dev/null && return 0
    sleep 0.05
  done
  die "the veth device $2 did not come up"
}

link_lo() {
  local n="quarn-e2e-$$-lo"
  ns_add "$n"
  # ICE gathers no candidate on a loopback interface, so the address the peers pair on, 127.0.0.2,
  # sits on one end of a veth pair whose both ends stay inside the namespace (this kernel has no
  # dummy device). Packets between local addresses go through lo all the same; IPv6 is off on the pair.
  ip -n "$n" link add qe2e0 type veth peer name qe2e1
  local dev
  for dev in qe2e0 qe2e1; do
    ip netns exec "$n" sysctl -q -w "net.ipv6.conf.$dev.disable_ipv6=1"
    ip -n "$n" link set "$dev" up
  done
  ip -n "$n" addr add 127.0.0.2/32 dev qe2e0
  wait_up "$n" qe2e0
  send_ns="$n"; recv_ns="$n"; hub_addr=127.0.0.1; srv_addr=127.0.0.1
}

link_veth() {  # $1: MTU
  local a="quarn-e2e-$$-a$1" b="quarn-e2e-$$-b$1"
  ns_add "$a"
  ns_add "$b"
  ip -n "$a" link add qv0 mtu "$1" type veth peer name qv1 netns "$b" mtu "$1"
  ip netns exec "$a" sysctl -q -w net.ipv6.conf.qv0.disable_ipv6=1
  ip netns exec "$b" sysctl -q -w net.ipv6.conf.qv1.disable_ipv6=1
  ip -n "$a" addr add 10.77.0.1/24 dev qv0
  ip -n "$b" addr add 10.77.0.2/24 dev qv1
  ip -n "$a" link set qv0 up
  ip -n "$b" link set qv1 up
  wait_up "$a" qv0
  wait_up "$b" qv1
  send_ns="$a"; recv_ns="$b"; hub_addr=10.77.0.1; srv_addr=10.77.0.2
}

# One veth pair between two namespaces: ns_a dev_a addr_a ns_b dev_b addr_b mtu (addresses /24, IPv6 off).
veth_pair() {
  ip -n "$1" link add "$2" mtu "$7" type veth peer name "$5" netns "$4" mtu "$7"
  ip netns exec "$1" sysctl -q -w "net.ipv6.conf.$2.disable_ipv6=1"
  ip netns exec "$4" sysctl -q -w "net.ipv6.conf.$5.disable_ipv6=1"
  ip -n "$1" addr add "$3/24" dev "$2"
  ip -n "$4" addr add "$6/24" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
  wait_up "$1" "$2"
  wait_up "$4" "$5"
}

# Ends on links of MTU 9000, the two routers between them on a link of MTU 1500:
# sender -9000- router -1500- router -9000- receiver.
link_narrow() {
  local a="quarn-e2e-$$-na" r1="quarn-e2e-$$-nr1" r2="quarn-e2e-$$-nr2" b="quarn-e2e-$$-nb" n
  for n in "$a" "$r1" "$r2" "$b"; do ns_add "$n"; done
  veth_pair "$a" qn0 10.78.1.1 "$r1" qn1 10.78.1.2 9000
  veth_pair "$r1" qn2 10.78.2.1 "$r2" qn3 10.78.2.2 1500
  veth_pair "$r2" qn4 10.78.3.1 "$b" qn5 10.78.3.2 9000
  ip -n "$a" route add default via 10.78.1.2
  ip -n "$b" route add default via 10.78.3.1
  ip -n "$r1" route add 10.78.3.0/24 via 10.78.2.2
  ip -n "$r2" route add 10.78.1.0/24 via 10.78.2.1
  for n in "$r1" "$r2"; do ip netns exec "$n" sysctl -q -w net.ipv4.ip_forward=1; done
  send_ns="$a"; recv_ns="$b"; hub_addr=10.78.1.1; srv_addr=10.78.3.2
}

declare -A link_setup=([lo]="link_lo" [veth1500]="link_veth 1500" [veth9000]="link_veth 9000"
                       [narrow]="link_narrow")
declare -A link_title=([lo]="loopback" [veth1500]="veth MTU 1500" [veth9000]="veth MTU 9000"
                       [narrow]="9000-1500-9000"
                       [cloud-s3rver]="hub on s3rver" [cloud-folder]="hub on folder" [daemon]="daemon, s3rver")
declare -A link_env=()
links=()
IFS=, read -r -a links <<<"${E2E_LINKS:-lo,veth1500,veth9000}"
for l in "${links[@]}"; do
  [[ -n "${link_setup[$l]+x}" ]] || die "unknown link $l in E2E_LINKS (lo, veth1500, veth9000, narrow)"
  ${link_setup[$l]}
  link_env[$l]="$send_ns $recv_ns $hub_addr $srv_addr"
done
use_link() { read -r send_ns recv_ns hub_addr srv_addr <<<"${link_env[$1]}"; }

# A port no socket of namespace $1 holds (bounded tries), below the kernel's range of ephemeral ports:
# a port from that range can be taken by an outgoing connection between the pick and the bind.
free_port() {
  local p tries low
  low=$(ip netns exec "$1" cat /proc/sys/net/ipv4/ip_local_port_range | awk '{print $1}')
  [ "${low:-0}" -gt 21000 ] || low=32768
  for tries in $(seq 1 200); do
    p=$((20000 + RANDOM % (low - 20000)))
    if ! ip netns exec "$1" ss -Htanu "sport = :$p" | grep . >/dev/null; then echo "$p"; return 0; fi
  done
  die "no free port found"
}

# Waits (bounded) until a TCP port listens in namespace $1.
wait_listen() {
  local n="$1" port="$2" what="$3" i
  for i in $(seq 1 200); do
    ip netns exec "$n" ss -Hltn "sport = :$port" | grep . >/dev/null && return 0
    sleep 0.05
  done
  die "$what did not start listening on port $port"
}

# "elapsed user sys" of a /usr/bin/time -f '%e %U %S' output file (its last line).
tfile() { tail -n 1 "$1"; }
cpu_of() { awk '{ printf "%.3f", $2 + $3 }' <<<"$(tfile "$1")"; }
TIME=(/usr/bin/time -f '%e %U %S')

now() { date +%s.%N; }
mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1e6 }'; }
per_gib() { awk -v c="$1" -v b="$2" 'BEGIN { printf "%.2f", c / (b / 1073741824) }'; }
secs_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Figures per link and row, one value per round, and the rows in the order they first ran.
declare -A fig_mbps=() fig_cpu=() fig_note=() fig_base=()
declare -a row_keys=()
record() {  # link, label, MB/s, CPU s/GiB, note[, the label of the row its ratio is over]
  local key="$1|$2"
  [[ -n "${fig_mbps[$key]+x}" ]] || row_keys+=("$key")
  fig_mbps[$key]+="$3 "
  fig_cpu[$key]+="$4 "
  fig_note[$key]="$5"
  [[ -n "${6:-}" ]] && fig_base[$key]="$6"
  return 0
}
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

check_copy() {  # $1 what arrived, $2 the source, $3 label
  local got="$1" want="$2" what="$3"
  if [[ -d "$want" ]]; then
    [[ -d "$got" ]] || die "$what: no folder arrived at $got"
    diff -r -q "$want" "$got" >/dev/null || die "$what: the copy differs from the source"
    rm -rf -- "$got"
  else
    [[ -f "$got" ]] || die "$what: no file arrived at $got"
    cmp -s "$want" "$got" || die "$what: the copy differs from the source"
    rm -f -- "$got"
  fi
}

# ---------------------------------------------------------------------------------------------
# Quarn: one hub per transfer, in the sender's namespace.
quarn_env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 QUARN_FEC=off QUARN_STUN_URL=stun:127.0.0.1:9)
quarn_passed=""
for v in QUARN_CC QUARN_STREAMS QUARN_NO_GSO QUARN_MTU_CEIL QUARN_WORKER_THREADS QUARN_UDP_SNDBUF \
         QUARN_INFLIGHT_BUDGET_MB QUARN_BLOCKING_THREADS QUARN_MC_CHUNK QUARN_QUIC_DIRECT_UPGRADE; do
  if [[ -n "${!v+x}" ]]; then quarn_env+=("$v=${!v}"); quarn_passed+=" $v=${!v}"; fi
done
[[ -n "${QUARN_FEC+x}" ]] && say "e2e: QUARN_FEC=${QUARN_FEC} in the environment is ignored; FEC stays off"

quarn_run() {  # link, label, bin folder, transport (quic|https), source (file or folder), bytes
  local link="$1" label="$2" qbin="$3" transport="$4" what="$5" size="$6"
  local q="$work/quarn/$link-$transport-$(basename "$what")-$(basename "$(dirname "$qbin")")"
  rm -rf "$q"
  mkdir -p "$q/hub" "$q/send" "$q/recv"
  peer_env() {  # $1: the peer's folder
    printf '%s\n' "${quarn_env[@]}" "HOME=$1" "XDG_CONFIG_HOME=$1/.config" "XDG_DATA_HOME=$1/.local/share" \
      "XDG_DOWNLOAD_DIR=$1/Downloads" "QUARN_CONFIG_ROOT=$1/config"
  }
  local -a send_env recv_env
  mapfile -t send_env < <(peer_env "$q/send")
  mapfile -t recv_env < <(peer_env "$q/recv")

  (cd "$q/hub" && exec ip netns exec "$send_ns" env -i "${quarn_env[@]}" HOME="$q/hub" \
     "${TIME[@]}" -o "$q/hub.time" "$qbin/quarn_signal" -addr "$hub_addr:0" >"$q/hub.out" 2>"$q/hub.err") &
  local hub_pid=$!
  local url
  url="$(hub_endpoint "$q/hub.err" "$hub_pid")" || exit 1

  local code
  code="$(ip netns exec "$send_ns" env -i "${send_env[@]}" "$qbin/quarn" code)"
  [[ -n "$code" ]] || die "quarn code printed nothing"

  local t0 t1
  t0="$(now)"
  ip netns exec "$recv_ns" env -i "${recv_env[@]}" timeout "$limit" "${TIME[@]}" -o "$q/recv.time" "$qbin/quarn" \
    --json --yes recv --signal "$url" --transport "$transport" --out "$dst" --code "$code" >"$q/recv.out" 2>"$q/recv.err" &
  local recv_pid=$!
  ip netns exec "$send_ns" env -i "${send_env[@]}" timeout "$limit" "${TIME[@]}" -o "$q/send.time" "$qbin/quarn" \
    --json --yes send --signal "$url" --transport "$transport" --code "$code" "$what" >"$q/send.out" 2>"$q/send.err" &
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
  hub_child="$(ps -o pid= --ppid "$hub_pid" | tr -d ' ' | sed -n 1p)"
  [[ -n "$hub_child" ]] && kill -TERM "$hub_child" 2>/dev/null || true
  for i in $(seq 1 100); do kill -0 "$hub_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$hub_pid" 2>/dev/null || true
  wait "$hub_pid" 2>/dev/null || true
  [[ -s "$q/hub.time" ]] || die "no CPU figures for the hub"

  # The route both sides report: direct, over the transport asked for, over either family.
  local side route="" r
  for side in send recv; do
    local ev
    ev="$(grep '^{' "$q/$side.out" | jq -c 'select(.event == "connected")' | sed -n 1p)"
    [[ -n "$ev" ]] || die "quarn $side printed no connected event"
    r="$(jq -r --arg t "$transport" 'if .transport == $t and .relayed == false then
                  (if .ipv6 then "\($t)-direct-v6" else "\($t)-direct" end) else "other" end' <<<"$ev")"
    [[ "$r" == "$transport-direct" || "$r" == "$transport-direct-v6" ]] ||
      die "quarn $side connected over $ev: not direct $transport, not reported"
    [[ -z "$route" || "$route" == "$r" ]] || die "the two sides report different routes ($route, $r)"
    route="$r"
  done

  check_copy "$dst/$(basename "$what")" "$what" "$label"
  local wall cpu
  wall="$(secs_between "$t0" "$t1")"
  cpu="$(awk -v s="$(cpu_of "$q/send.time")" -v r="$(cpu_of "$q/recv.time")" -v h="$(cpu_of "$q/hub.time")" \
            'BEGIN { printf "%.3f", s + r + h }')"
  record "$link" "$label" "$(mbps "$size" "$wall")" "$(per_gib "$cpu" "$size")" \
      "route $route, ${wall}s; cpu send $(cpu_of "$q/send.time") recv $(cpu_of "$q/recv.time") hub $(cpu_of "$q/hub.time")"
}

# ---------------------------------------------------------------------------------------------
# scp, rsync and tar over a throw-away sshd in the receiver's namespace (own host key, authorized
# key and configuration per link).
ssh_keys() {
  local s="$work/ssh"
  mkdir -p "$s"
  chmod 700 "$s"
  ssh-keygen -q -t ed25519 -N '' -f "$s/host_key" -C quarn-e2e-host
  ssh-keygen -q -t ed25519 -N '' -f "$s/client_key" -C quarn-e2e-client
  cp "$s/client_key.pub" "$s/authorized_keys"
  chmod 600 "$s/authorized_keys"
  # sshd insists on its privilege-separation folder; an empty one made here goes at the end.
  if [[ ! -d /run/sshd ]]; then mkdir -p /run/sshd; chmod 755 /run/sshd; made_run_sshd=1; fi
  ssh_opts=(-F /dev/null -i "$s/client_key" -o IdentitiesOnly=yes -o BatchMode=yes -o Compression=no
            -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o LogLevel=ERROR -c "$ssh_cipher")
}

# Starts sshd under time for one row in the link's receiver namespace; sshd_stop ends it and leaves
# its children's CPU in the file.
sshd_start() {
  local tf="$1" s="$work/ssh"
  ssh_port="$(free_port "$recv_ns")"
  write_sshd_config "$s" "$ssh_port" "$srv_addr" "$ssh_cipher"
  /usr/sbin/sshd -t -f "$s/sshd_config" || die "the throw-away sshd configuration does not check"
  rm -f "$s/sshd.pid"
  ip netns exec "$recv_ns" "${TIME[@]}" -o "$tf" /usr/sbin/sshd -D -e -f "$s/sshd_config" 2>"$s/sshd.err" &
  sshd_pid=$!
  wait_listen "$recv_ns" "$ssh_port" sshd
}
sshd_stop() {
  local i
  [[ -f "$work/ssh/sshd.pid" ]] && kill -TERM "$(cat "$work/ssh/sshd.pid")" 2>/dev/null || true
  for i in $(seq 1 100); do kill -0 "$sshd_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
}

ssh_run() {  # link, tool (scp, rsync or tar)
  local link="$1" tool="$2" tf_srv="$work/ssh/$1.$2.sshd.time" tf_cli="$work/ssh/$1.$2.client.time"
  sshd_start "$tf_srv"
  local t0 t1 rc=0 e what="$src" size="$bytes"
  e="ssh $(printf '%q ' "${ssh_opts[@]}") -p $ssh_port"
  t0="$(now)"
  case "$tool" in
    scp)
      ip netns exec "$send_ns" timeout "$limit" "${TIME[@]}" -o "$tf_cli" \
        scp -q "${ssh_opts[@]}" -P "$ssh_port" "$src" "root@$srv_addr:$dst/" || rc=$? ;;
    rsync)
      ip netns exec "$send_ns" timeout "$limit" "${TIME[@]}" -o "$tf_cli" \
        rsync -e "$e" "$src" "root@$srv_addr:$dst/" || rc=$? ;;
    tar)
      what="$small"
      size="$small_bytes"
      ip netns exec "$send_ns" timeout "$limit" "${TIME[@]}" -o "$tf_cli" bash -c \
        "tar -C $(printf '%q' "$(dirname "$small")") -cf - small | $e root@$srv_addr tar -C $(printf '%q' "$dst") -xf -" \
        || rc=$? ;;
  esac
  t1="$(now)"
  sshd_stop
  ((rc == 0)) || { cat "$work/ssh/sshd.err" >&2; die "$tool failed ($rc)"; }
  check_copy "$dst/$(basename "$what")" "$what" "$tool"
  local wall cpu label
  wall="$(secs_between "$t0" "$t1")"
  cpu="$(awk -v c="$(cpu_of "$tf_cli")" -v s="$(cpu_of "$tf_srv")" 'BEGIN { printf "%.3f", c + s }')"
  case "$tool" in
    scp) label="scp ($ssh_cipher)" ;;
    rsync) label="rsync -e ssh" ;;
    tar) label="$small_count small files: tar | ssh" ;;
  esac
  record "$link" "$label" "$(mbps "$size" "$wall")" "$(per_gib "$cpu" "$size")" \
      "${wall}s; cpu client $(cpu_of "$tf_cli") server $(cpu_of "$tf_srv")"
}

# ---------------------------------------------------------------------------------------------
# iperf3 TCP, one stream: the line ceiling.
iperf_run() {
  local link="$1" d="$work/iperf/$1" port
  mkdir -p "$d"
  port="$(free_port "$recv_ns")"
  ip netns exec "$recv_ns" "${TIME[@]}" -o "$d/server.time" iperf3 -s -1 -B "$srv_addr" -p "$port" >"$d/server.out" 2>&1 &
  local srv=$!
  wait_listen "$recv_ns" "$port" "iperf3 -s"
  ip netns exec "$send_ns" timeout 60 "${TIME[@]}" -o "$d/client.time" iperf3 -J -c "$srv_addr" -p "$port" -t 5 \
    >"$d/client.json" || die "iperf3 client failed"
  wait "$srv" 2>/dev/null || true
  local got bps cpu
  got="$(jq -r '.end.sum_received.bytes' "$d/client.json")"
  bps="$(jq -r '.end.sum_received.bits_per_second / 8' "$d/client.json")"
  cpu="$(awk -v c="$(cpu_of "$d/client.time")" -v s="$(cpu_of "$d/server.time")" 'BEGIN { printf "%.3f", c + s }')"
  record "$link" "iperf3 TCP 1 stream" "$(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')" "$(per_gib "$cpu" "$got")" \
      "5 s, $(awk -v g="$got" 'BEGIN { printf "%.1f", g / 1073741824 }') GiB; cpu client $(cpu_of "$d/client.time") server $(cpu_of "$d/server.time")"
}

# ---------------------------------------------------------------------------------------------
# CPU ceilings, one core each: the release tree's BLAKE3 benchmark and OpenSSL's AES-128-GCM.
cpu_rows() {
  local j bps
  j="$("$bin/blake3_bench" --benchmark_format=json --benchmark_min_time=2 2>/dev/null)"
  bps="$(jq -r '.benchmarks[0].bytes_per_second' <<<"$j")"
  record cpu "BLAKE3 1 core (blake3_bench)" "$(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')" \
      "$(awk -v b="$bps" 'BEGIN { printf "%.2f", 1073741824 / b }')" "4 MiB inputs, single thread"
  bps="$(openssl speed -mr -seconds 3 -bytes 16384 -evp aes-128-gcm 2>/dev/null | awk -F: '/^\+F:/ { print $4 }' | tail -n 1)"
  [[ -n "$bps" ]] || die "openssl speed printed no figure"
  record cpu "AES-128-GCM 1 core (openssl)" "$(awk -v b="$bps" 'BEGIN { printf "%.0f", b / 1e6 }')" \
      "$(awk -v b="$bps" 'BEGIN { printf "%.2f", 1073741824 / b }')" "openssl speed -evp aes-128-gcm, 16 KiB blocks"
}

# ---------------------------------------------------------------------------------------------
# Hosted storage: the hub program on PostgreSQL, with s3rver and then a tmpfs folder as its store,
# behind nghttpx as the TLS front (throw-away CA), signed in at a stub provider
# (bench/cloud_idp.js) whose one premium account both the program (login --device, token in a
# throw-away gnome-keyring) and curl's bearer header use. All of it runs in one namespace of its
# own on its loopback, where the program trusts the front. Each of the program's rows runs beside
# its curl row, the order swapped every round. CPU s/GiB counts the client, the hub, nghttpx and
# s3rver over the row (PostgreSQL left out); the ratio column is the rate over the row beside it.
cloud_ns=""
cloud_idp_pid=""
cloud_bus_pid=""
cloud_s3_pid=""
cloud_hub_pid=""
cloud_front_pid=""
daemon_a_pid=""
daemon_b_pid=""
daemon_a_json=""
daemon_b_json=""
clk_tck="$(getconf CLK_TCK)"

proc_cpu() {  # user+sys seconds of a running process (0 when gone or not given)
  [[ -n "$1" && -r "/proc/$1/stat" ]] || { echo 0; return; }
  awk -v t="$clk_tck" '{ sub(/^.*\) /, ""); printf "%.3f", ($12 + $13) / t }' "/proc/$1/stat"
}
tree_cpu() {  # the same for a process and its children (nghttpx serves from a worker process)
  local total p
  total="$(proc_cpu "$1")"
  if [[ -n "$1" ]]; then
    for p in $(ps -o pid= --ppid "$1"); do total="$(awk -v a="$total" -v b="$(proc_cpu "$p")" 'BEGIN { printf "%.3f", a + b }')"; done
  fi
  echo "$total"
}
cloud_servers_cpu() {  # "hub front s3rver daemons" seconds so far
  echo "$(proc_cpu "$cloud_hub_pid") $(tree_cpu "$cloud_front_pid") $(proc_cpu "$cloud_s3_pid")" \
    "$(awk -v a="$(proc_cpu "$daemon_a_pid")" -v b="$(proc_cpu "$daemon_b_pid")" 'BEGIN { printf "%.3f", a + b }')"
}
# In the foreground only: a function put in the background is a subshell, and its $! not the program's.
in_cloud() { ip netns exec "$cloud_ns" "$@"; }
wait_file() {  # $1 file, $2 what, $3 pid that must stay up
  for _ in $(seq 1 600); do
    [[ -s "$1" ]] && return 0
    [[ -z "$3" ]] || kill -0 "$3" 2>/dev/null || die "$2 exited"
    sleep 0.1
  done
  die "$2 did not come up"
}
wait_http() {  # $1 URL (with the front's CA), $2 what
  for _ in $(seq 1 300); do
    in_cloud curl -s -o /dev/null --cacert "$cloud_dir/ca.pem" "$1" && return 0
    sleep 0.1
  done
  die "$2 did not answer at $1"
}

cloud_setup() {
  local c="$work/cloud"
  cloud_dir="$c"
  mkdir -p "$c/home/config" "$c/keyring"
  cloud_ns="quarn-e2e-$$-cloud"
  ns_add "$cloud_ns"
  local p
  for p in nghttpx node curl zip unzip dbus-daemon gnome-keyring-daemon secret-tool runuser; do
    command -v "$p" >/dev/null || die "$p is not installed (the cloud rows need it): run scripts/setup"
  done
  local s3rver_js="$root/tools/npm/s3rver/node_modules/s3rver/bin/s3rver.js"
  [[ -f "$s3rver_js" ]] || die "s3rver is not installed ($s3rver_js): run scripts/setup"
  local pgbin=/usr/lib/postgresql/15/bin
  [[ -x "$pgbin/initdb" ]] || die "PostgreSQL 15 is not installed: run scripts/setup"

  # The front's throw-away authority and its certificate for 127.0.0.1.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=quarn-e2e-ca -keyout "$c/ca.key" -out "$c/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$c/front.key" -out "$c/front.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$c/front.ext"
  openssl x509 -req -in "$c/front.csr" -CA "$c/ca.pem" -CAkey "$c/ca.key" -CAcreateserial -days 2 \
    -extfile "$c/front.ext" -out "$c/front.pem" 2>/dev/null || die "could not sign the front's certificate"

  # PostgreSQL, run by its own user from a folder it can reach.
  cloud_pg="$(mktemp -d /tmp/quarn-e2e-pg.XXXXXX)"
  chmod 755 "$cloud_pg"
  chown postgres:postgres "$cloud_pg"
  local pg_pass
  pg_pass="$(openssl rand -hex 12)"
  printf 'super%s\n' "$pg_pass" >"$cloud_pg/pw"
  chown postgres "$cloud_pg/pw"
  in_cloud runuser -u postgres -- "$pgbin/initdb" -D "$cloud_pg/data" -U postgres --pwfile="$cloud_pg/pw" -E UTF8 \
    --locale=C.UTF-8 --auth-local=trust --auth-host=scram-sha-256 --no-sync >"$c/initdb.log" 2>&1 ||
    { cat "$c/initdb.log" >&2; die "initdb failed"; }
  cloud_pg_port="$(free_port "$cloud_ns")"
  in_cloud runuser -u postgres -- "$pgbin/pg_ctl" -D "$cloud_pg/data" -l "$cloud_pg/log" -w -t 60 start -o \
    "-c listen_addresses=127.0.0.1 -p $cloud_pg_port -k $cloud_pg -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
    >/dev/null || { cat "$cloud_pg/log" >&2; die "PostgreSQL did not start"; }
  cloud_psql() { in_cloud runuser -u postgres -- psql -h "$cloud_pg" -p "$cloud_pg_port" -U postgres -v ON_ERROR_STOP=1 -q -At -c "$1"; }
  cloud_psql "CREATE ROLE quarn LOGIN PASSWORD '$pg_pass'" >/dev/null
  cloud_pg_base="postgresql://quarn:$pg_pass@127.0.0.1:$cloud_pg_port"

  # The provider, the keyring and the sign-in.
  ip netns exec "$cloud_ns" env -i PATH=/usr/bin:/bin node "$here/cloud_idp.js" "$c/idp.txt" >"$c/idp.log" 2>&1 &
  cloud_idp_pid=$!
  wait_file "$c/idp.txt" "the stub provider" "$cloud_idp_pid"
  read -r cloud_issuer cloud_token <"$c/idp.txt"
  cat >"$c/keyring/bus.conf" <<BUS
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$c/keyring/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
BUS
  ip netns exec "$cloud_ns" dbus-daemon --config-file="$c/keyring/bus.conf" --nofork --nopidfile --print-address=1 >"$c/keyring/bus.out" 2>&1 &
  cloud_bus_pid=$!
  wait_file "$c/keyring/bus.out" "dbus-daemon" "$cloud_bus_pid"
  cloud_bus="$(head -n 1 "$c/keyring/bus.out")"
  mkdir -p "$c/keyring/home"
  (printf %s quarn-e2e-keyring | exec ip netns exec "$cloud_ns" env -i PATH=/usr/bin:/bin HOME="$c/keyring/home" \
     DBUS_SESSION_BUS_ADDRESS="$cloud_bus" gnome-keyring-daemon --foreground --unlock --components=secrets \
     >"$c/keyring/keyring.log" 2>&1) &
  # Ready once an item can be stored in its unlocked collection.
  local ready=0
  for _ in $(seq 1 100); do
    if printf ready | in_cloud env HOME="$c/keyring/home" DBUS_SESSION_BUS_ADDRESS="$cloud_bus" \
         secret-tool store --label=probe probe ready 2>/dev/null; then ready=1; break; fi
    sleep 0.1
  done
  ((ready)) || { cat "$c/keyring/keyring.log" >&2; die "gnome-keyring-daemon did not come up"; }
  cloud_env=(PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$c/home" QUARN_CONFIG_ROOT="$c/home/config"
             XDG_CONFIG_HOME="$c/home/.config" XDG_DATA_HOME="$c/home/.local/share" DBUS_SESSION_BUS_ADDRESS="$cloud_bus"
             QUARN_OIDC_ISSUER="$cloud_issuer" QUARN_OIDC_CLIENT_ID=quarn-native SSL_CERT_FILE="$c/ca.pem"
             QUARN_STUN_URL=stun:127.0.0.1:9 COLUMNS=80)
  in_cloud env -i "${cloud_env[@]}" timeout 120 "$bin/quarn" login --device >"$c/login.log" 2>&1 ||
    { cat "$c/login.log" >&2; die "quarn login --device at the stub provider failed"; }

  # The portal page in headless Chromium, which takes the front's certificate by its key alone (the
  # launcher's own flags are fixed, so a wrapper adds the pin).
  cloud_page=""
  local puppeteer="$root/tools/npm/puppeteer-core/node_modules/puppeteer-core"
  if [[ -x /usr/bin/chromium && -d "$puppeteer" ]]; then
    local spki
    spki="$(openssl x509 -in "$c/front.pem" -pubkey -noout | openssl pkey -pubin -outform der |
            openssl dgst -sha256 -binary | base64)"
    printf '#!/bin/sh\nexec /usr/bin/chromium --ignore-certificate-errors-spki-list=%s "$@"\n' "$spki" >"$c/chromium"
    chmod 755 "$c/chromium"
    cloud_page="$puppeteer"
  else
    say "e2e: no portal page row: /usr/bin/chromium or tools/npm/puppeteer-core is missing (run scripts/setup)"
  fi

  # The file (the other rows' own unless it would not fit) and the folder for `down --zip`: the
  # file cut into 16.
  cloud_src="$src"
  if ((cloud_bytes != bytes)); then
    cloud_src="$shm/cloud.bin"
    head -c "$cloud_bytes" "$src" >"$cloud_src"
  fi
  cloud_folder="$shm/zipdir"
  mkdir -p "$cloud_folder"
  split -n 16 -a 2 -d "$cloud_src" "$cloud_folder/part"
  cloud_folder_bytes="$(find "$cloud_folder" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')"
}

# Starts s3rver (its data on tmpfs), the hub on a database of its own and the front for one store.
cloud_start() {  # s3rver | folder
  local store="$1" c="$work/cloud/$1"
  rm -rf "$c"
  mkdir -p "$c"
  local db="bench_${store}_$round"
  cloud_psql "CREATE DATABASE $db OWNER quarn" >/dev/null
  local -a env=(PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$c" QUARN_PG="$cloud_pg_base/$db" QUARN_REQUIRE_AUTH=on
                QUARN_OIDC_ISSUER="$cloud_issuer" QUARN_OIDC_JWKS="$cloud_issuer/protocol/openid-connect/certs"
                QUARN_OIDC_AUDIENCE=quarn-api QUARN_CLOUD_QUIC_ADDR=127.0.0.1:0 QUARN_CLOUD_LIMITS='{"premium":[0,0,0]}'
                QUARN_TRUSTED_PROXIES=127.0.0.1 QUARN_CLOUD_PUBLIC_URL=https://127.0.0.1/storage)
  cloud_s3_pid=""
  rm -rf "$shm/store"
  mkdir -p "$shm/store"
  if [[ "$store" == s3rver ]]; then
    cloud_s3_port="$(free_port "$cloud_ns")"
    ip netns exec "$cloud_ns" env -i PATH=/usr/bin:/bin node "$root/tools/npm/s3rver/node_modules/s3rver/bin/s3rver.js" -d "$shm/store" \
      -a 127.0.0.1 -p "$cloud_s3_port" --silent --configure-bucket quarn-cloud --configure-bucket bench-s3 >"$c/s3rver.log" 2>&1 &
    cloud_s3_pid=$!
    wait_listen "$cloud_ns" "$cloud_s3_port" s3rver
    env+=(QUARN_CLOUD_S3_ENDPOINT="http://127.0.0.1:$cloud_s3_port" QUARN_CLOUD_S3_KEY=S3RVER QUARN_CLOUD_S3_SECRET=S3RVER
          QUARN_CLOUD_S3_BUCKET=quarn-cloud)
  else
    env+=(QUARN_CLOUD_DIR="$shm/store")
  fi
  ip netns exec "$cloud_ns" env -i "${env[@]}" "$bin/quarn_signal" -addr 127.0.0.1:0 >"$c/hub.out" 2>"$c/hub.err" &
  cloud_hub_pid=$!
  local url
  url="$(hub_endpoint "$c/hub.err" "$cloud_hub_pid")" || exit 1
  cloud_hub_port="${url##*:}"
  cloud_hub_port="${cloud_hub_port%/ws}"
  cloud_access="$c/access.log"
  : >"$cloud_access"
  ip netns exec "$cloud_ns" nghttpx --frontend=127.0.0.1,443 "--backend=127.0.0.1,$cloud_hub_port;;proto=http/1.1" --workers=1 \
    --no-ocsp --no-via --no-server-rewrite --log-level=WARN --errorlog-file="$c/nghttpx.log" \
    --accesslog-file="$c/access.log" '--accesslog-format=$method $path $alpn $status $body_bytes_sent' \
    --backend-read-timeout=5m --frontend-read-timeout=5m --frontend-write-timeout=5m --backend-write-timeout=5m \
    --conf=/dev/null --add-x-forwarded-for "$work/cloud/front.key" "$work/cloud/front.pem" >"$c/nghttpx.out" 2>&1 &
  cloud_front_pid=$!
  wait_http "https://127.0.0.1/" nghttpx
}

cloud_stop() {
  local p
  # nghttpx serves from a worker process of its own, which must not outlive it with the port.
  local -a workers
  [[ -n "$cloud_front_pid" ]] && mapfile -t workers < <(ps -o pid= --ppid "$cloud_front_pid" | tr -d ' ')
  for p in "$cloud_front_pid" "$cloud_hub_pid" "$cloud_s3_pid"; do
    [[ -n "$p" ]] || continue
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "$cloud_front_pid" "$cloud_hub_pid" "$cloud_s3_pid"; do
    [[ -n "$p" ]] || continue
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  for p in "${workers[@]+"${workers[@]}"}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null || true
  done
  cloud_front_pid=""; cloud_hub_pid=""; cloud_s3_pid=""
  rm -rf "$shm/store"
}

# One measured command in the cloud namespace: record under link $1 as label $2 of $3 bytes, beside
# label $4 (the ratio's base, may be empty); the rest is the command. Checks, when set: that
# $cloud_expect arrived (equal to $cloud_want when that is set too), that the front answered the
# row's requests over $cloud_alpn alone, and that the command's output holds $cloud_needle.
cloud_measure() {
  local link="$1" label="$2" size="$3" base="$4"
  shift 4
  local tf="$work/cloud/row.time" log="$work/cloud/row.log"
  local before after t0 t1 rc=0 seen
  seen="$(wc -l <"$cloud_access")"
  cloud_mark="$work/cloud/row.mark"
  touch "$cloud_mark"
  before="$(cloud_servers_cpu)"
  t0="$(now)"
  in_cloud env -i "${cloud_env[@]}" timeout "$limit" "${TIME[@]}" -o "$tf" "$@" >"$log" 2>&1 || rc=$?
  t1="$(now)"
  after="$(cloud_servers_cpu)"
  ((rc == 0)) || { tail -n 30 "$log" >&2; die "$label failed ($rc)"; }
  local alpn page
  # The uploader page's own time from "Send package" to the done panel; the daemon driver's from
  # its first request to the end of the transfer.
  page="$(grep -o '"seconds":[0-9.]*' "$log" | sed -n 1p | cut -d: -f2 || true)"
  alpn="$(tail -n "+$((seen + 1))" "$cloud_access" | awk '{ print $3 }' | sort -u | paste -sd, -)"
  [[ -z "${cloud_alpn:-}" || "$alpn" == "$cloud_alpn" ]] ||
    die "$label: the front answered over ${alpn:-nothing}, not $cloud_alpn alone"
  [[ -z "${cloud_needle:-}" ]] || grep -qF -- "$cloud_needle" "$log" || { tail -n 30 "$log" >&2; die "$label: no '$cloud_needle' in its output"; }
  case "${cloud_expect:-}" in
    "") ;;
    @stored) cloud_check_stored "$cloud_want" "$label" bench ;;
    @portal) cloud_check_stored "$cloud_want" "$label" "*" ;;
    @stored:*) cloud_check_stored "$cloud_want" "$label" "${cloud_expect#@stored:}" ;;
    *)
      if [[ "$cloud_want" == @zip ]]; then
        cloud_check_zip "$cloud_expect" "$label"
      else
        check_copy "$cloud_expect" "$cloud_want" "$label"
      fi ;;
  esac
  local wall client hub front s3 daemons cpu h0 f0 s0 d0 h1 f1 s1 d1 timed
  wall="$(secs_between "$t0" "$t1")"
  timed="$wall"
  if [[ -n "${cloud_own:-}" ]]; then
    [[ -n "$page" ]] || { tail -n 30 "$log" >&2; die "$label: the driver gave no time of its own"; }
    timed="$page"
  fi
  client="$(cpu_of "$tf")"
  read -r h0 f0 s0 d0 <<<"$before"
  read -r h1 f1 s1 d1 <<<"$after"
  hub="$(secs_between "$h0" "$h1")"; front="$(secs_between "$f0" "$f1")"; s3="$(secs_between "$s0" "$s1")"
  daemons="$(secs_between "$d0" "$d1")"
  cpu="$(awk -v a="$client" -v b="$hub" -v c="$front" -v d="$s3" -v e="$daemons" 'BEGIN { printf "%.3f", a + b + c + d + e }')"
  local own_note="${page:+; page alone ${page}s}"
  [[ -n "${cloud_own:-}" ]] && own_note="; the daemon's time ${page}s of ${wall}s with the driver's start"
  record "$link" "$label" "$(mbps "$size" "$timed")" "$(per_gib "$cpu" "$size")" \
    "${wall}s; cpu client $client hub $hub front $front s3rver $s3${daemon_a_pid:+ daemons $daemons}; front ${alpn:-unused}$own_note" "$base"
}

# The store's copy of the file (s3rver keeps an object's bytes in a file of its own beside the key).
cloud_check_stored() {  # $1 the source, $2 label, $3 the folder it went to (a pattern: the portal's is the hub's)
  local name found
  name="$(basename "$1")"
  found="$(find "$shm/store" -type f \( -path "*/$3/$name" -o -path "*/$3/$name._S3rver_object" \) -newer "$cloud_mark" |
           head -n 1)"
  [[ -n "$found" ]] || die "$2: the store holds no new $3/$name"
  cmp -s "$found" "$1" || die "$2: the stored bytes differ from the source"
}
# A zip of the folder: every member equal to its file, then the zip goes.
cloud_check_zip() {  # $1 the zip, $2 label
  local out="$dst/unzipped"
  [[ -f "$1" ]] || die "$2: no zip arrived at $1"
  rm -rf "$out"
  mkdir -p "$out"
  unzip -q "$1" -d "$out" || die "$2: the zip does not unpack"
  local inner
  inner="$(find "$out" -type f -name part00 -printf '%h\n' | sed -n 1p)"
  [[ -n "$inner" ]] && diff -r -q "$cloud_folder" "$inner" >/dev/null || die "$2: the zip's members differ from the folder"
  rm -rf -- "$out" "$1"
}

# Runs a pair, the order swapped each round: $1 link, then two rows (the second may be empty) of
# "label|size|base|command|expect|want|alpn|needle[|own]" (see cloud_measure; the command's words
# split on tabs; own: the rate is over the time the command prints as "seconds", not its wall time).
cloud_pair() {
  local link="$1" a="$2" b="$3" first second
  if ((round % 2)); then first="$a"; second="$b"; else first="$b"; second="$a"; fi
  local row
  for row in "$first" "$second"; do
    [[ -n "$row" ]] || continue
    local label size base cmd expect want alpn needle own
    IFS='|' read -r label size base cmd expect want alpn needle own <<<"$row"
    local -a argv
    IFS=$'\t' read -r -a argv <<<"$cmd"
    cloud_expect="$expect" cloud_want="$want" cloud_alpn="$alpn" cloud_needle="$needle" cloud_own="$own" \
      cloud_measure "$link" "$label" "$size" "$base" "${argv[@]}"
  done
}

cloud_rows() {  # s3rver | folder
  local store="$1" link="cloud-$1" T=$'\t'
  # The rows' own file, under the names the rest of the script uses.
  local src="$cloud_src" bytes="$cloud_bytes"
  local q="$bin/quarn${T}cloud${T}--signal${T}wss://127.0.0.1/ws"
  local curl="curl${T}-sS${T}-f${T}--cacert${T}$work/cloud/ca.pem${T}-H${T}Authorization: Bearer $cloud_token${T}-H${T}Expect:"
  local name remote zip_remote file_url got stored=@stored
  name="$(basename "$src")"
  remote="bench/$name"
  zip_remote="bench/$(basename "$cloud_folder")"
  file_url="https://127.0.0.1/storage/file?path=$remote"
  got="$dst/$name"
  # The folder goes up once, for the zip rows.
  in_cloud env -i "${cloud_env[@]}" timeout "$limit" "$bin/quarn" cloud --signal wss://127.0.0.1/ws up --force \
    "$cloud_folder" bench >"$work/cloud/folder-up.log" 2>&1 || { cat "$work/cloud/folder-up.log" >&2; die "cloud up of the folder failed"; }
  local lane cflag alpn
  for lane in http1 auto h2-adaptive; do
    if [[ "$lane" == http1 ]]; then cflag=--http1.1; alpn=http/1.1; else cflag=--http2; alpn=h2; fi
    # The adaptive lane may add HTTP/1.1 connections beside its HTTP/2 one: its protocols are noted, not checked.
    local ours_alpn="$alpn"
    [[ "$lane" == h2-adaptive ]] && ours_alpn=""
    local put="curl PUT /storage/file $cflag" get="curl GET /storage/file $cflag"
    cloud_pair "$link" \
      "cloud up --http-mode $lane|$bytes|$put|$q${T}--http-mode${T}$lane${T}up${T}--force${T}$src${T}bench|$stored|$src|$ours_alpn|" \
      "$put|$bytes||$curl${T}$cflag${T}-o${T}/dev/null${T}-H${T}x-quarn-size: $bytes${T}-T${T}$src${T}$file_url|$stored|$src|$alpn|"
    cloud_pair "$link" \
      "cloud down --http-mode $lane|$bytes|$get|$q${T}--http-mode${T}$lane${T}down${T}$remote${T}--to${T}$dst|$got|$src|$ours_alpn|" \
      "$get|$bytes||$curl${T}$cflag${T}-o${T}$got${T}$file_url|$got|$src|$alpn|"
  done
  # QUIC carries the parts; the debug line says the dispatch took it.
  cloud_pair "$link" \
    "cloud up --quic|$bytes|curl PUT /storage/file --http1.1|env${T}QUARN_CLOUD_QUIC_DEBUG=1${T}$q${T}--quic${T}up${T}--force${T}$src${T}bench|$stored|$src||dispatch: QUIC done" \
    "curl PUT /storage/file --http1.1|$bytes||$curl${T}--http1.1${T}-o${T}/dev/null${T}-H${T}x-quarn-size: $bytes${T}-T${T}$src${T}$file_url|$stored|$src|http/1.1|"
  if [[ "$store" == s3rver ]]; then
    local s3="curl${T}-sS${T}-f${T}--aws-sigv4${T}aws:amz:us-east-1:s3${T}--user${T}S3RVER:S3RVER${T}-H${T}x-amz-content-sha256: UNSIGNED-PAYLOAD"
    local object="http://127.0.0.1:$cloud_s3_port/quarn-cloud/direct.bin"
    cloud_pair "$link" "curl --aws-sigv4 PUT to s3rver|$bytes|curl PUT /storage/file --http1.1|$s3${T}-o${T}/dev/null${T}-T${T}$src${T}$object||||" ""
    cloud_pair "$link" "curl --aws-sigv4 GET from s3rver|$bytes|curl GET /storage/file --http1.1|$s3${T}-o${T}$got${T}$object|$got|$src||" ""
  fi
  if [[ -n "$cloud_page" ]]; then
    # One package of the file through the uploader page, beside the program's upload on its default lane.
    local made portal_url config
    made="$(in_cloud env -i "${cloud_env[@]}" "$bin/quarn" --json cloud --signal wss://127.0.0.1/ws portal create \
              bench-portal --optional-email 2>"$work/cloud/portal.err")" || { cat "$work/cloud/portal.err" >&2; die "portal create failed"; }
    portal_url="$(grep '^{' <<<"$made" | jq -r 'select(.event == "portalCreated") | .url' | sed -n 1p)"
    [[ "$portal_url" == https://127.0.0.1/* ]] || die "portal create printed no link on the front: $made"
    config="$(jq -cn --arg url "$portal_url" --arg file "$src" --arg profile "$shm/chromium-profile" \
              '{url: $url, file: $file, profile: $profile}')"
    rm -rf "$shm/chromium-profile"
    cloud_pair "$link" \
      "portal upload in Chromium|$bytes|cloud up|env${T}QUARN_PUPPETEER=$cloud_page${T}QUARN_CHROMIUM=$work/cloud/chromium${T}HOME=$shm/chromium-profile${T}node${T}$here/portal_page_bench.js${T}$config|@portal|$src||\"failed\":\"\"" \
      "cloud up|$bytes||$q${T}up${T}--force${T}$src${T}bench|$stored|$src|http/1.1|"
  fi
  local zipped
  zipped="$dst/$(basename "$cloud_folder").zip"
  cloud_pair "$link" \
    "cloud down --zip (http1)|$cloud_folder_bytes|zip -0 -r -q -|$q${T}--http-mode${T}http1${T}down${T}$zip_remote${T}--zip${T}--to${T}$dst|$zipped|@zip|http/1.1|" \
    "zip -0 -r -q -|$cloud_folder_bytes||bash${T}-c${T}cd $(printf '%q' "$shm") && zip -0 -r -q - $(basename "$cloud_folder") >$(printf '%q' "$zipped")|$zipped|@zip||"
}

# ---------------------------------------------------------------------------------------------
# The daemon (rows `daemon`), in the hosted side's namespace on s3rver: quarnd A (the same user as
# the command line of the cloud rows, signed in by its login) and quarnd B (a second user, signed
# in by a login of its own), each with a scripted chooser, driven by bench/e2e_daemon.js with the
# requests the page sends. Every row runs beside the command line doing the same through the same
# front, the order swapped every round; the daemon's rate is over its own time from its first
# request (the daemon already runs, as it does for its user), the command line's over its wall time.
daemon_setup() {
  local c="$work/daemon"
  mkdir -p "$c/a" "$c/b" "$c/b/home/config"
  command -v node >/dev/null || die "node is not installed (the daemon rows need it): run scripts/setup"
  daemon_ws="$root/tools/npm/puppeteer-core/node_modules/ws"
  [[ -d "$daemon_ws" ]] || die "the ws module is missing ($daemon_ws): run scripts/setup"
  # ICE gathers no candidate on a loopback interface: as on the loopback link, the peers pair on
  # 127.0.0.2 on a veth pair whose both ends stay inside the namespace. The storage rows bond over
  # it and 127.0.0.1.
  in_cloud ip link add qd0 type veth peer name qd1
  local dev
  for dev in qd0 qd1; do
    in_cloud sysctl -q -w "net.ipv6.conf.$dev.disable_ipv6=1"
    in_cloud ip link set "$dev" up
  done
  in_cloud ip addr add 127.0.0.2/32 dev qd0
  wait_up "$cloud_ns" qd0
  daemon_env_a=("${cloud_env[@]}" QUARN_FEC=off QUARN_IP_ECHO_URL=http://127.0.0.1:9/)
  daemon_env_b=("${daemon_env_a[@]}" HOME="$c/b/home" QUARN_CONFIG_ROOT="$c/b/home/config"
                XDG_CONFIG_HOME="$c/b/home/.config" XDG_DATA_HOME="$c/b/home/.local/share")
  in_cloud env -i "${daemon_env_b[@]}" timeout 120 "$bin/quarn" login --device >"$c/b/login.log" 2>&1 ||
    { cat "$c/b/login.log" >&2; die "the second user's quarn login --device failed"; }
  local side
  for side in a b; do
    printf '#!/bin/sh\ncat %q\n' "$c/$side/choice" >"$c/$side/chooser"
    chmod 755 "$c/$side/chooser"
  done
  # The two sides of the command line's row (the code $1, the file $2), both in the namespace, the
  # receiver started first.
  {
    printf '#!/bin/bash\nset -euo pipefail\n'
    printf 'env -i %s %q --json --yes recv --signal wss://127.0.0.1/ws --code "$1" --out %q &\n' \
      "$(printf '%q ' "${daemon_env_b[@]}")" "$bin/quarn" "$dst"
    printf 'env -i %s %q --json --yes send --signal wss://127.0.0.1/ws --code "$1" "$2"\n' \
      "$(printf '%q ' "${daemon_env_a[@]}")" "$bin/quarn"
    printf 'wait $!\n'
  } >"$c/cli_pair.sh"
  daemon_page_minutes="${E2E_PAGE_MINUTES:-10}"
  [[ "$daemon_page_minutes" =~ ^[0-9]+([.][0-9]+)?$ ]] || die "E2E_PAGE_MINUTES must be a number of minutes"
}

daemon_start() {  # a | b: the user; sets daemon_<side>_pid and _port
  local side="$1" c="$work/daemon/$1" port token
  local -a env
  if [[ "$side" == a ]]; then env=("${daemon_env_a[@]}"); else env=("${daemon_env_b[@]}"); fi
  port="$(free_port "$cloud_ns")"
  token="$(openssl rand -hex 32)"
  : >"$c/choice"
  ip netns exec "$cloud_ns" env -i "${env[@]}" QUARN_WEBD_TOKEN="$token" QUARN_WEBD_PICKER="$c/chooser" \
    "$bin/quarnd" --addr "127.0.0.1:$port" --no-open --signal wss://127.0.0.1/ws >"$c/quarnd.log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q "authorized entry point" "$c/quarnd.log" && break
    kill -0 "$pid" 2>/dev/null || { cat "$c/quarnd.log" >&2; die "quarnd $side exited"; }
    sleep 0.1
  done
  grep -q "authorized entry point" "$c/quarnd.log" || { cat "$c/quarnd.log" >&2; die "quarnd $side printed no entry point"; }
  printf -v "daemon_${side}_pid" %s "$pid"
  printf -v "daemon_${side}_json" %s "$(jq -cn --argjson port "$port" --arg token "$token" --arg choice "$c/choice" \
    '{port: $port, token: $token, choice: $choice}')"
}

daemon_stop() {
  local p
  for p in "$daemon_a_pid" "$daemon_b_pid"; do [[ -n "$p" ]] && kill -TERM "$p" 2>/dev/null || true; done
  for p in "$daemon_a_pid" "$daemon_b_pid"; do
    [[ -n "$p" ]] || continue
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  daemon_a_pid=""; daemon_b_pid=""
}

# One driver run as a command of the cloud rows' format: $1 the JSON config's members of the row.
daemon_cmd() {
  local T=$'\t' config
  config="$(jq -c --argjson a "$daemon_a_json" --argjson b "$daemon_b_json" --arg ws "$daemon_ws" --arg source "$root" \
            --argjson limit "$limit" '. + {a: $a, ws: $ws, source: $source, timeoutSecs: $limit, signal: "wss://127.0.0.1/ws"}
            | if .op == "transfer" and (.recv | not) then . + {b: $b} else . end' <<<"$1")"
  printf 'node%s%s%s%s' "$T" "$here/e2e_daemon.js" "$T" "$config"
}

daemon_rows() {
  local link=daemon T=$'\t' name q code
  local -a recv_b
  name="$(basename "$src")"
  q="$bin/quarn${T}cloud${T}--signal${T}wss://127.0.0.1/ws"
  daemon_start a
  daemon_start b
  # Transfers of the whole file, one fresh code a row.
  mkdir -p "$dst/d"
  # Each side's code is made before its row: the command line's wall time holds its two programs only.
  code="$(in_cloud env -i "${daemon_env_a[@]}" "$bin/quarn" code)"
  # Both peers must report the direct QUIC route, as the command line's rows on the links must.
  local direct='"route":"ice"'
  local pair cli_code
  cli_code="$(in_cloud env -i "${daemon_env_a[@]}" "$bin/quarn" code)"
  pair="bash${T}$work/daemon/cli_pair.sh${T}$cli_code${T}$src"
  cloud_pair "$link" \
    "quarnd to quarnd|$bytes|quarn send/recv|$(daemon_cmd "$(jq -cn --arg f "$src" --arg c "$code" --arg d "$dst/d" \
      '{op: "transfer", file: $f, code: $c, dest: $d}')")|$dst/d/$name|$src||$direct|own" \
    "quarn send/recv|$bytes||$pair|$dst/$name|$src||\"relayed\":false,\"transport\":\"quic\""
  code="$(in_cloud env -i "${daemon_env_a[@]}" "$bin/quarn" code)"
  recv_b=(env -i "${daemon_env_b[@]}" "$bin/quarn" --json --yes recv --signal wss://127.0.0.1/ws --code "$code" --out "$dst")
  cloud_pair "$link" \
    "quarnd to quarn recv|$bytes|quarn send/recv|$(daemon_cmd "$(jq -cn --arg f "$src" --arg c "$code" \
      --argjson r "$(printf '%s\n' "${recv_b[@]}" | jq -R . | jq -sc .)" '{op: "transfer", file: $f, code: $c, recv: $r}')")|$dst/$name|$src||$direct|own" ""
  # The hosted side: the file up and down, the folder as one zip (up once, by the command line).
  local cname cgot zipped
  cname="$(basename "$cloud_src")"
  cgot="$dst/$cname"
  in_cloud env -i "${cloud_env[@]}" timeout "$limit" "$bin/quarn" cloud --signal wss://127.0.0.1/ws up --force \
    "$cloud_folder" bench >"$work/daemon/folder-up.log" 2>&1 || { cat "$work/daemon/folder-up.log" >&2; die "cloud up of the folder failed"; }
  cloud_pair "$link" \
    "quarnd cloud up|$cloud_bytes|cloud up|$(daemon_cmd "$(jq -cn --arg f "$cloud_src" '{op: "cloud", file: $f, remote: "daemon"}')")|@stored:daemon|$cloud_src|||own" \
    "cloud up|$cloud_bytes||$q${T}up${T}--force${T}$cloud_src${T}bench|@stored|$cloud_src||"
  cloud_pair "$link" \
    "quarnd cloud down|$cloud_bytes|cloud down|$(daemon_cmd "$(jq -cn --arg p "daemon/$cname" --arg d "$dst" '{op: "cloud", path: $p, dest: $d}')")|$cgot|$cloud_src|||own" \
    "cloud down|$cloud_bytes||$q${T}down${T}bench/$cname${T}--to${T}$dst|$cgot|$cloud_src||"
  zipped="$dst/$(basename "$cloud_folder").zip"
  cloud_pair "$link" \
    "quarnd cloud zip|$cloud_folder_bytes|cloud down --zip|$(daemon_cmd "$(jq -cn --arg p "bench/$(basename "$cloud_folder")" --arg d "$dst" \
      '{op: "cloud", path: $p, zip: true, dest: $d}')")|$zipped|@zip|||own" \
    "cloud down --zip|$cloud_folder_bytes||$q${T}down${T}bench/$(basename "$cloud_folder")${T}--zip${T}--to${T}$dst|$zipped|@zip||"
  # A bucket on s3rver, bonded on both addresses: the daemon's lanes must show on both.
  local profile="bench-$round" endpoint="http://127.0.0.1:$cloud_s3_port" s3json
  in_cloud env -i "${cloud_env[@]}" "$bin/quarn" s3 add --name "$profile" --provider minio --bucket bench-s3 \
    --endpoint "$endpoint" --access-key S3RVER --secret S3RVER --path-style --allow-http >"$work/daemon/s3-add.log" 2>&1 ||
    { cat "$work/daemon/s3-add.log" >&2; die "quarn s3 add failed"; }
  s3json="$(jq -cn --arg n "$profile-d" --arg e "$endpoint" \
            '{name: $n, provider: "minio", endpoint: $e, bucket: "bench-s3", accessKey: "S3RVER", secret: "S3RVER", pathStyle: true, allowHttp: true}')"
  local bond="--interface${T}127.0.0.1${T}--interface${T}127.0.0.2" nics='"perNic":"127.0.0.1,127.0.0.2"'
  cloud_pair "$link" \
    "quarnd s3 up, bonded on 2|$cloud_bytes|s3 up, bonded on 2|$(daemon_cmd "$(jq -cn --arg f "$cloud_src" --argjson s "$s3json" \
      '{op: "s3", file: $f, s3: $s, interfaces: ["127.0.0.1", "127.0.0.2"]}')")|@stored:bench-s3|$cloud_src||$nics|own" \
    "s3 up, bonded on 2|$cloud_bytes||$bin/quarn${T}s3${T}up${T}$profile${T}$cloud_src${T}$bond|@stored:bench-s3|$cloud_src||"
  cloud_pair "$link" \
    "quarnd s3 down, bonded on 2|$cloud_bytes|s3 down, bonded on 2|$(daemon_cmd "$(jq -cn --arg k "$cname" --arg d "$dst" --argjson s "$s3json" \
      '{op: "s3", key: $k, dest: $d, s3: $s, interfaces: ["127.0.0.1", "127.0.0.2"]}')")|$cgot|$cloud_src||$nics|own" \
    "s3 down, bonded on 2|$cloud_bytes||$bin/quarn${T}s3${T}down${T}$profile${T}$cname${T}$cgot${T}$bond|$cgot|$cloud_src||"
  ((round == 1)) && daemon_page_row
  daemon_stop
}

# The page in headless Chromium on quarnd A, once: its ready time, then the mixed session.
daemon_page_row() {
  [[ -n "$cloud_page" ]] || { say "e2e: no daemon page row: /usr/bin/chromium or puppeteer-core is missing"; return 0; }
  awk -v m="$daemon_page_minutes" 'BEGIN { exit !(m > 0) }' || return 0
  local out="$work/daemon/page.json" config
  # The sessions hosted now and then offer a small file of their own, so their hashing stays short.
  mkdir -p "$dst/page-profile"
  head -c 1048576 "$src" >"$shm/page.bin"
  config="$(jq -c --argjson a "$daemon_a_json" --arg source "$root" --arg f "$shm/page.bin" --arg p "$dst/page-profile" \
            --argjson m "$daemon_page_minutes" \
            '{op: "page", a: $a, source: $source, file: (if env.E2E_PAGE_HOSTS == "off" then null else $f end), profile: $p,
              minutes: $m, loads: 7, timeoutSecs: 3600}' <<<'{}')"
  say "e2e: the daemon's page, a session of $daemon_page_minutes minute(s)"
  in_cloud env -i "${cloud_env[@]}" QUARN_PUPPETEER="$cloud_page" QUARN_CHROMIUM="$work/cloud/chromium" \
    timeout $((limit + 3600)) node "$here/e2e_daemon.js" "$config" >"$out" 2>"$work/daemon/page.err" ||
    { tail -n 20 "$out" "$work/daemon/page.err" >&2; die "the daemon page session failed"; }
  daemon_page_figures="$(tail -n 1 "$out")"
  rm -rf "$dst/page-profile" "$shm/page.bin"
}

# ---------------------------------------------------------------------------------------------
# The desktop program: its release benches one after the other in the loopback link's namespace
# (their hubs, PostgreSQL, s3rver, X servers and Chromium with them, so nothing they start reaches
# past it), each writing its JSON; the table is printed with the others.
gui_run() {  # tag, bench, filter[, VAR=value ...]
  local tag="$1" name="$2" filter="$3"
  shift 3
  say "e2e: desktop program: $name ($filter)"
  ip netns exec "$gui_ns" env "$@" "$bin/$name" --benchmark_filter="$filter" "${gui_args[@]}" --benchmark_out_format=json \
    --benchmark_out="$work/gui/$tag.json" >"$work/gui/$tag.out" 2>&1 ||
    { tail -n 30 "$work/gui/$tag.out" >&2; die "$name failed"; }
  if grep -q 'ERROR OCCURRED' "$work/gui/$tag.out"; then
    grep 'ERROR OCCURRED' "$work/gui/$tag.out" >&2
    die "$name skipped a row"
  fi
}

gui_rows() {
  [[ -n "${link_env[lo]+x}" ]] || die "the gui rows run in the lo link's namespace: list lo in E2E_LINKS"
  use_link lo
  gui_ns="$send_ns"
  mkdir -p "$work/gui"
  gui_args=()
  local idle="${E2E_GUI_IDLE_SECONDS:-60}"
  [[ "$idle" =~ ^[0-9]+$ ]] && ((idle > 0)) || die "E2E_GUI_IDLE_SECONDS must be a positive whole number"
  gui_load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
  # Frames: the empty frame, the cloud page and the storage browser, headless and in the window.
  gui_run frames gui_frames_bench 'BM_EmptyFrame'
  gui_run cloud gui_cloud_page_bench 'BM_FilesViewFrame/case:[12]/|BM_WindowFrameCpu/many:[013]/|BM_ApplyListingWithSelection'
  gui_run storage gui_storage_browser_bench 'BM_StorageBrowserFrame/mode:[01]/|BM_StorageBrowserWindowFrameCpu|BM_ListingTaskBesideCli'
  # Start, idle (the minute is the bench's own), resident size; the empty window's frames.
  gui_run window gui_window_bench 'BM_StartToFirstFrame|BM_IdleMinute|BM_ResidentWithRows|BM_FrameCpu'
  # The page beside them: ready time, idle CPU, its renderer with the 10,000 entries.
  gui_run page webd_page_bench 'BM_PageBesideGui' QUARN_BENCH_IDLE_SECONDS="$idle"
  # Transfers on this namespace's route, the file of the other rows' size. The first transfer of a
  # bench process is the slowest of its runs whichever side is first, so each row is the median
  # of three.
  gui_run bar gui_status_bar_bench 'BM_WindowHostingToCli|BM_CliSendToCli' QUARN_BENCH_BYTES="$bytes"
  gui_args=(--benchmark_repetitions=3)
  gui_run host gui_transfer_bench 'BM_GuiHostToCli/0|BM_GuiHostToPage/0|BM_CliToCli/0' QUARN_BENCH_BYTES="$bytes"
  gui_run join gui_join_bench 'BM_GuiJoinFromCli/0|BM_GuiJoinFromPage/0|BM_CliRecvFromCli/0' QUARN_BENCH_BYTES="$bytes"
  gui_args=()
  gui_load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
}

# One figure of a gui bench's JSON: tag, the row's name (a regex), a jq expression over the row.
gui_fig() {
  jq -r --arg n "$2" "[.benchmarks[] | select(.name | test(\$n))][0] | if . == null then \"-\" else ($3) end" \
    "$work/gui/$1.json" 2>/dev/null || echo "-"
}
gui_ms='(.cpu_time * {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1000}[.time_unit] * 1000 | round / 1000)'
gui_page() { sed -n "s/^$1: //p" "$work/gui/page.out" | sed -n 1p; }
gui_print() {
  local w h
  printf '\ndesktop program (rows gui): release benches in the loopback link'"'"'s namespace, load %s before / %s after;\n' \
    "$gui_load_before" "$gui_load_after"
  printf '  %s, %s, %s\n' "$(dpkg-query -W -f='Mesa ${Version}' libgl1-mesa-dri 2>/dev/null || echo 'Mesa ?')" \
    "$(dpkg-query -W -f='Xvfb ${Version}' xvfb 2>/dev/null || echo 'Xvfb ?')" "$(/usr/bin/chromium --version 2>/dev/null || echo 'no Chromium')"
  printf 'frames (ms): headless CPU per frame (goal 4); window: CPU per frame over pointer moves, and wall from the\n'
  printf '  frame'"'"'s start to its swap'"'"'s return, median / p99 of the frames swapped, their count (budget 16.7; a\n'
  printf '  frame whose lists are those shown is not drawn again: none swapped, no wall figure)\n'
  printf '  %-58s %-26s %-26s\n' "row" "1280x940" "900x600"
  gui_frame_row() {  # label, tag, regex with W and H, kind (headless | window)
    local a=() size re
    for size in "1280 940" "900 600"; do
      read -r w h <<<"$size"
      re="${3//@W/$w}"
      re="${re//@H/$h}"
      if [[ "$4" == headless ]]; then
        a+=("$(gui_fig "$2" "$re" "$gui_ms")")
      else
        a+=("$(gui_fig "$2" "$re" '"\(.cpu_ms_per_frame * 100 | round / 100) cpu, \(.wall_ms_median // "-" | if type == "number" then . * 100 | round / 100 else . end) / \(.wall_ms_p99 // "-" | if type == "number" then . * 100 | round / 100 else . end) wall (\(.swapped_frames // 0))"')")
      fi
    done
    printf '  %-58s %-26s %-26s\n' "$1" "${a[0]}" "${a[1]}"
  }
  gui_frame_row "empty frame, headless" frames 'BM_EmptyFrame/@W/@H$' headless
  gui_frame_row "cloud page, empty folder, headless" cloud 'BM_FilesViewFrame/case:2/w:@W/h:@H$' headless
  gui_frame_row "cloud page, 10,000 entries (1,000 selected, menu), headless" cloud 'BM_FilesViewFrame/case:1/w:@W/h:@H$' headless
  gui_frame_row "storage browser, empty folder, headless" storage 'BM_StorageBrowserFrame/mode:0/w:@W/h:@H/' headless
  gui_frame_row "storage browser, 10,000 objects, headless" storage 'BM_StorageBrowserFrame/mode:1/w:@W/h:@H/' headless
  gui_frame_row "empty window (start page)" window 'BM_FrameCpu/@W/@H/' window
  gui_frame_row "cloud page window, empty folder" cloud 'BM_WindowFrameCpu/many:0/w:@W/h:@H/' window
  gui_frame_row "cloud page window, 10,000 entries, pointer over the rows" cloud 'BM_WindowFrameCpu/many:3/w:@W/h:@H/' window
  gui_frame_row "cloud page window, 10,000 entries, a row's menu open" cloud 'BM_WindowFrameCpu/many:1/w:@W/h:@H/' window
  gui_frame_row "storage browser window, empty folder" storage 'BM_StorageBrowserWindowFrameCpu/many:0/w:@W/h:@H/' window
  gui_frame_row "storage browser window, 10,000 objects" storage 'BM_StorageBrowserWindowFrameCpu/many:1/w:@W/h:@H/' window
  printf 'idle (no input, no transfer): frames drawn, CPU %% of a core (goal under 1 %%)\n'
  printf '  window signed out: %s frames, %s %%; signed in to the hub: %s frames, %s CPU s, %s %%\n' \
    "$(gui_fig window 'BM_IdleMinute/' '.frames')" "$(gui_fig window 'BM_IdleMinute/' '.cpu_pct_of_core * 1000 | round / 1000')" \
    "$(gui_fig window 'BM_IdleMinuteSignedIn' '.frames')" "$(gui_fig window 'BM_IdleMinuteSignedIn' '.cpu_s * 1000 | round / 1000')" \
    "$(gui_fig window 'BM_IdleMinuteSignedIn' '.cpu_pct_of_core * 1000 | round / 1000')"
  printf '  page idle in headless Chromium (%s s): browser %s CPU s (%s %%), daemon %s CPU s (%s %%)\n' \
    "$(gui_page 'idle page: seconds')" "$(gui_page 'idle page: browser CPU s (all its processes)')" \
    "$(gui_page 'idle page: browser % of a core')" "$(gui_page 'idle page: daemon CPU s')" "$(gui_page 'idle page: daemon % of a core')"
  printf 'memory, resident MiB (goal under 200): window after start %s; with 10,000 cloud entries %s (peak %s);\n' \
    "$(gui_fig window 'BM_StartToFirstFrame' '.rss_mib * 10 | round / 10')" \
    "$(gui_fig window 'BM_ResidentWithRows/transfers:0' '.rss_mib * 10 | round / 10')" \
    "$(gui_fig window 'BM_ResidentWithRows/transfers:0' '.peak_rss_mib * 10 | round / 10')"
  printf '  with 1,000 transfer rows %s (peak %s); page'"'"'s renderer: idle %s, cloud view %s, 10,000 entries shown %s\n' \
    "$(gui_fig window 'BM_ResidentWithRows/transfers:1' '.rss_mib * 10 | round / 10')" \
    "$(gui_fig window 'BM_ResidentWithRows/transfers:1' '.peak_rss_mib * 10 | round / 10')" \
    "$(gui_page 'idle page: renderer RSS MiB')" "$(gui_page 'cloud view, folder not open: renderer RSS MiB')" \
    "$(gui_page 'cloud folder of 10000 shown: renderer RSS MiB')"
  printf '  (JS heap %s MiB, all the browser'"'"'s processes %s MiB); storage listing of 10,000: held %s MiB, peak growth %s MiB\n' \
    "$(gui_page 'cloud folder of 10000 shown: JS heap MiB')" "$(gui_page 'cloud folder of 10000 shown: all browser processes RSS MiB')" \
    "$(gui_fig storage 'BM_ListingTaskBesideCli' '.page_held_mib * 10 | round / 10')" \
    "$(gui_fig storage 'BM_ListingTaskBesideCli' '.page_first_peak_growth_mib * 10 | round / 10')"
  printf 'start-up (goal under 1 s): process start to the first swap %s ms (mean of 5; to the first read-back %s ms);\n' \
    "$(gui_fig window 'BM_StartToFirstFrame' '.to_first_swap_ms_mean | round')" "$(gui_fig window 'BM_StartToFirstFrame' '.real_time * {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1000}[.time_unit] | round')"
  printf '  page ready %s ms (median of 7: %s)\n' "$(gui_page 'ready ms (median of 7)')" "$(gui_page 'ready ms (all)')"
  printf 'transfers, %s MiB on this route, medians of 3 (goal within 5 %% of the command line): MB/s, CPU s/GiB of the side named, peak MiB\n' "$mib"
  local r
  for r in "host|BM_GuiHostToCli/0|desktop host -> quarn recv|sender" "host|BM_GuiHostToPage/0|desktop host -> page join|sender" \
           "host|BM_CliToCli/0|quarn send -> quarn recv|sender" "join|BM_GuiJoinFromCli/0|quarn send -> desktop join|receiver" \
           "join|BM_GuiJoinFromPage/0|page host -> desktop join|receiver" "join|BM_CliRecvFromCli/0|quarn send -> quarn recv|receiver"; do
    IFS='|' read -r t n l side <<<"$r"
    n+='.*_median$'
    printf '  %-36s %8s MB/s %8s %s CPU s/GiB %8s MiB\n' "$l" "$(gui_fig "$t" "$n" '.MB_per_s | round')" \
      "$(gui_fig "$t" "$n" ".${side}_cpu_s_per_GiB * 100 | round / 100")" "$side" \
      "$(gui_fig "$t" "$n" "if .${side}_peak_rss_MiB == null then \"-\" else (.${side}_peak_rss_MiB * 10 | round / 10) end")"
  done
  printf '  window hosting -> quarn recv: %s MB/s, sender %s %% of a core, %s frames/s; quarn send: %s MB/s, %s %% of a core\n' \
    "$(gui_fig bar 'BM_WindowHostingToCli' '.MB_per_s | round')" "$(gui_fig bar 'BM_WindowHostingToCli' '.sender_core_pct * 10 | round / 10')" \
    "$(gui_fig bar 'BM_WindowHostingToCli' '.frames_per_s * 10 | round / 10')" "$(gui_fig bar 'BM_CliSendToCli' '.MB_per_s | round')" \
    "$(gui_fig bar 'BM_CliSendToCli' '.sender_core_pct * 10 | round / 10')"
}

# ---------------------------------------------------------------------------------------------
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
if wanted scp || wanted rsync || wanted small; then ssh_keys; fi
if wanted cloud || wanted daemon; then say "e2e: setting up the hosted side (PostgreSQL, provider, keyring, sign-in)"; cloud_setup; fi
daemon_page_figures=""
if wanted daemon; then say "e2e: setting up the daemons' users"; daemon_setup; fi
builds=("$bin")
[[ -n "$compare_bin" ]] && builds+=("$compare_bin")
build_tag() { [[ "$1" == "$bin" ]] && echo "" || echo " [compare]"; }
for round in $(seq 1 "$rounds"); do
  for l in "${links[@]}"; do
    use_link "$l"
    say "e2e: round $round of $rounds, ${link_title[$l]}"
    for b in "${builds[@]}"; do
      wanted quarn && quarn_run "$l" "quarn send/recv (QUIC)$(build_tag "$b")" "$b" quic "$src" "$bytes"
      wanted https && quarn_run "$l" "quarn --transport https$(build_tag "$b")" "$b" https "$src" "$bytes"
    done
    wanted scp && ssh_run "$l" scp
    wanted rsync && ssh_run "$l" rsync
    wanted iperf3 && iperf_run "$l"
    if wanted small && [[ -d "$small" ]]; then
      for b in "${builds[@]}"; do
        quarn_run "$l" "$small_count small files: quarn (QUIC)$(build_tag "$b")" "$b" quic "$small" "$small_bytes"
      done
      ssh_run "$l" tar
    fi
  done
  if wanted cloud || wanted daemon; then
    for store in s3rver folder; do
      wanted cloud || [[ "$store" == s3rver ]] || continue
      say "e2e: round $round of $rounds, ${link_title[cloud-$store]}"
      cloud_start "$store"
      wanted cloud && cloud_rows "$store"
      if wanted daemon && [[ "$store" == s3rver ]]; then
        say "e2e: round $round of $rounds, ${link_title[daemon]}"
        daemon_rows
      fi
      cloud_stop
    done
  fi
  if ((round == 1)) && wanted cpu; then say "e2e: CPU ceilings"; cpu_rows; fi
  if ((round == 1)) && [[ ",${E2E_ROWS:-}," == *",gui,"* ]]; then say "e2e: the desktop program"; gui_rows; fi
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

printf '\nquarn e2e benchmark, %s\n' "$(date -u '+%Y-%m-%d %H:%M:%S UTC')"
tools=()
command -v ssh >/dev/null && tools+=("$(ssh -V 2>&1 | cut -d, -f1)")
command -v rsync >/dev/null && tools+=("$(rsync --version | sed -n 1p | awk '{print $1, $3}')")
command -v iperf3 >/dev/null && tools+=("$(iperf3 --version | sed -n 1p | awk '{print $1, $2}')")
tools+=("$(openssl version | awk '{print $1, $2}')")
printf 'host: %s, nproc %s, load %s before / %s after; %s\n' "$(uname -r)" "$(nproc)" "$load_before" "$load_after" \
  "$(printf '%s, ' "${tools[@]}" | sed 's/, $//')"
printf 'file: %s MiB random bytes, /dev/shm to /dev/shm; small files: %s of 32 KiB; %s round(s), medians%s\n' \
  "$mib" "$small_count" "$rounds" "${quarn_passed:+; quarn with$quarn_passed}"
[[ -n "$compare_bin" ]] && printf 'build %s; [compare] rows: %s\n' "$build" "$E2E_COMPARE"
[[ -n "$size_note" ]] && printf '%s\n' "$size_note"
if wanted cloud; then
  printf 'cloud rows: %s MiB (the folder for zip: 16 files); %s, %s, node %s; CPU = the client, the hub, nghttpx and s3rver\n' \
    "$cloud_mib" "$(nghttpx --version | sed -n 1p)" "$(curl --version | sed -n 1p | awk '{print $1, $2}')" "$(node --version)"
  printf '  over the row (PostgreSQL not counted); ratio = MB/s over the curl or zip row on the same route and protocol\n'
fi
if wanted daemon; then
  printf 'daemon rows: transfers %s MiB, cloud and s3 %s MiB, through the same front; CPU adds both daemons; the\n' "$mib" "$cloud_mib"
  printf '  daemon rate is over its own time from its first request; ratio = MB/s over the command line row beside it\n'
fi
printf '%-15s %-44s %8s %10s %8s   %s\n' "link" "row" "MB/s" "CPU s/GiB" "ratio" "notes (last round)"
for key in "${row_keys[@]}"; do
  l="${key%%|*}"
  label="${key#*|}"
  m="$(median "${fig_mbps[$key]}")"
  c="$(median "${fig_cpu[$key]}")"
  base="scp ($ssh_cipher)"
  [[ "$label" == "$small_count small files:"* ]] && base="$small_count small files: tar | ssh"
  [[ "$l" == cloud-* || "$l" == daemon ]] && base="${fig_base[$key]:-}"
  ratio="-"
  if [[ "$l" != cpu && -n "${fig_mbps[$l|$base]+x}" ]]; then
    ratio="$(awk -v a="$m" -v b="$(median "${fig_mbps[$l|$base]}")" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }')"
  fi
  title="${link_title[$l]:-cpu}"
  printf '%-15s %-44s %8s %10s %8s   %s; MB/s per round: %s\n' "$title" "$label" "$m" "$c" "$ratio" "${fig_note[$key]}" \
    "$(tr -s ' ' <<<"${fig_mbps[$key]}" | sed 's/ $//')"
done
[[ ",${E2E_ROWS:-}," == *",gui,"* ]] && gui_print
if [[ -n "$daemon_page_figures" ]]; then
  jq -r --arg m "$daemon_page_minutes" '"daemon page: ready \(.readyMs) ms (median of \(.readyAll | length): \(.readyAll | join(" ")));" +
    " session of \($m) min (\(.cycles) rounds of every view, \(.hosts) sessions hosted and ended, \(.pageErrors) page errors);" +
    "\n  on the Transfers view, after GC: loaded \(.loaded.heapMiB) MiB, \(.loaded.nodes) nodes; after a first round of every view," +
    " then each minute:\n  JS heap MiB \(.heapMiB | map(tostring) | join(" ")) (growth \(.heapGrowthMiB))" +
    "\n  DOM nodes  \(.nodes | map(tostring) | join(" ")) (growth \(.nodesGrowth)); in the document" +
    " \(.attached | map(tostring) | join(" ")); element kinds changed: \(.kindsChanged | tostring)"' <<<"$daemon_page_figures"
fi
