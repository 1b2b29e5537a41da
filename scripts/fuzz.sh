#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for a bounded time, starting from its corpus in fuzz/corpus/<name>/.
# Fails when any target finds a crash, leak, timeout or round-trip
# difference, and prints the input that reproduces it.
#   fuzz.sh BUILD_DIR SECONDS RUNS_AT_ONCE COMPILE_JOBS [TARGET...]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"
seconds="$2"
runs="$3"
jobs="$4"
shift 4

pick() { for c in "$@"; do command -v "$c" >/dev/null 2>&1 && { command -v "$c"; return; }; done; }
cc="$(pick clang-19 clang)"
cxx="$(pick clang++-19 clang++)"
if [ -z "$cc" ] || [ -z "$cxx" ]; then
  echo "fuzz: clang not found (scripts/install-deps.sh --fuzz installs it)" >&2
  exit 1
fi
symbolizer="$(pick llvm-symbolizer-19 llvm-symbolizer)"
[ -z "$symbolizer" ] && [ -x /usr/lib/llvm-19/bin/llvm-symbolizer ] &&
  symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=undefined"
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTARNWICK_FUZZ=ON -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF \
  -DTARNWICK_BUILD_PYTHON=OFF >/dev/null || exit 1
targets=("$@")
if [ "${#targets[@]}" -gt 0 ]; then
  # Only the named targets are built.
  cmake --build "$build_dir" -j "$jobs" --target "${targets[@]/#/fuzz_}" || exit 1
else
  cmake --build "$build_dir" -j "$jobs" --target fuzz_targets || exit 1
  for exe in "$build_dir"/fuzz/fuzz_*; do targets+=("$(basename "$exe" | sed 's/^fuzz_//')"); done
fi

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"

logs="$build_dir/fuzz-logs"
work="$build_dir/fuzz-corpus"
arts="$build_dir/fuzz-artifacts"
rm -rf "$logs" "$arts"
mkdir -p "$logs" "$work" "$arts"

run_one() {
  local name="$1"
  local seeds="$here/fuzz/corpus/$name"
  mkdir -p "$work/$name" "$arts/$name"
  # New inputs go to the work folder; the seeds in the repository stay as
  # they are.
  "$build_dir/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$arts/$name/" \
    "$work/$name" $( [ -d "$seeds" ] && echo "$seeds" ) >"$logs/$name.log" 2>&1
  local rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "fuzz: $name ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$logs/$name.log" | awk '{print $2}') runs)"
  else
    echo "fuzz: $name FAILED (exit $rc)"
  fi
  return "$rc"
}
export -f run_one
export build_dir seconds here logs work arts

printf '%s\n' "${targets[@]}" | xargs -P "$runs" -I{} bash -c 'run_one "$@"' _ {}
status=$?

if [ "$status" -ne 0 ]; then
  for name in "${targets[@]}"; do
    for a in "$arts/$name"/*; do
      [ -f "$a" ] || continue
      echo
      echo "=== $name: $(basename "$a")"
      grep -E 'ERROR|FUZZ FAILURE|runtime error|SUMMARY' "$logs/$name.log" | head -5
      sed -n '/FUZZ FAILURE/,/^again/p' "$logs/$name.log" | head -20
      echo "--- input ($(wc -c <"$a") bytes, hex):"
      od -An -tx1 -v "$a" | head -20
      echo "--- reproduce: $build_dir/fuzz/fuzz_$name $a"
      echo "--- keep it as a regression case: cp $a $here/fuzz/corpus/$name/"
    done
  done
  echo "fuzz: failures found; full logs in $logs" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
