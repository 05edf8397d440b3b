#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (installing it when missing), runs
# each for a bounded time and reports, per target, the inputs executed and the
# inputs that crashed (sanitizer reports and broken properties included),
# leaked, timed out or ran out of memory. Exits 1 when any target found one.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
#
# Seeds are committed in fuzz/corpus/<target>/ (tokens worth trying in
# fuzz/<target>.dict, where there is one); what a run learns is kept in
# build-fuzz/corpus/<target>/ for the next run; the log and the inputs that
# failed go to build-fuzz/findings/<target>/ (replay one: build-fuzz/<target> FILE).
# clang 14 cannot compile the project: libstdc++ 12's std::expected needs a newer clang.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
if ! [[ "$secs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds per target] [target...]" >&2
  exit 2
fi

missing=()
for p in clang-19 libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
scripts/setup.sh --deps-only

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$f" .cpp)")
  done
fi

CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNNEL_FUZZ=ON >/dev/null
ninja -C build-fuzz -j2 "${targets[@]}"

# Undefined behaviour must stop the input like any other fault.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Each input gets 10 s and 2 GiB. Fork mode keeps going after a finding, so
# one run reports every kind of fault it meets, each failing input saved once.
flags=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1
       -timeout=10 -rss_limit_mb=2048 -max_total_time="$secs")

count() { find "$1" -maxdepth 1 -name "$2-*" | wc -l; }

summary=()
artifacts=()
found=0
for t in "${targets[@]}"; do
  out=build-fuzz/findings/$t
  rm -rf "$out"
  mkdir -p "$out" "build-fuzz/corpus/$t"
  extra=()
  [[ -f fuzz/$t.dict ]] && extra+=(-dict="fuzz/$t.dict")
  seeds=()
  [[ -d fuzz/corpus/$t ]] && seeds=("fuzz/corpus/$t")
  echo "fuzz: $t for ${secs}s (log: $out/log)"
  # The parent's own exit code only says that some child failed; the saved
  # inputs say what failed. The outer bound catches a stuck parent.
  timeout --kill-after=30 $((secs + 300)) \
    "./build-fuzz/$t" "${flags[@]}" "${extra[@]}" -artifact_prefix="$out/" "build-fuzz/corpus/$t" "${seeds[@]}" \
    >"$out/log" 2>&1 || true
  runs=$(grep -o '^#[0-9]\+' "$out/log" | tail -1 | tr -d '#')
  crashes=$(count "$out" crash)
  leaks=$(count "$out" leak)
  timeouts=$(count "$out" timeout)
  ooms=$(count "$out" oom)
  summary+=("$(printf '%-20s %12s %8s %6s %9s %5s' "$t" "${runs:-0}" "$crashes" "$leaks" "$timeouts" "$ooms")")
  if ((crashes + leaks + timeouts + ooms > 0)); then
    found=1
    while IFS= read -r f; do
      artifacts+=("$f")
    done < <(find "$out" -maxdepth 1 -name '*-*' -type f | sort)
  fi
  if ! grep -q '^INFO: exiting' "$out/log"; then
    echo "fuzz: $t did not finish normally; see $out/log" >&2
    found=1
  fi
done

echo
printf '%-20s %12s %8s %6s %9s %5s\n' target runs crashes leaks time-outs ooms
printf '%s\n' "${summary[@]}"
if ((${#artifacts[@]})); then
  echo
  echo "failing inputs (replay with build-fuzz/<target> FILE):"
  printf '  %s\n' "${artifacts[@]}"
fi
exit "$found"
