# make run   — installs what is missing, builds, starts the application
# make test  — installs what is missing, builds, runs every test
# make fuzz  — builds the fuzz targets (clang) and runs each for FUZZ_SECONDS
# make fuzz-smoke — a fixed number of runs per target from a fixed seed (CI)
# make test-asan — the non-GUI tests under ASan and UBSan (clang)
# make bench — builds the benchmarks (in BUILD) and runs them
BUILD ?= build
JOBS ?= $(shell nproc)
# Line tables (-g1) are enough for backtraces and build a third faster
# than full debug information.
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
ASAN_BUILD ?= build-asan
# Clang, ASan and UBSan, line tables only, unoptimised (it compiles about
# twice as fast as GCC).
ASAN_CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only \
  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DQUORRIN_SANITIZE=ON -DQUORRIN_GTK=OFF -DQUORRIN_BENCHMARKS=OFF

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
# Runs per target in fuzz-smoke: the same commit gives the same result.
FUZZ_RUNS ?= 20000
# Targets run side by side; each takes one core.
FUZZ_PARALLEL ?= $(JOBS)

.PHONY: all deps configure build run run-headless test bench format clean \
        fuzz-build fuzz fuzz-smoke test-asan asan-build

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# Without a display (no DISPLAY, no WAYLAND_DISPLAY) the application runs on
# a virtual one (Xvfb); it says so first.
run: build
	@if [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; then \
	  exec ./$(BUILD)/quorrin; \
	else \
	  echo "make run: no display (DISPLAY and WAYLAND_DISPLAY are unset);" \
	       "starting quorrin under Xvfb (xvfb-run), where its window is not" \
	       "visible"; \
	  exec xvfb-run -a -s "-screen 0 1280x800x24" ./$(BUILD)/quorrin; \
	fi

run-headless: build
	./$(BUILD)/quorrin-headless

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

asan-build: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja $(ASAN_CMAKE_FLAGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

# The non-GUI tests under ASan and UBSan.
test-asan: asan-build
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

# The benchmarks are left out of a plain build (no test runs them).
bench: build
	@cmake --build $(BUILD) --target quorrin_benchmarks -j $(JOBS)
	bash scripts/bench.sh $(BUILD)

# The fuzz targets only, in a build folder of their own (clang, ASan, UBSan).
fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DQUORRIN_FUZZ=ON -DQUORRIN_GTK=OFF -DQUORRIN_BENCHMARKS=OFF \
	  $(FUZZ_CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_BUILD) --target quorrin_fuzzers -j $(JOBS)

fuzz: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

fuzz-smoke: fuzz-build
	bash tests/fuzz/run.sh $(FUZZ_BUILD) runs=$(FUZZ_RUNS) $(FUZZ_PARALLEL)

format:
	@find src tests tools bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
