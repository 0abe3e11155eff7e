# The commands people type. Build folders live under build/.
JOBS ?= $(shell nproc)
GEN := -G Ninja
# Warnings are errors in the builds we control; a bare CMake configure keeps them warnings.
WERROR := -DPLINTERA_WERROR=ON
FUZZ_SECONDS ?= 30
ARGS ?= --serve
# The compiler cache (when installed) lives outside the checkout and keys its
# objects on paths relative to it, so a clean clone in another folder reuses them.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/plintera-ccache
export CCACHE_MAXSIZE ?= 10G

.PHONY: all deps release-config build test test-tsan run bench bench-build fuzz format clean soak

all: build

deps:
	@scripts/install-deps

# One release tree serves `build`, `run`, `soak` and the benchmarks: each
# builds only the targets it needs and reuses what is already built.
release-config: deps
	cmake -S . -B build/release $(GEN) $(WERROR) -DCMAKE_BUILD_TYPE=Release -DPLINTERA_TESTS=OFF -DPLINTERA_BENCH=ON

# Everything of the release build: the program and the tools (fake devices).
build: release-config
	cmake --build build/release -j $(JOBS)

# Builds only what it starts: the program and the defaults file beside it.
run: release-config
	cmake --build build/release -j $(JOBS) --target plintera-driver
	./build/release/plintera-driver $(ARGS)

test: deps
	cmake -S . -B build/asan $(GEN) $(WERROR) -DCMAKE_BUILD_TYPE=Debug -DPLINTERA_SANITIZE=ON
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# The recorder's threads under ThreadSanitizer; not part of `make test`.
test-tsan: deps
	cmake -S . -B build/tsan $(GEN) $(WERROR) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build build/tsan -j $(JOBS) --target test_diagnostics
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '^SerialFlight'

# Serve mode under load on the release build: tabs receive status while a
# 200,000-line job streams to the fake device at 115200 baud and another tab
# uploads 100 MiB of G-code; one table of figures and goals. Not part of
# `make test`.
soak: build
	/usr/bin/python3 tests/e2e/serve_e2e.py build/release . soak

# Builds the benchmarks without running them (CI proves they build).
bench-build: release-config
	cmake --build build/release -j $(JOBS) --target benchmarks

bench: bench-build
	@# The WebSocket benchmark compares against Node's ws package when node and npm are present.
	@if command -v npm >/dev/null 2>&1 && [ ! -d build/node/node_modules/ws ]; then \
	  npm install --prefix build/node ws --no-audit --no-fund >/dev/null 2>&1 || true; fi
	@scripts/bench-report build/release

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(GEN) $(WERROR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DPLINTERA_TESTS=OFF -DPLINTERA_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS)
	@# New inputs go to build/fuzz/corpus/<target>; the seeds kept beside the
	@# targets in fuzz/corpus/<target> are read too and never written.
	@for f in build/fuzz/fuzz_*; do [ -x "$$f" ] || continue; echo "== $$f"; \
	  name=$$(basename $$f); mkdir -p build/fuzz/corpus/$$name; \
	  seeds=; [ -d fuzz/corpus/$$name ] && seeds=fuzz/corpus/$$name; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build/fuzz/corpus/$$name $$seeds || exit 1; done

format:
	@find src tests bench fuzz tools -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf build
