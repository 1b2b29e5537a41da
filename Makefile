# Everything goes through these targets; each one that builds installs the
# dependencies first (quick when they are present).
BUILD_DIR ?= build/release
VENV ?= $(CURDIR)/.venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
CMAKE ?= cmake

FUZZ_DIR ?= build/fuzz
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= 2
# Names of fuzz targets to run (fuzz/targets/<name>.cpp); empty: all of them.
FUZZ_TARGETS ?=
SANITIZE_DIR ?= build/sanitize
TSAN_DIR ?= build/tsan

.PHONY: all deps configure build test test-cpp test-python demo bench fuzz sanitize \
	sanitize-core tsan clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@$(CMAKE) -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DTARNWICK_BUILD_PYTHON=ON -DTARNWICK_BUILD_TESTS=ON -DPython_EXECUTABLE=$(PY) >/dev/null

build: configure
	@$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR) $(PY)

test-cpp: build
	@ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD_DIR) $(PY)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do echo "== $$b"; $$b --benchmark_min_time=0.2; done
	@echo "== bench/bench_python.py"; PYTHONPATH=$(BUILD_DIR)/src $(PY) bench/bench_python.py

# Every fuzz target (or those in FUZZ_TARGETS) for FUZZ_SECONDS each (clang, libFuzzer, ASan+UBSan);
# fails on a crash, leak, timeout or round-trip difference.
fuzz:
	@bash scripts/install-deps.sh --fuzz
	@bash scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(JOBS) $(FUZZ_TARGETS)

# The C++ tests, the corpus replays and the Python tests under ASan+UBSan.
sanitize: deps
	@bash scripts/sanitize.sh $(SANITIZE_DIR) $(PY) $(JOBS) all

# The core library's tests and corpus replays only (what CI runs).
sanitize-core: deps
	@bash scripts/sanitize.sh $(SANITIZE_DIR) $(PY) $(JOBS) core

# The graph, server and client tests under ThreadSanitizer (not in CI:
# slow); fails on any race report.
tsan: deps
	@bash scripts/sanitize.sh $(TSAN_DIR) $(PY) $(JOBS) tsan

clean:
	rm -rf build
