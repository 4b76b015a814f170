# Thin wrapper over CMake, CTest and pytest. `make test` and `make demo` do all
# set-up on a fresh Debian 12 machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)

.PHONY: setup build build-asan unit unit-asan e2e test demo bench clean format

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=g++ -DAGENT_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

build-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DAGENT_SANITIZE=ON -DAGENT_WERROR=ON \
	  -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target all

unit: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

unit-asan: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

e2e: build
	AGENT_BUILD=$(abspath $(BUILD)) $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

test: unit unit-asan e2e

demo: build
	./scripts/demo $(BUILD)/node-agent

bench: build
	$(PYTHON) bench/api_bench.py $(BUILD)/node-agent

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
