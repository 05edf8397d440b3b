#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (installing it when missing) and
# runs each for the given number of seconds (default 120).
# clang 14 cannot compile the project: libstdc++ 12's std::expected needs a newer clang.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-120}

missing=()
for p in clang-19 libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
scripts/setup.sh --deps-only

CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNNEL_FUZZ=ON >/dev/null
ninja -C build-fuzz frame_fuzz mux_fuzz
for f in frame_fuzz mux_fuzz; do
  mkdir -p "fuzz/corpus-$f"
  echo "fuzz: $f for ${secs}s"
  "./build-fuzz/$f" -max_total_time="$secs" -timeout=10 -print_final_stats=1 "fuzz/corpus-$f"
done
