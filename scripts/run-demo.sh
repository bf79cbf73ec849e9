#!/bin/sh
# Installs what is missing, builds everything and runs the stand-in host on
# libscreenrelay.so: it loads the plug-in and prints what it registered.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/host/screenrelay_host build/default/desktop_plugin/libscreenrelay.so
