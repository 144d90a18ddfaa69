#!/usr/bin/env bash
# Installs every Debian package and npm module that KORVEL's build, the program
# and its tests need. Safe to run again: apt and npm skip what is already there.
set -euo pipefail

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps.sh: run as root (apt-get install needs it)" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  libboost-dev libboost-system-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest
  # WebRTC
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice libnice-dev
  # capture, imaging
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libturbojpeg0-dev
  libswscale-dev libavutil-dev
  # account/signalling server storage
  libsqlite3-dev sqlite3
  # programs KORVEL starts
  ffmpeg xdotool xdg-utils
  # remote input reads the pointer position over xcb
  libxcb1-dev
  # tests: X server, browser, independent WebRTC peer, TURN server
  xvfb x11-utils chromium python3-aiortc coturn openssl ca-certificates procps
)

apt-get update -qq
apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
# The page tests need node and npm; the machine image may already ship them.
if ! command -v npm >/dev/null; then
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# Page tests drive Debian's chromium through playwright-core (no browser download).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -f "$here/tests/e2e/package.json" ]]; then
  (cd "$here/tests/e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent)
fi
