#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, address and undefined-behaviour sanitizers) and runs
# every fuzz target for its time from the table below, starting from its corpus in
# fuzz/corpus/<target>/. Fails when any target reports a finding (a crash, a sanitizer report, a
# failed check, a hang).
#
#   scripts/fuzz.sh [--merge] [SECONDS] [TARGET...]
#
#   SECONDS   the same time for every target instead of the table's (or $FUZZ_SECONDS)
#   TARGET    only these targets (default: every fuzz/*_fuzz.cpp)
#   --merge   afterwards, merge what the run found into fuzz/corpus/<target>/, minimised
#             (libFuzzer -merge=1): the named seeds stay, and of the rest the corpus keeps the
#             inputs that together reach whatever else the corpus and the run reached
#
# The tree is only read: each target works on a copy of its corpus in build/fuzz/corpus/<target>/,
# where new inputs go; findings go to build/fuzz/findings/ (reproduce one with
# build/fuzz/fuzz/<target> <file>). $FUZZ_JOBS targets run at a time, one core each (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Seconds per target. Measured on one core under the sanitizers: from the first hand-made seeds
# the edge coverage ("cov:") of every target stopped growing within 6 s, but for the command line
# (one edge more at 30 s) and the transaction (still rising at 50 s); from the merged corpus in
# fuzz/corpus/ it starts where it stopped, and only the transaction found new edges later (two
# at 117 s and two more at 158 s, in one of three runs of 240 s). The transaction gets the most; the others enough to go on
# growing their features. With two at a time, about 200 s in all. A target missing here gets
# defaultBudget.
declare -A budget=(
  [modnet_fuzz]=150
  [trafficlog_fuzz]=45
  [telnet_fuzz]=40
  [options_fuzz]=40
  [asciiframe_fuzz]=30
  [keys_fuzz]=30
  [hexstuff_fuzz]=20
  [netaddress_fuzz]=20
  [mbap_fuzz]=20
  [config_fuzz]=15
)
defaultBudget=30

merge=false
if [ "${1:-}" = "--merge" ]; then
  merge=true
  shift
fi
seconds=${FUZZ_SECONDS:-}
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
# Each target is one process on one core, under 1 GB; two fit a CI machine of two cores.
jobs=${FUZZ_JOBS:-$(($(nproc) >= 2 ? 2 : 1))}

if ! command -v clang++ >/dev/null || [ ! -d /usr/lib/llvm-14/lib/clang ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: clang libclang-rt-14-dev"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    clang libclang-rt-14-dev
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  # Longest first: with several at a time the run ends soonest.
  mapfile -t targets < <(for source in fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    echo "${budget[$name]:-$defaultBudget} $name"
  done | sort -k1,1nr -k2 | cut -d' ' -f2)
fi

out="$root/build/fuzz"
findings="$out/findings"
mkdir -p "$findings"

# Runs one target over its working copy; the status is libFuzzer's.
run() {
  local target=$1 time=$2
  local work="$out/corpus/$target" seeds="$root/fuzz/corpus/$target"
  mkdir -p "$work"
  if [ -d "$seeds" ]; then cp -n "$seeds"/* "$work"/ 2>/dev/null || true; fi
  # Input from /dev/null: no target may take keys from whoever runs this.
  "$out/fuzz/$target" -max_total_time="$time" -max_len=2048 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$work" </dev/null >"$out/$target.log" 2>&1
}

report() {
  local target=$1 status=$2 log="$out/$1.log"
  local execs cov
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -ne 0 ]; then
    echo "== $target: FINDING after ${execs:-?} runs (log: $log)"
    grep -E "^(${target}:|==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)" "$log" |
      head -20 || true
    return 1
  fi
  echo "== $target: ${execs:-?} runs, coverage ${cov:-?}, no finding"
}

# At most $jobs targets at a time; each reports when it ends.
declare -A running=()
failed=()
reapOne() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status" || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  if [ ! -x "$out/fuzz/$target" ]; then
    echo "fuzz: no target $target" >&2
    exit 2
  fi
  time=${seconds:-${budget[$target]:-$defaultBudget}}
  echo "-- $target: ${time} s"
  run "$target" "$time" &
  running[$!]=$target
  while [ ${#running[@]} -ge "$jobs" ]; do reapOne; done
done
while [ ${#running[@]} -gt 0 ]; do reapOne; done

if $merge; then
  for target in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/$target"
    merged="$out/merged/$target"
    rm -rf "$merged"
    mkdir -p "$merged" "$seeds"
    # Seeds with names of their own (what they show) stay; libFuzzer adds to them what else
    # reaches more, named by its SHA-1.
    find "$seeds" -maxdepth 1 -type f ! -regex '.*/[0-9a-f]\{40\}' -exec cp {} "$merged"/ \;
    if ! "$out/fuzz/$target" -merge=1 -max_len=2048 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$target-" "$merged" "$seeds" "$out/corpus/$target" \
      </dev/null >"$out/$target.merge.log" 2>&1 || [ -z "$(ls -A "$merged")" ] ||
      grep -q "Test unit written" "$out/$target.merge.log"; then
      echo "== $target: merge failed, corpus left as it was (log: $out/$target.merge.log)"
      failed+=("$target")
      continue
    fi
    rm -f "$seeds"/*
    cp "$merged"/* "$seeds"/
    echo "== $target: corpus of $(find "$seeds" -type f | wc -l) inputs merged into $seeds"
  done
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"
