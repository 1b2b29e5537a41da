#!/usr/bin/env bash
# Runs every C++ test (CTest) and every Python test (pytest under the
# project's CPython 3.13); fails when any fails or when none ran.
set -uo pipefail
build_dir="$1"
py="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
status=0

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" | tee "$build_dir/ctest.log"
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
if ! grep -qE 'tests passed|tests failed' "$build_dir/ctest.log" || grep -q 'No tests were found' "$build_dir/ctest.log"; then
  echo "run-tests: CTest ran no test" >&2
  status=1
fi

if [ -d "$here/tests/python" ] && ls "$here"/tests/python/test_*.py >/dev/null 2>&1; then
  module_dir="$(ls -d "$build_dir"/src 2>/dev/null || true)"
  PYTHONPATH="$module_dir${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -q "$here/tests/python"
  rc=$?
  if [ "$rc" -ne 0 ]; then status=1; fi
fi
exit "$status"
