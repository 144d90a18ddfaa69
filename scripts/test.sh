#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything (tests and
# benchmarks included) and runs every test. Test fixtures start their own
# Xvfb displays, korvel-server instances and browsers on loopback.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build -j"$(nproc)" --output-on-failure --timeout 600
