#!/usr/bin/env bash
# Builds VORTEN and runs every test (release build). Installs what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
ctest --preset release "$@"
