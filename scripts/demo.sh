#!/usr/bin/env bash
# Builds VORTEN and the slave simulator, starts the simulator on a pty and runs VORTEN in this
# terminal with COM1 wired to it. The simulator is stopped when VORTEN ends, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
echo "Building VORTEN and the slave simulator..."
cmake --preset release >/dev/null
cmake --build --preset release --target vorten vorten-slave >/dev/null
bin=build/release
workdir=$(mktemp -d)
link="$workdir/com1"
"$bin/tools/vorten-slave/vorten-slave" --link "$link" >"$workdir/slave.out" 2>&1 &
slave=$!
cleanup() { kill "$slave" 2>/dev/null || true; wait "$slave" 2>/dev/null || true; rm -rf "$workdir"; }
trap cleanup EXIT INT TERM HUP
for _ in $(seq 100); do [ -e "$link" ] && break; sleep 0.05; done
[ -e "$link" ] || { cat "$workdir/slave.out"; echo "the slave simulator did not start" >&2; exit 1; }
VORTEN_COM1="$link" "$bin/app/vorten"
