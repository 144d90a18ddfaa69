#!/usr/bin/env bash
# Installs what KORVEL needs, builds it and starts it with its local UI.
# Extra arguments go to korvel (for example --ui-bind=127.0.0.1:18000).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build --target korvel
exec build/src/app/korvel --open-browser "$@"
