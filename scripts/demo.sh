#!/usr/bin/env bash
# Runs the examples: the Python quick start and the client/server tour once
# the module exists, else the C++ value-model demo.
set -euo pipefail
build_dir="$1"
py="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -f "$here/examples/quickstart.py" ] && ls "$build_dir"/src/tarnwick*.so >/dev/null 2>&1; then
  PYTHONPATH="$build_dir/src" "$py" "$here/examples/quickstart.py"
  echo
  PYTHONPATH="$build_dir/src" "$py" "$here/examples/client_server.py"
else
  "$build_dir/examples/demo_values"
fi
