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

.PHONY: setup build build-programs build-asan build-asan-programs build-tsan build-fuzz unit unit-asan unit-tsan e2e e2e-asan \
  fuzz fuzz-smoke test test-steps demo bench clean format

# Unity builds: a target's sources are compiled a batch at a time, so the Asio
# and Beast templates they share are generated once per batch, and a clean
# build takes half the time. UNITY=OFF compiles file by file, where an edit
# recompiles one file rather than its batch.
UNITY ?= ON
CONFIGURE = cmake -S . -G Ninja -DAGENT_WERROR=ON -DCMAKE_UNITY_BUILD=$(UNITY)
# The release build's debug information: line tables and function names, which
# every backtrace needs, for three quarters of the compile time of -g (the
# locations of variables in optimised code are what cost). DEBUG_INFO=-g for
# a build to step through.
DEBUG_INFO ?= -g1
# The unit tests' own sources (not the libraries they test) unoptimised:
# optimising the test bodies took a third of the release build's compile
# time, and even -O1 a fifth more than -O0 for the same run time.
UNIT_FLAGS ?= -O0
RELEASE = -DCMAKE_CXX_COMPILER=g++ -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(DEBUG_INFO) -DNDEBUG" \
  -DAGENT_UNIT_FLAGS="$(UNIT_FLAGS)"
# The sanitizer builds' debug information: the lines and functions that
# their reports name. SAN_DEBUG_INFO=-g for a build to step through.
SAN_DEBUG_INFO ?= -gline-tables-only
SANITIZED = -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="$(SAN_DEBUG_INFO)"

# Every pass leaves its results here (JUnit reports, the fuzz summaries), from
# which `make test` counts its tests (scripts/test-count).
RESULTS = $(abspath $(BUILD))/test-results

# Steps that `make test` runs beside others are started through $(BG), the
# lowest priority; on their own they run as usual.
BG :=

setup:
	./scripts/setup

build: setup
	$(BG) $(CONFIGURE) -B $(BUILD) $(RELEASE)
	$(BG) cmake --build $(BUILD) -j $(JOBS)

# Everything of the release build but the unit programs: what e2e runs.
build-programs: setup
	$(BG) $(CONFIGURE) -B $(BUILD) $(RELEASE)
	$(BG) cmake --build $(BUILD) -j $(JOBS) --target programs

# The sanitizer build also carries the fuzz programs, so that `make test`
# compiles the sources twice rather than three times; `make fuzz` has an
# optimised build of its own for long runs. Its programs alone are what its
# e2e pass runs.
ASAN_CONFIGURE = $(CONFIGURE) -B $(ASAN_BUILD) $(SANITIZED) -DAGENT_SANITIZE=ON -DAGENT_FUZZ=ON

build-asan-programs: setup
	$(BG) $(ASAN_CONFIGURE)
	$(BG) cmake --build $(ASAN_BUILD) -j $(JOBS) --target programs

build-asan: build-asan-programs
	$(BG) cmake --build $(ASAN_BUILD) -j $(JOBS) --target all fuzzers

unit: build
	@mkdir -p $(RESULTS); rm -f $(RESULTS)/$@.xml
	$(BG) ctest --test-dir $(BUILD) --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS) \
	  --output-junit $(RESULTS)/$@.xml

unit-asan: build-asan
	@mkdir -p $(RESULTS); rm -f $(RESULTS)/$@.xml
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(BG) ctest --test-dir $(ASAN_BUILD) --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS) \
	  --output-junit $(RESULTS)/$@.xml

# The e2e suite runs in two parts: E2E_WORKERS pytest-xdist workers (a test
# file each at a time) for every test not marked serial, then those marked
# serial (time bounds, load, kill series, fixed namespaces) one at a time.
# Both parts always run; pytest's status 5 (nothing selected) counts as
# passed. The parallel part mostly waits on timers and peers: four workers
# finish it in two thirds of the time two take, on two cores. AGENT_BUILT=1
# tells the tests that the programs were just built: none runs the build tool
# in the folder, where `make test` may be building the unit programs.
E2E_WORKERS ?= 4
# $(call E2E_PARALLEL,PASS) and the like: PASS names their JUnit reports.
PYTEST = $(PYTHON) -m pytest -q -p no:cacheprovider --timeout $(TEST_TIMEOUT)
E2E_PARALLEL = $(BG) $(PYTEST) --junitxml=$(RESULTS)/$(1)-parallel.xml -m "not serial" \
  -n $(E2E_WORKERS) --dist loadfile tests/e2e
E2E_SERIAL = $(BG) $(PYTEST) --junitxml=$(RESULTS)/$(1)-serial.xml -m serial tests/e2e
E2E_PARTS = $(call E2E_PARALLEL,$(1)); p=$$?; $(call E2E_SERIAL,$(1)); s=$$?; \
  for c in $$p $$s; do [ $$c -eq 0 ] || [ $$c -eq 5 ] || exit $$c; done
E2E_RELEASE = export AGENT_BUILD=$(abspath $(BUILD)) AGENT_BUILT=1
# The whole e2e suite against the sanitizer build: any report fails the test
# during which it was written (tests/e2e/conftest.py collects them).
E2E_ASAN = export AGENT_BUILD=$(abspath $(ASAN_BUILD)) AGENT_BUILT=1 AGENT_SANITIZED=1 \
  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

e2e: build-programs
	$(E2E_RELEASE); $(call E2E_PARTS,e2e)

e2e-asan: build-asan-programs
	$(E2E_ASAN); $(call E2E_PARTS,e2e-asan)

# `make test` runs the four parts of the two passes as steps of their own,
# each keeping its status in the release build folder and ending
# successfully, so that the parts after a failed one still run; e2e-status
# then fails the run.
E2E_STEPS = e2e-parallel e2e-serial e2e-asan-parallel e2e-asan-serial
.PHONY: $(E2E_STEPS) e2e-status
e2e-parallel: build-programs
	$(E2E_RELEASE); $(call E2E_PARALLEL,e2e); echo $$? > $(BUILD)/$@.status
e2e-serial: build-programs
	$(E2E_RELEASE); $(call E2E_SERIAL,e2e); echo $$? > $(BUILD)/$@.status
e2e-asan-parallel: build-asan-programs
	$(E2E_ASAN); $(call E2E_PARALLEL,e2e-asan); echo $$? > $(BUILD)/$@.status
e2e-asan-serial: build-asan-programs
	$(E2E_ASAN); $(call E2E_SERIAL,e2e-asan); echo $$? > $(BUILD)/$@.status
e2e-status: $(E2E_STEPS)
	@for s in $(E2E_STEPS); do \
	  c=$$(cat $(BUILD)/$$s.status); [ "$$c" = 0 ] || [ "$$c" = 5 ] || { echo "$$s: status $$c"; exit 1; }; \
	done

# ThreadSanitizer over the unit programs whose code runs on several threads:
# context and queue (common), the controller's loop and triggers, terminal
# delivery, takeover, Kill, the reaper and Shutdown, the agent's server and
# the HTTP framework's shutdown. Only these programs are built.
TSAN_UNITS := unit_common unit_controller unit_terminal unit_server unit_http

build-tsan: setup
	$(BG) $(CONFIGURE) -B $(TSAN_BUILD) $(SANITIZED) -DAGENT_TSAN=ON
	$(BG) cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_UNITS)

# Each program runs whole under a time limit, naming every test as it starts,
# so a hang fails the run and shows where it is. Each is a step of its own:
# under `make -j` they run side by side (mostly waiting on timers, they take
# a third of the time they take one after the other), each one's output whole.
TSAN_RUNS := $(addprefix unit-tsan-,$(TSAN_UNITS))
.PHONY: $(TSAN_RUNS)
unit-tsan: $(TSAN_RUNS)
$(TSAN_RUNS): unit-tsan-%: build-tsan
	@mkdir -p $(RESULTS); rm -f $(RESULTS)/$@.xml
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(BG) timeout -k 10 $(TEST_TIMEOUT) $(TSAN_BUILD)/tests/unit/$* \
	  --gtest_output=xml:$(RESULTS)/$@.xml

build-fuzz: setup
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DAGENT_SANITIZE=ON -DAGENT_FUZZ=ON \
	  -DAGENT_TESTS=OFF -DAGENT_WERROR=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

fuzz: build-fuzz
	./fuzz/run $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The smoke run keeps every core busy: one program per core at a time.
# Its summary lines are kept for the count of `make test`.
fuzz-smoke: build-asan
	@mkdir -p $(RESULTS)
	FUZZ_JOBS=$(JOBS) $(BG) ./fuzz/run $(ASAN_BUILD) $(FUZZ_SMOKE_SECONDS) > $(RESULTS)/$@.txt; \
	  s=$$?; cat $(RESULTS)/$@.txt; exit $$s

# Every pass, on two cores in little more than the time of the two e2e
# passes, which mostly wait on timers and peers. In the foreground, one after
# the other: the release programs, the release parallel and serial parts,
# then the sanitizer parallel and serial parts. Every other step runs beside
# them at the lowest priority: the sanitizer build's programs, so that they
# are ready for its pass; then the rest of the sanitizer build (unit and fuzz
# programs), whose passes take longest; then the ThreadSanitizer build and
# the release unit programs together. Each build's passes run as soon as it
# is ready.
# Each step's output is shown whole when it ends; after a failure, every step
# that does not need the failed one still runs (-k). Then a line per pass
# counts its tests, and the last line all of them ("N passed, N failed"); a
# pass that left no results counts as one failed test.
comma := ,
results = $(subst $() ,$(comma),$(patsubst %,$(RESULTS)/%,$(1)))
TEST_COUNT = $(PYTHON) scripts/test-count unit=$(RESULTS)/unit.xml \
  unit-asan=$(RESULTS)/unit-asan.xml unit-tsan=$(call results,$(TSAN_RUNS:=.xml)) \
  e2e=$(call results,e2e-parallel.xml e2e-serial.xml) \
  e2e-asan=$(call results,e2e-asan-parallel.xml e2e-asan-serial.xml) \
  fuzz-smoke=$(RESULTS)/fuzz-smoke.txt
test:
	@rm -rf $(RESULTS)
	@$(MAKE) --no-print-directory -k -j -O IN_TEST=1 test-steps; s=$$?; \
	  $(TEST_COUNT) || s=1; exit $$s

test-steps: e2e-status unit unit-asan unit-tsan fuzz-smoke

ifeq ($(IN_TEST),1)
# `private`: a step's priority is its own, not handed on to what it needs.
build-asan-programs build-asan unit-asan build-tsan $(TSAN_RUNS) fuzz-smoke build unit: \
  private BG := nice -n 19
build-asan-programs: | build-programs
e2e-serial: | e2e-parallel
e2e-asan-parallel: | e2e-serial
e2e-asan-serial: | e2e-asan-parallel
build-tsan build: | build-asan
endif

# Builds only what the demo runs (devplane is Python), in the folder and
# with the configuration of `build`.
demo: setup
	$(CONFIGURE) -B $(BUILD) $(RELEASE)
	cmake --build $(BUILD) -j $(JOBS) --target node-agent agentctl
	./scripts/demo $(BUILD)/node-agent

# The Debian package from an optimised build of the programs alone (no
# tests), checked by lintian, its informational hardening tags included:
# $(PKG_BUILD)/node-agent_<version>-<revision>_amd64.deb.
PKG_BUILD ?= build-pkg
.PHONY: package
package: setup
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
	  -DAGENT_TESTS=OFF -DAGENT_WERROR=ON
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -f $(PKG_BUILD)/node-agent_*.deb
	cd $(PKG_BUILD) && cpack
	lintian -I --fail-on error,warning $(PKG_BUILD)/node-agent_*_amd64.deb > $(PKG_BUILD)/lintian.txt; \
	  s=$$?; cat $(PKG_BUILD)/lintian.txt; [ $$s -eq 0 ]
	@! grep ' hardening-' $(PKG_BUILD)/lintian.txt

bench: build
	$(PYTHON) bench/api_bench.py $(BUILD)/node-agent
	cmake --build $(BUILD) --target terminal_bench pty_bare pty_relay
	$(PYTHON) bench/terminal_bench.py $(BUILD)
	$(PYTHON) bench/restart_bench.py $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(PKG_BUILD)
