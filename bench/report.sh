#!/usr/bin/env bash
# Installs what is needed, builds in Release into build-bench/, runs every
# benchmark and prints one table: each figure beside its target, PASS or
# FAIL (INFO: a figure reported without a target). The raw output of each
# benchmark stays in build-bench/bench-report/.
#
#   bash bench/report.sh [IDLE_SECONDS]     (default 60)
set -uo pipefail
cd "$(dirname "$0")/.."
idle_seconds=${1:-60}

bash scripts/setup.sh || exit 1
build=build-bench
out=$build/bench-report
# Only the program, the simulator and the benchmarks: no tests.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVZ_BUILD_TESTS=OFF -DVZ_BUILD_BENCH=ON >/dev/null || exit 1
cmake --build "$build" -j "$(nproc)" >"$build/bench-build.log" 2>&1 ||
  { tail -30 "$build/bench-build.log"; exit 1; }
mkdir -p "$out"
# The runs' records stay with the figures, away from the user's own.
export VAVAVEDIZA_STATE_DIR=$PWD/$out/state

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run() {  # name, command...
  local name=$1
  shift
  echo "running $name ..."
  "$@" >"$out/$name.txt" 2>"$out/$name.err"
  echo $? >"$out/$name.rc"
}
run probe "$build/bench/vz_bench_probe"
run next_modem "$build/bench/vz_bench_next_modem"
run log env QT_QPA_PLATFORM=offscreen "$build/bench/vz_bench_log"
run run env QT_QPA_PLATFORM=offscreen "$build/bench/vz_bench_run" --runs 5
run program bash bench/idle_cpu.sh -s "$idle_seconds" -n 5 -b "$build"
run flood bash tests/e2e/flood_test.sh "$build/app/vavavediza" "$build/sim/vavavediza-sim"
run batch "$build/bench/vz_bench_batch" --sizes 1,8,32 --restart-ms 1000 --ota-ms 2000
# On the disk of the build, where a station's state folder would be.
run claim "$build/bench/vz_bench_claim" --dir "$PWD/$out"
run history "$build/bench/vz_bench_history" --records 100000
run chain "$build/bench/vz_bench_chain" --records 100000 --dir "$PWD/$out"
run station "$build/bench/vz_bench_station" --seconds "$idle_seconds"
run shop "$build/bench/vz_bench_shop" --rounds 3
run network bash bench/network.sh "$build/cli/vavavediza-cli" "$build/sim/vavavediza-sim" 5
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# The number after "name: " in a benchmark's output; empty when missing.
value() { sed -n "s/^$2: *\([-0-9.]*\).*/\1/p" "$out/$1.txt" | head -1; }
# Probe: "<time> <steps>" of the line for a modem at `rate`, when found there.
probe() {
  sed -n "s/^modem at *$1 baud: found at $1 after \([0-9]*\) step(s) in *\([0-9.]*\) ms.*/\2 \1/p" \
    "$out/probe.txt" | head -1
}

rows=()
failed=0
row() {  # figure, measured, target, verdict
  rows+=("$1|$2|$3|$4")
  [ "$4" = PASS ] || [ "$4" = INFO ] || failed=$((failed + 1))
}
# PASS when the awk condition on v holds; FAIL when it does not or v is empty.
verdict() { [ -n "$1" ] && awk -v v="$1" "BEGIN { exit !($2) }" && echo PASS || echo FAIL; }
missing() { echo "not measured (see $out/$1.err)"; }

# Reply latency and full runs.
lat_med=$(value run reply_latency_median)
lat_max=$(value run reply_latency_max)
run_max=$(value run run_time_max)
run_med=$(value run run_time_median)
run_floor=$(sed -n 's/^run_time_max: .*(floor \([0-9]*\) ms).*/\1/p' "$out/run.txt")
run_over=$(value run run_over_floor_max)
runs_failed=$(sed -n 's/^failed_runs: \([0-9]*\).*/\1/p' "$out/run.txt")
if [ -n "$lat_med" ]; then
  row "reply-to-handling latency, median" "$lat_med ms" "under 11 ms (100 ms budget / 9 replies)" \
    "$(verdict "$lat_med" 'v < 100 / 9')"
  row "reply-to-handling latency, max" "$lat_max ms" "under 100 ms (the run's budget)" \
    "$(verdict "$lat_max" 'v < 100')"
  run_med_over=$(awk -v m="$run_med" -v f="$run_floor" 'BEGIN { printf "%.1f", m - f }')
  v=$(verdict "$run_med_over" 'v <= 10')
  [ "${runs_failed:-1}" = 0 ] || v=FAIL
  row "full run, median of 5" "$run_med ms = floor $run_floor + $run_med_over" "at most 10 ms over the floor" "$v"
  v=$(verdict "$run_over" 'v <= 25')
  [ "${runs_failed:-1}" = 0 ] || v=FAIL
  row "full run, slowest of 5" "$run_max ms = floor $run_floor + $run_over" "at most 25 ms over the floor" "$v"
  modem_ms=$(value run modem_answers_median)
  [ -z "$modem_ms" ] || row "full run: of the time over the floor, the simulated modem's own answers" \
    "$modem_ms ms (median run)" "reported" INFO
else
  row "reply-to-handling latency" "$(missing run)" "" FAIL
  row "full run against its floor" "$(missing run)" "" FAIL
fi

# Probe: the fixed wait of 500 ms per speed tried is the ceiling; the wait
# ends early once the answer is in.
for rate in 115200 9600; do
  read -r t steps <<<"$(probe $rate)"
  if [ -n "${t:-}" ]; then
    row "probe finds a modem at $rate" "$t ms, $steps speed(s) tried" \
      "at most 500 ms per speed tried: $((steps * 500)) ms" \
      "$(verdict "$t" "v <= $steps * 500")"
  else
    row "probe finds a modem at $rate" "$(missing probe)" "found, 500 ms per speed" FAIL
  fi
done

paced=$(sed -n 's/^line-paced modem at *300 baud: \([a-z ]*\) after \([0-9]*\) step(s) in *\([0-9.]*\) ms.*/\1 in \3 ms, \2 steps/p' \
  "$out/probe.txt" | head -1)
if [ -n "$paced" ]; then
  v=FAIL
  case "$paced" in found*) v=PASS ;; esac
  row "probe finds a line-paced modem at 300" "$paced" "found" "$v"
else
  row "probe finds a line-paced modem at 300" "$(missing probe)" "found" FAIL
fi

# The next modem: from its arrival at another rate to the rate being found.
next_rows=$(sed -n 's/^modem at *\([0-9]*\) baud: found \([0-9]*\) ms after it was attached, \([0-9]*\) rate(s) tried (bound: .* = \([0-9]*\) ms)/\1 \2 \3 \4/p' \
  "$out/next_modem.txt")
if [ -n "$next_rows" ]; then
  while read -r rate ms tried bound; do
    row "next modem at $rate found after it is attached" "$ms ms, $tried rate(s) tried" \
      "under 2 poll cycles + a cycle and the probe's wait per rate tried: $bound ms" \
      "$(verdict "$ms" "v < $bound")"
  done <<<"$next_rows"
else
  row "next modem found after it is attached" "$(missing next_modem)" "found" FAIL
fi

# Modems behind ser2net on loopback against local ptys.
net_local=$(value network local_run_ms)
net_over=$(value network network_over_local_ms)
if [ -n "$net_over" ]; then
  row "full run over ser2net (rfc2217://), median of 5" "$(value network network_run_ms) ms = local $net_local + $net_over" \
    "at most 10 ms over the same run on a local pty" "$(verdict "$net_over" 'v <= 10')"
  ratio=$(value network batch32_ratio)
  v=$(verdict "$ratio" 'v <= 1.05')
  [ "$(value network batch32_status)" = 0 ] || v=FAIL
  row "batch of 32 over ser2net, wall time against one modem's" \
    "$ratio ($(value network batch32_wall_ms) ms / $(value network batch1_wall_ms) ms)" "at most 1.05" "$v"
  limit=$(value network detect_limit_ms)
  row "detection at 9600 over RFC 2217" "$(value network detect_ms) ms" \
    "at most the rates' limits plus a round trip each: $limit ms" "$(verdict "$(value network detect_ms)" "v <= $limit")"
else
  row "modems over ser2net" "$(missing network)" "" FAIL
fi

# Idle CPU: only a window with polls going on counts. After start-up, and
# after a run: its status line's timer and the result shown cost nothing
# once it ended.
idle_row() {  # figures' name in program.txt, the row's title
  local cpu polls secs v
  cpu=$(value program "$1_cpu")
  polls=$(value program "$1_polls")
  secs=$(sed -n "s/^$1_cpu_time: .* in \([0-9.]*\) s.*/\1/p" "$out/program.txt")
  if [ -n "$cpu" ]; then
    v=$(verdict "$cpu" 'v < 1')
    [ "${polls:-0}" -gt 0 ] || v=FAIL
    row "$2 over ${secs} s (${polls} polls answered)" "$cpu % of one core" "under 1 %" "$v"
  else
    row "$2" "$(missing program)" "under 1 %" FAIL
  fi
}
idle_row idle "idle CPU"
idle_row idle_after_run "idle CPU after a run"

rss=$(value run peak_rss)
if [ -n "$rss" ]; then
  row "peak RSS through full runs" "$rss MB" "under 80 MB" "$(verdict "$rss" 'v < 80')"
else
  row "peak RSS through full runs" "$(missing run)" "under 80 MB" FAIL
fi

# Peak memory of the real program while the modem floods a run.
junk=$(value flood peak_rss_junk)
long_line=$(value flood peak_rss_long_line)
if [ -n "$junk" ] && [ -n "$long_line" ]; then
  v=$(verdict "$junk" 'v < 100')
  [ "$(verdict "$long_line" 'v < 100')" = PASS ] || v=FAIL
  [ "$(cat "$out/flood.rc")" = 0 ] || v=FAIL  # a run that did not end as it should
  row "peak memory under a flooding modem" "$junk MB (30 s of junk), $long_line MB (one 10 MB line)" "under 100 MB" "$v"
else
  row "peak memory under a flooding modem" "$(missing flood)" "under 100 MB" FAIL
fi

small=$(value log log_append_1000)
large=$(value log log_append_49000)
ratio=$(value log log_append_ratio)
if [ -n "$ratio" ]; then
  row "log append at 1,000 vs 49,000 lines (the window keeps 50,000)" "$small ms vs $large ms (${ratio}x)" \
    "within 2x" "$(verdict "$ratio" 'v <= 2')"
else
  row "log append at 1,000 vs 49,000 lines" "$(missing log)" "within 2x" FAIL
fi

startup=$(value program startup_to_port_dialog)
if [ -n "$startup" ]; then
  row "start-up to the port dialog shown (median of 5)" "$startup ms" "under 300 ms" \
    "$(verdict "$startup" 'v < 300')"
else
  row "start-up to the port dialog shown" "$(missing program)" "under 300 ms" FAIL
fi

# Batches: many modems at once through the command-line program's code,
# each with the same modem timing, against one modem alone.
one=$(value batch batch_1_wall_ms)
for n in 8 32; do
  ratio=$(value batch "batch_${n}_wall_ratio")
  wall=$(value batch "batch_${n}_wall_ms")
  ok=$(sed -n "s/^batch_${n}_succeeded: \([0-9]*\) of \([0-9]*\).*/\1 \2/p" "$out/batch.txt")
  if [ -n "$ratio" ]; then
    v=$(verdict "$ratio" 'v <= 1.15')
    read -r good all <<<"$ok"
    [ "${good:-0}" = "${all:-x}" ] || v=FAIL
    row "batch of $n modems: wall time / one modem's" "$ratio ($wall ms vs $one ms, ${good:-0} of $n succeeded)" \
      "at most 1.15" "$v"
  else
    row "batch of $n modems: wall time / one modem's" "$(missing batch)" "at most 1.15" FAIL
  fi
done
cpu=$(value batch batch_32_cpu_ms_per_modem)
if [ -n "$cpu" ]; then
  row "batch of 32: CPU time per modem (whole run)" "$cpu ms" "reported" INFO
else
  row "batch of 32: CPU time per modem" "$(missing batch)" "reported" FAIL
fi
rss=$(value batch batch_32_peak_rss_mb_per_modem)
if [ -n "$rss" ]; then
  row "batch of 32: peak RSS per modem" "$rss MB" "under 10 MB" "$(verdict "$rss" 'v < 10')"
else
  row "batch of 32: peak RSS per modem" "$(missing batch)" "under 10 MB" FAIL
fi
ratio=$(value batch stalled_batch_ratio)
if [ -n "$ratio" ]; then
  seven=$(value batch stalled_batch_7_healthy_ms)
  eight=$(value batch stalled_batch_8_healthy_ms)
  row "batch of 8, one line full: the other 7 / 8 healthy" "$ratio ($seven ms vs $eight ms)" "at most 1.02" \
    "$(verdict "$ratio" 'v <= 1.02')"
else
  row "batch of 8, one line full: the other 7 / 8 healthy" "$(missing batch)" "at most 1.02" FAIL
fi

# The claim stores: a claim is ClaimEntry and Finish, two transactions
# (synced to the disk on SQLite; on PostgreSQL committed on a server of the
# bench's own with fsync on, over TCP).
for store in "|SQLite" "postgresql_|PostgreSQL"; do
  key=${store%%|*}
  name=${store#*|}
  for procs in one_process two_processes; do
    cps=$(value claim "claims_per_second_$key$procs")
    what=$(sed -n "s/^claims_per_second_$key$procs: [0-9]* *\(.*\)/\1/p" "$out/claim.txt")
    if [ -n "$cps" ] && [ "$(cat "$out/claim.rc")" = 0 ]; then
      row "claims per second on the $name store, ${procs/_/ }" "$cps $what" "reported" INFO
    else
      row "claims per second on the $name store, ${procs/_/ }" "$(missing claim)" "reported" FAIL
    fi
  done
done
# The command line's questions over a long history, each a process of its
# own.
records=$(sed -n 's/^records: \([0-9]*\).*/\1/p' "$out/history.txt")
for q in "history_last_20|--history (the last 20)" "history_by_mdn|--history --mdn (every line looked at)" \
  "stats|--stats (every record read)"; do
  name=${q%%|*}
  what=${q#*|}
  ms=$(value history "${name}_ms")
  if [ -n "$ms" ]; then
    rss=$(sed -n "s/^${name}_ms: .*peak RSS \([0-9.]*\) MB.*/\1/p" "$out/history.txt")
    row "$what over $records records" "$ms ms (peak RSS $rss MB)" "under 1,000 ms" "$(verdict "$ms" 'v < 1000')"
  else
    row "$what over 100,000 records" "$(missing history)" "under 1,000 ms" FAIL
  fi
done
ms=$(value history history_all_csv_ms)
if [ -n "$ms" ]; then
  row "--history --since --csv: every record as CSV" "$ms ms" "reported" INFO
else
  row "--history --since --csv: every record as CSV" "$(missing history)" "reported" FAIL
fi

# The records' chain: an append to a long file costs what one to a short
# file does (its last line is read, not the file); the whole check reported.
small_ms=$(value chain append_small_file_ms)
large_ms=$(value chain append_large_file_ms)
if [ -n "$small_ms" ] && [ -n "$large_ms" ]; then
  row "append to runs.jsonl of 100,000 records (synced)" "$large_ms ms (10 records: $small_ms ms)" \
    "under 2 x the short file's + 1 ms" "$(verdict "$large_ms" "v < 2 * $small_ms + 1")"
else
  row "append to runs.jsonl of 100,000 records (synced)" "$(missing chain)" "under 2 x the short file's + 1 ms" FAIL
fi
ms=$(value chain verify_ms)
if [ -n "$ms" ]; then
  row "--verify-records over 100,000 records" "$ms ms" "reported" INFO
else
  row "--verify-records over 100,000 records" "$(missing chain)" "reported" FAIL
fi

# A station: a modem attached to its run, and 16 empty slots.
arrivals=$(sed -n 's/^with its port at *\([0-9]*\) baud: run started \([0-9]*\) ms after it was attached, first command at \([0-9]*\) ms, \([0-9]*\) rate(s) tried (bound: .* = \([0-9]*\) ms; .* = \([0-9]*\) ms)/\1 \2 \3 \4 \5 \6/p' \
  "$out/station.txt")
if [ -n "$arrivals" ]; then
  while read -r rate started first tried bound bound_first; do
    row "station: modem at $rate attached with its port, to its run / first command" \
      "$started ms / $first ms, $tried rate(s) tried" \
      "under a poll cycle + the probe's wait per rate tried + the settle time: $bound ms / + the run's 2 s pause: $bound_first ms" \
      "$(verdict "$started" "v < $bound && $first < $bound_first")"
  done <<<"$arrivals"
else
  row "station: modem attached to its run" "$(missing station)" "found, within its bound" FAIL
fi
staying=$(sed -n 's/^on a staying adapter at *\([0-9]*\) baud: run started \([0-9]*\) ms after it was attached, first command at \([0-9]*\) ms (bound: .* = \([0-9]*\) ms; .* = \([0-9]*\) ms)/\1 \2 \3 \4 \5/p' \
  "$out/station.txt")
if [ -n "$staying" ]; then
  read -r rate started first bound bound_first <<<"$staying"
  row "station: modem at $rate on an adapter whose line was silent, to its run / first command" \
    "$started ms / $first ms" \
    "under 2 poll cycles + a cycle and the probe's wait per rate + the settle time: $bound ms / $bound_first ms" \
    "$(verdict "$started" "v < $bound && $first < $bound_first")"
else
  row "station: modem on a silent adapter to its run" "$(missing station)" "within its bound" FAIL
fi
for what in "empty_adapters|16 adapters without a modem" "absent_ports|16 ports not there"; do
  name=${what%%|*}
  cpu=$(value station "station_cpu_16_$name")
  if [ -n "$cpu" ]; then
    row "station CPU, ${what#*|}" "$cpu % of one core" "under 1 %" "$(verdict "$cpu" 'v < 1')"
  else
    row "station CPU, ${what#*|}" "$(missing station)" "under 1 %" FAIL
  fi
done
# 8 slots on a disk that stalls each sync of runs.jsonl for 2 s: the
# slowest run against the same station's on a disk that does not stall.
stalled=$(value station station_stalled_disk_run_over_floor)
if [ -n "$stalled" ]; then
  row "station of 8 slots, records on a disk that stalls each write 2 s: slowest run over its floor" \
    "$stalled" "within 1.02" "$(verdict "$stalled" 'v <= 1.02')"
else
  row "station of 8 slots on a stalled disk" "$(missing station)" "run over floor within 1.02" FAIL
fi

# The shop's page: a station of 16 slots with 100 clients on /events, against
# the same station unwatched.
shop_ratio=$(value shop shop_ratio)
if [ -n "$shop_ratio" ]; then
  v=$(verdict "$shop_ratio" 'v <= 1.02')
  [ "$(value shop shop_ok)" = 1 ] || v=FAIL
  row "station of 16 slots with 100 clients on /events: its run over the same unwatched" \
    "$shop_ratio ($(value shop shop_watched_ms) vs $(value shop shop_unwatched_ms) ms)" "within 1.02" "$v"
  row "the page's CPU per client over the station's run" "$(value shop shop_cpu_per_client_ms) ms" "reported" INFO
else
  row "station of 16 slots with 100 clients on /events" "$(missing shop)" "within 1.02" FAIL
fi

echo
printf '%s\n' "${rows[@]}" | awk -F'|' '
  { for (i = 1; i <= 4; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    split("figure|measured|target|result", head, "|")
    for (i = 1; i <= 4; i++) if (length(head[i]) > w[i]) w[i] = length(head[i])
    fmt = "%-" w[1] "s | %-" w[2] "s | %-" w[3] "s | %s\n"
    printf fmt, head[1], head[2], head[3], head[4]
    line = ""
    for (i = 1; i <= 4; i++) { s = sprintf("%" w[i] "s", ""); gsub(/ /, "-", s); line = line s (i < 4 ? "-|-" : "") }
    print line
    for (r = 1; r <= NR; r++) printf fmt, cell[r, 1], cell[r, 2], cell[r, 3], cell[r, 4]
  }'
echo
echo "load average (1, 5, 15 min): $load_before before, $load_after after, on $(nproc) cores"
echo "raw output and methods: $out/"
[ "$failed" -eq 0 ]
