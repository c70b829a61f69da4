#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, address and undefined-behaviour sanitizers) and runs
# every fuzz target for a bounded time, starting from its seed corpus in fuzz/corpus/<target>/.
# Fails when any target reports a finding (a crash, a sanitizer report, a failed check, a hang).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]    SECONDS per target, default 60 (or $FUZZ_SECONDS)
#
# New inputs the fuzzer finds go to build/fuzz/corpus/<target>/, findings to
# build/fuzz/findings/ (reproduce one with: build/fuzz/fuzz/<target> <file>).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-${FUZZ_SECONDS:-60}}
shift || true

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
  targets=()
  for source in fuzz/*_fuzz.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

findings="$root/build/fuzz/findings"
mkdir -p "$findings"
failed=()
for target in "${targets[@]}"; do
  work="$root/build/fuzz/corpus/$target"
  seeds="$root/fuzz/corpus/$target"
  mkdir -p "$work" "$seeds"
  log="$root/build/fuzz/$target.log"
  echo "== $target: ${seconds} s"
  status=0
  # Input from /dev/null: no target may take keys from whoever runs this.
  "$root/build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=2048 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$work" "$seeds" </dev/null >"$log" 2>&1 || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    grep -E "^(${target}:|==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)" "$log" |
      head -20 || true
    echo "   FINDING after ${execs:-?} runs (log: $log)"
  else
    echo "   ${execs:-?} runs, no finding"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"
