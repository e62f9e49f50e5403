# Morrow: `make run` and `make test` do all set-up on a fresh Debian 12 machine.
#
#   make deps    install the Debian packages the project needs (tools/deps.txt), only those missing
#   make build   configure and build into build/ (the executable is build/skerry)
#   make test    deps, build, then every test: unit, end-to-end, a sanitizer pass of the unit
#                tests and short smoke passes of the fuzzers and benchmarks. Tests that need a
#                window start their own private X server (Xvfb), so no display is needed.
#   make run     deps, build, then run the bundled demo in its window until it is closed; it prints
#                what player 1's keys and mouse do (under Xvfb for 3 seconds when there is no
#                display, where the window can't be seen)
#   make fuzz    the fuzz targets for longer (FUZZ_SECONDS each)
#   make bench   the benchmarks, in full

BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 120
CMAKE ?= cmake

.PHONY: all deps configure build test test-unit test-sanitize run fuzz bench clean

all: build

deps:
	@./tools/install-deps.sh

configure: deps
	@$(CMAKE) -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null

build: configure
	@$(CMAKE) --build $(BUILD) -j $(JOBS)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer (guest memory moved,
# see the README's developer section).
test-sanitize: deps
	@$(CMAKE) -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKERRY_SANITIZE=address,undefined > /dev/null
	@$(CMAKE) --build $(SANITIZE_BUILD) -j $(JOBS) --target unit_tests
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=0:allow_user_segv_handler=1:handle_segv=0 \
		ctest --output-on-failure -j $(JOBS) -L unit

# The sanitizer pass first, so the suite's closing lines are the main run's summary.
test: test-sanitize
	@$(MAKE) --no-print-directory test-unit

# The game window needs a window system: without DISPLAY the demo runs under Xvfb instead.
run: build
	@if [ -z "$$DISPLAY" ]; then \
	    echo "run: no display (DISPLAY isn't set), so the demo's window opens in Xvfb, where it can't be seen;"; \
	    echo "run: run make run from a desktop session to see it; here it runs for 3 seconds."; \
	    SKERRY_DEMO_SECONDS=3 SKERRY_NATIVE=$(BUILD)/guest/demo/title.so xvfb-run -a -s "-screen 0 1920x1080x24" ./$(BUILD)/skerry $(BUILD)/guest/demo/sys; \
	else \
	    SKERRY_NATIVE=$(BUILD)/guest/demo/title.so ./$(BUILD)/skerry $(BUILD)/guest/demo/sys; \
	fi

fuzz: deps
	@$(CMAKE) -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKERRY_SANITIZE=address,undefined > /dev/null
	@$(CMAKE) --build $(SANITIZE_BUILD) -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./tools/run-fuzzers.sh $(SANITIZE_BUILD)

bench: build
	./$(BUILD)/bench/skerry_bench

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD)
