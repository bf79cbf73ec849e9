#!/bin/sh
# Installs what is missing, builds everything and runs the demonstration.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/foundation/tarq_demo
