#!/bin/sh
# Installs the Debian packages that build, tests, benchmarks and CI need.
# Quiet and offline when everything is present; safe to run any number of times.
set -eu

PACKAGES="
  build-essential
  cmake
  ninja-build
  ccache
  binutils
  pkg-config
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libisal-dev
  libevent-dev
  rapidjson-dev
  python3
  libboost-dev
  libspdlog-dev
  clang
  clang-format
  libclang-rt-14-dev
  libpixman-1-dev
  libmbedtls-dev
  zlib1g-dev
  libjpeg62-turbo-dev
  libjpeg-turbo-progs
  libvncserver-dev
  tigervnc-standalone-server
  x11-apps
  x11-xserver-utils
  x11-utils
  x11-xkb-utils
  libx11-dev
  libxext-dev
  libxfixes-dev
  libxtst-dev
  libxinerama-dev
  libxrender-dev
  libxkbcommon-dev
  libstb-dev
  xvfb
  xdotool
  xclip
  xsel
  xcompmgr
  ffmpeg
  xterm
  x11vnc
  openssl
  procps
  dbus
  dbus-daemon
  dbus-bin
  python3-dbusmock
  libsystemd0
  systemd
  util-linux
  passwd
  xdg-user-dirs
  jq
  rsync
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

# Root only when something is missing; stock Debian may have no sudo.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
        echo "install-deps: missing$missing; as root run: apt-get install$missing" >&2
        exit 1
    fi
    SUDO="sudo"
fi
echo "install-deps: installing$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
