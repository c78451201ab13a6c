#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one for a while.
#
#   bash scripts/fuzz.sh            # 60 s per target
#   bash scripts/fuzz.sh 45         # 45 s per target
#   FUZZ_SECONDS=3600 bash scripts/fuzz.sh
#   bash scripts/fuzz.sh 600 fuzz_await fuzz_csq   # only these targets
#
# Each target starts from a copy of its seeds (fuzz/corpus/<target>/) in
# build-fuzz/corpus/<target>/, which also keeps what earlier runs found; the
# repository's corpus is never written. A crash, a leak, a time-out or a
# broken invariant fails the script; the input that did it is left in
# build-fuzz/artifacts/<target>/ and the target's output in
# build-fuzz/logs/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-${FUZZ_SECONDS:-60}}
if [ $# -gt 0 ]; then shift; fi
targets=(fuzz_await fuzz_csq fuzz_reply_scan fuzz_log_text fuzz_sim_parser fuzz_run_record fuzz_telnet)
if [ $# -gt 0 ]; then targets=("$@"); fi

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
cxx=${FUZZ_CXX:-$(command -v clang++-14 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
  echo "fuzz.sh: clang++ not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 2
fi

# Longest input per target: a whole provisioning dialogue fits in each, and
# a run record line several times over.
declare -A max_len=([fuzz_await]=2048 [fuzz_csq]=512 [fuzz_reply_scan]=1024 [fuzz_log_text]=4096
                    [fuzz_sim_parser]=4096 [fuzz_run_record]=2048 [fuzz_telnet]=2048)
# Tokens worth trying, by what the target reads.
declare -A dict=([fuzz_await]=modem_replies [fuzz_csq]=modem_replies [fuzz_reply_scan]=modem_replies
                 [fuzz_log_text]=modem_replies [fuzz_sim_parser]=modem_commands
                 [fuzz_run_record]=run_records [fuzz_telnet]=telnet)

cmake -S fuzz -B "$build_dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

build_abs=$(cd "$build_dir" && pwd)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
summary=()
for t in "${targets[@]}"; do
  if [ -z "${max_len[$t]:-}" ]; then
    echo "fuzz.sh: unknown target $t" >&2
    exit 2
  fi
  corpus="$build_abs/corpus/$t"
  artifacts="$build_abs/artifacts/$t"
  work="$build_abs/work/$t"
  log="$build_abs/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$work" "$(dirname "$log")"
  cp fuzz/corpus/"$t"/* "$corpus"/
  rm -f "$work"/fuzz-*.log "$artifacts"/*

  echo "== $t: ${seconds}s"
  status=0
  # With -jobs the run happens in a worker whose output goes to
  # fuzz-0.log in the working directory.
  (cd "$work" && "$build_abs/$t" "$corpus" \
      -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
      -detect_leaks=1 -print_final_stats=1 -jobs=1 -workers=1 \
      -dict="$root/fuzz/dict/${dict[$t]}.dict" \
      -artifact_prefix="$artifacts/" >/dev/null 2>&1) || status=$?
  cp "$work/fuzz-0.log" "$log" 2>/dev/null || true

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+.* cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ "$status" -ne 0 ] || grep -qE '^SUMMARY: |ERROR: libFuzzer|ERROR: LeakSanitizer' "$log"; then
    failed+=("$t")
    summary+=("$(printf '%-16s FAILED (see %s)' "$t" "$log")")
    echo "-- $t failed; the end of its output:"
    tail -n 40 "$log"
    for a in "$artifacts"/*; do
      [ -e "$a" ] && echo "-- reproduce: $build_abs/$t $a"
    done
  else
    summary+=("$(printf '%-16s runs %-10s cov %-5s ft %-6s corpus %-5s exec/s %s' \
      "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "${speed:-?}")")
  fi
done

echo
echo "Fuzzing, ${seconds}s per target:"
printf '  %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "Failed: ${failed[*]}" >&2
  exit 1
fi
