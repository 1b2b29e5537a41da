#!/usr/bin/env bash
# Installs everything the build and the tests need: Debian packages (as root)
# and the project's Python 3.13 virtual environment with the PyPI tools.
# Idempotent and quick when everything is already present.
# With --fuzz it also installs clang and its libFuzzer/sanitizer runtimes
# (for `make fuzz`; the ordinary build and the tests do not need them).
set -euo pipefail

with_fuzz=0
[ "${1:-}" = "--fuzz" ] && with_fuzz=1

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="${TARNWICK_VENV:-$here/.venv}"
stamp_dir="$here/build"
mkdir -p "$stamp_dir"

. /etc/os-release
release="${VERSION_ID%%.*}"

common=(
  build-essential g++ cmake ninja-build ccache pkg-config git
  libssl-dev libzstd-dev libdeflate-dev zlib1g-dev
  libtbb-dev libsimdjson-dev nlohmann-json3-dev libtomlplusplus-dev
  libspdlog-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libroaring-dev libbrotli-dev
)
case "$release" in
  12) extra=(libboost1.81-dev) ;;
  13) extra=(libboost1.83-dev python3.13 python3.13-dev python3.13-venv) ;;
  *)  extra=(libboost-dev) ;;
esac
packages=("${common[@]}" "${extra[@]}")
# clang 19 is packaged on both Debian 12 and 13; llvm-19 brings the
# symbolizer for readable stack traces.
if [ "$with_fuzz" -eq 1 ]; then
  case "$release" in
    12|13) packages+=(clang-19 libclang-rt-19-dev llvm-19) ;;
    *)     packages+=(clang libclang-rt-dev llvm) ;;
  esac
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages and not root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# CPython 3.13: pyenv's on Debian 12, the system one on Debian 13.
find_python() {
  if command -v pyenv >/dev/null 2>&1; then
    local v
    v="$(pyenv versions --bare 2>/dev/null | grep -E '^3\.13(\.[0-9]+)?$' | sort -V | tail -n1 || true)"
    if [ -n "$v" ] && [ -x "$(pyenv prefix "$v")/bin/python3.13" ]; then
      echo "$(pyenv prefix "$v")/bin/python3.13"; return
    fi
  fi
  for c in /usr/bin/python3.13 /usr/local/bin/python3.13; do
    [ -x "$c" ] && { echo "$c"; return; }
  done
  if [ -d "$HOME/.pyenv/versions" ]; then
    local d
    d="$(ls -d "$HOME"/.pyenv/versions/3.13* 2>/dev/null | sort -V | tail -n1 || true)"
    [ -n "$d" ] && [ -x "$d/bin/python3.13" ] && { echo "$d/bin/python3.13"; return; }
  fi
  echo ""
}

pytools=(pybind11==3.* scikit-build-core pytest hypothesis)
req_stamp="$venv/.tarnwick-tools"
want="${pytools[*]}"
if [ ! -x "$venv/bin/python" ] || [ "$(cat "$req_stamp" 2>/dev/null)" != "$want" ]; then
  py="$(find_python)"
  if [ -z "$py" ]; then
    echo "install-deps: CPython 3.13 not found (pyenv 3.13 on Debian 12, python3.13 on Debian 13)" >&2
    exit 1
  fi
  [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
  "$venv/bin/python" -m pip install -q "${pytools[@]}"
  echo "$want" > "$req_stamp"
fi
