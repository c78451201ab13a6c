#!/usr/bin/env bash
# Modems behind ser2net on loopback against modems on local ptys, for
# bench/report.sh. Prints "name: value" lines:
#   local_run_ms / network_run_ms   medians of RUNS full runs (--baud 9600)
#   network_over_local_ms           the difference of the two medians
#   batch1_wall_ms / batch32_wall_ms / batch32_ratio
#                                   one modem, then 32 at once, over ser2net
#   detect_ms / detect_limit_ms     detection of a modem at 9600 over RFC 2217,
#                                   and the rates' limits plus a round trip each
#
#   bash bench/network.sh CLI SIM [RUNS]    (exit 77 without ser2net)
set -uo pipefail
cli=$1 sim=$2 runs=${3:-5}
ser2net=$(command -v ser2net || echo /usr/sbin/ser2net)
[ -x "$ser2net" ] || { echo "ser2net is not installed (scripts/setup.sh)" >&2; exit 77; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vz_bench_net_XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
export VAVAVEDIZA_STATE_DIR=$tmp/state VAVAVEDIZA_SYSFS=$tmp/sys VAVAVEDIZA_DEVROOT=$tmp/dev VAVAVEDIZA_PORTS= TERM=dumb
mkdir -p "$tmp/sys" "$tmp/dev"

now_ms() { date +%s%3N; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
listening() { grep -q "0100007F:$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
duration() { sed -n 's/.*"duration_ms":\([0-9]*\),"started_at".*/\1/p'; }

# count: simulators at $tmp/m0.., ser2net in front of each at ${ports[i]}.
start() {
  local count=$1 i
  : >"$tmp/ser2net.yaml"
  ports=()
  for ((i = 0; i < count; i++)); do
    "$sim" --link "$tmp/m$i" --baud 9600 --restart-ms 150 --ota-ms 200 >/dev/null 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < count; i++)); do
    for _ in $(seq 100); do [ -e "$tmp/m$i" ] && break; sleep 0.05; done
    ports+=("$(free_port)")
    # chardelay off: ser2net would otherwise hold back what the modem
    # sends for a few character times to gather more of it.
    printf 'connection: &m%d\n  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n  connector: serialdev,%s,9600n81,local\n  options:\n    chardelay: false\n' \
      "$i" "${ports[i]}" "$(readlink -f "$tmp/m$i")" >>"$tmp/ser2net.yaml"
  done
  "$ser2net" -n -d -c "$tmp/ser2net.yaml" -P "$tmp/ser2net.pid" >/dev/null 2>&1 &
  pids+=($!)
  for ((i = 0; i < count; i++)); do
    for _ in $(seq 100); do listening "${ports[i]}" && break; sleep 0.05; done
  done
}
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  pids=()
  rm -f "$tmp"/m*
}

start 1
local_runs=() network_runs=()
for ((r = 0; r < runs; r++)); do
  local_runs+=("$("$cli" --port "$tmp/m0" --baud 9600 --mdn 5551234567 --json 2>/dev/null | duration)")
  network_runs+=("$("$cli" --port "rfc2217://127.0.0.1:${ports[0]}" --baud 9600 --mdn 5551234567 --json 2>/dev/null | duration)")
done
local_ms=$(printf '%s\n' "${local_runs[@]}" | median)
network_ms=$(printf '%s\n' "${network_runs[@]}" | median)
echo "local_run_ms: $local_ms"
echo "network_run_ms: $network_ms"
echo "network_over_local_ms: $((network_ms - local_ms))"

# Detection at 9600: the four faster rates stay silent for their whole
# limit, 9600 answers within its own; each rate may add a round trip.
t0=$(now_ms)
"$cli" --port "rfc2217://127.0.0.1:${ports[0]}" --baud 9600 --mdn 5551234567 >/dev/null 2>&1
given=$(($(now_ms) - t0))
t0=$(now_ms)
record=$("$cli" --port "rfc2217://127.0.0.1:${ports[0]}" --mdn 5551234567 --json 2>/dev/null)
detect_ms=$(($(now_ms) - t0 - given))
rtt=$(sed -n 's/.*"round_trip_ms":\([0-9]*\).*/\1/p' <<<"$record")
limit=0
for rate in 115200 57600 38400 19200 9600; do
  limit=$((limit + 500 + (500 * 1000 + rate - 1) / rate + ${rtt:-0}))
done
echo "detect_ms: $detect_ms"
echo "detect_limit_ms: $limit"

stop

# One modem and 32 alike, each a batch (detection included).
start 32
for ((i = 0; i < 32; i++)); do echo "rfc2217://127.0.0.1:${ports[i]},$((5551000000 + i))"; done >"$tmp/batch.txt"
head -n1 "$tmp/batch.txt" >"$tmp/one.txt"
t0=$(now_ms)
"$cli" --batch "$tmp/one.txt" >/dev/null 2>&1
one=$(($(now_ms) - t0))
t0=$(now_ms)
"$cli" --batch "$tmp/batch.txt" >"$tmp/batch.out" 2>/dev/null
status=$?
all=$(($(now_ms) - t0))
stop
echo "batch1_wall_ms: $one"
echo "batch32_wall_ms: $all"
echo "batch32_status: $status"
echo "batch32_ratio: $(awk -v a="$all" -v b="$one" 'BEGIN { printf "%.3f", a / b }')"
