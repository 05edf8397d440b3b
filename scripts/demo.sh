#!/usr/bin/env bash
# Builds everything, then shows the client's command line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
./build/tunnel --help
