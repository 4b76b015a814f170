# Thin wrapper over CMake, CTest and pytest. `make test` and `make demo` do all
# set-up on a fresh Debian 12 machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
TSAN_BUILD ?= build-tsan
# Seconds per fuzz program: `make fuzz` runs long, `make test` a smoke run.
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)
# Seconds any one test (a whole program under ThreadSanitizer) may take before
# it counts as hung and fails: far above the slowest, far below CI's limit.
TEST_TIMEOUT ?= 600

.PHONY: setup build build-asan build-tsan build-fuzz unit unit-asan unit-tsan e2e e2e-asan fuzz fuzz-smoke \
  test demo bench clean format

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ -DAGENT_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

# The sanitizer build also carries the fuzz programs, so that `make test`
# compiles the sources twice rather than three times; `make fuzz` has an
# optimised build of its own for long runs.
build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DAGENT_SANITIZE=ON -DAGENT_WERROR=ON \
	  -DAGENT_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target all fuzzers

unit: build
	ctest --test-dir $(BUILD) --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

unit-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

# The e2e suite runs in two parts: E2E_WORKERS pytest-xdist workers (a test
# file each at a time) for every test not marked serial, then those marked
# serial (time bounds, load, kill series, fixed namespaces) one at a time.
# Both parts always run; pytest's status 5 (nothing selected) counts as
# passed.
E2E_WORKERS ?= 2
PYTEST = $(PYTHON) -m pytest -q -p no:cacheprovider --timeout $(TEST_TIMEOUT)
E2E_PARTS = $(PYTEST) -m "not serial" -n $(E2E_WORKERS) --dist loadfile tests/e2e; p=$$?; \
  $(PYTEST) -m serial tests/e2e; s=$$?; \
  for c in $$p $$s; do [ $$c -eq 0 ] || [ $$c -eq 5 ] || exit $$c; done

e2e: build
	export AGENT_BUILD=$(abspath $(BUILD)); $(E2E_PARTS)

# The whole e2e suite against the sanitizer build: any report fails the test
# during which it was written (tests/e2e/conftest.py collects them).
e2e-asan: build-asan
	export AGENT_BUILD=$(abspath $(ASAN_BUILD)) AGENT_SANITIZED=1 \
	  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1; \
	  $(E2E_PARTS)

# ThreadSanitizer over the unit programs whose code runs on several threads:
# context and queue (common), the controller's loop and triggers, terminal
# delivery, takeover, Kill, the reaper and Shutdown, the agent's server and
# the HTTP framework's shutdown. Only these programs are built.
TSAN_UNITS := unit_common unit_controller unit_terminal unit_server unit_http

build-tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DAGENT_TSAN=ON -DAGENT_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_UNITS)

# Each program runs whole under a time limit, naming every test as it starts,
# so a hang fails the run and shows where it is.
unit-tsan: build-tsan
	for t in $(TSAN_UNITS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    timeout -k 10 $(TEST_TIMEOUT) $(TSAN_BUILD)/tests/unit/$$t || exit 1; \
	done

build-fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DAGENT_SANITIZE=ON -DAGENT_FUZZ=ON \
	  -DAGENT_TESTS=OFF -DAGENT_WERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The smoke run keeps every core busy: one program per core at a time.
fuzz-smoke: build-asan
	FUZZ_JOBS=$(JOBS) ./fuzz/run $(ASAN_BUILD) $(FUZZ_SMOKE_SECONDS)

# The release e2e pass mostly waits on timers and peers, so the sanitizer
# builds compile meanwhile at the lowest priority (their output goes to a log,
# shown if they fail); on two cores this saves about three minutes.
test: unit
	@nice -n 19 $(MAKE) --no-print-directory build-asan build-tsan \
	    > $(BUILD)/sanitizer-builds.log 2>&1 & builds=$$!; \
	  $(MAKE) --no-print-directory e2e; e2e=$$?; \
	  wait $$builds; built=$$?; \
	  if [ $$built -ne 0 ]; then cat $(BUILD)/sanitizer-builds.log; exit $$built; fi; \
	  exit $$e2e
	$(MAKE) --no-print-directory unit-asan unit-tsan e2e-asan fuzz-smoke

# Builds only what the demo runs (devplane is Python), in the folder and
# with the configuration of `build`.
demo: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ -DAGENT_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS) --target node-agent agentctl
	./scripts/demo $(BUILD)/node-agent

# The Debian package from an optimised build of the programs alone (no
# tests), checked by lintian: $(PKG_BUILD)/node-agent_<version>_amd64.deb.
PKG_BUILD ?= build-pkg
.PHONY: package
package: setup
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
	  -DAGENT_TESTS=OFF -DAGENT_WERROR=ON
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack
	lintian --fail-on error,warning $(PKG_BUILD)/node-agent_*_amd64.deb

bench: build
	$(PYTHON) bench/api_bench.py $(BUILD)/node-agent
	cmake --build $(BUILD) --target terminal_bench pty_bare
	$(PYTHON) bench/terminal_bench.py $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(PKG_BUILD)
