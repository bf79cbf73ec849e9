#!/bin/sh
# Installs what is missing, builds everything and runs the stand-in host on
# libscreenrelay.so: it loads the plug-in and prints what it registered.
# With "link" it runs two host processes whose desktop sessions talk over a
# loopback TCP connection instead.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ "${1:-}" = link ]; then
  exec sh host/tests/two_process_demo.sh build/default/host/screenrelay_host \
    build/default/desktop_plugin/libscreenrelay.so
fi
exec build/default/host/screenrelay_host build/default/desktop_plugin/libscreenrelay.so
