#!/usr/bin/env bash
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) and runs
# the tests under them.
#   sanitize.sh BUILD_DIR PYTHON JOBS all   every C++ test, the corpus
#                                           replays and the Python tests
#   sanitize.sh BUILD_DIR PYTHON JOBS core  the core library's tests of
#                                           values, codecs, ontology, Xeto,
#                                           filters and graph, and the core
#                                           corpus replays
#   sanitize.sh BUILD_DIR PYTHON JOBS tsan  ThreadSanitizer instead: the
#                                           graph, server and client tests
#                                           (the code that runs threads)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"
py="$2"
jobs="$3"
scope="${4:-all}"
status=0

if [ "$scope" = tsan ]; then
  # ThreadSanitizer cannot be combined with ASan, so it has its own tree.
  # Every finding fails the run; scripts/tsan.supp holds the few reports
  # that are known false positives in uninstrumented third-party code.
  # (-Wno-tsan: Asio's fenced blocks use fences the sanitizer does not model;
  # its handlers are ordered by the scheduler's mutex, which it does.)
  flags="-O1 -g -fno-omit-frame-pointer -fsanitize=thread -Wno-tsan"
  cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
    -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_BUILD_PYTHON=OFF \
    -DPython_EXECUTABLE="$py" >/dev/null || exit 1
  targets=$(cmake --build "$build_dir" --target help |
    sed -n 's/^\(test_quillet_graph[a-z_]*\|test_zelvane_[a-z_]*\|test_pellory_[a-z_]*\):.*/\1/p')
  # shellcheck disable=SC2086
  cmake --build "$build_dir" -j "$jobs" --target $targets || exit 1
  export TSAN_OPTIONS="halt_on_error=0:exitcode=66:second_deadlock_stack=1:suppressions=$here/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
  # The tests run one at a time: they are several times slower under the
  # sanitizer, and their time limits are the servers' own.
  ctest --test-dir "$build_dir" --output-on-failure --timeout 1800 \
    -R '^(quillet_graph[a-z_]*|zelvane_[a-z_]*|pellory_[a-z_]*)$' || status=1
  exit "$status"
fi

# The CI pass (core) builds unoptimised: it compiles in about half the time,
# and its tests are quick either way.
opt=-O1
python_on=OFF
[ "$scope" = all ] && python_on=ON
[ "$scope" = core ] && opt=-O0
# (gcc 12 reports maybe-uninitialized falsely for optional strings when
# instrumenting; the normal build keeps the warning.)
flags="$opt -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined -Wno-maybe-uninitialized"
# The build type's own flags hold only NDEBUG, so that the level above holds
# (they come after CMAKE_CXX_FLAGS on the command line).  The core pass also
# compiles the core library's sources in joined units.
unity=OFF
[ "$scope" = core ] && unity=ON
cmake -S "$here" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_C_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_UNITY_BUILD="$unity" -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DTARNWICK_BUILD_TESTS=ON -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_BUILD_PYTHON="$python_on" \
  -DPython_EXECUTABLE="$py" >/dev/null || exit 1

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

if [ "$scope" = core ]; then
  # Only these test programs (and the core corpus replays) are built, to
  # keep CI's time in bounds.
  core_areas="kinds|data|zinc|trio|json|hbf|ontology|xeto|filter|graph|graphx"
  core_replays="zinc_grid|zinc_value|trio|json3|json4|binary_grid|binary_dict|xeto|filter|expr|snapshot|auth_header|scram"
  targets=$(cmake --build "$build_dir" --target help | sed -n 's/^\(test_quillet_[a-z_]*\|fuzz_replay_[a-z0-9_]*\):.*/\1/p')
  build_targets=()
  for t in $targets; do
    case "$t" in
      test_quillet_*) [[ "${t#test_quillet_}" =~ ^($core_areas)$ ]] && build_targets+=("$t") ;;
      fuzz_replay_*) [[ "${t#fuzz_replay_}" =~ ^($core_replays)$ ]] && build_targets+=("$t") ;;
    esac
  done
  cmake --build "$build_dir" -j "$jobs" --target "${build_targets[@]}" || exit 1
  ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" \
    -R "^(quillet_($core_areas)|fuzz_($core_replays))\$" || status=1
  exit "$status"
fi

cmake --build "$build_dir" -j "$jobs" || exit 1
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" || status=1

# The interpreter itself is not instrumented: the runtime is preloaded, and
# leaks are not reported (CPython keeps much alive until exit on purpose).
libasan="$(g++ -print-file-name=libasan.so)"
libubsan="$(g++ -print-file-name=libubsan.so)"
if [ -d "$here/tests/python" ]; then
  LD_PRELOAD="$libasan $libubsan" ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
    PYTHONPATH="$build_dir/src${PYTHONPATH:+:$PYTHONPATH}" PYTHONMALLOC=malloc \
    "$py" -m pytest -q -p no:cacheprovider "$here/tests/python" || status=1
fi
exit "$status"
