# make run   — installs what is missing, builds, starts the application
# make test  — installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build run run-headless test bench format clean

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

bench: build
	bash scripts/bench.sh $(BUILD)

format:
	@find src tests tools bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) build-asan
