# The two set-up commands of the README: `make demo` and `make test`.
BUILD_DIR ?= build
PYTHON    := /usr/bin/python3
JOBS      ?= $(shell nproc)
PYPATH    := $(CURDIR)/$(BUILD_DIR)/python:$(CURDIR)/$(BUILD_DIR)/tests/python

.PHONY: all deps configure build build-module test test-cpp test-python fuzz-build fuzz fuzz-smoke \
        sanitize sanitize-address sanitize-thread demo bench clean

all: build

deps:
	@scripts/ensure-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DPython3_EXECUTABLE=$(PYTHON) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the module and what the examples import; the test binaries are left to `make test`.
build-module: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target _vorel

test: build
	@$(PYTHON) scripts/check_layout.py
	@$(MAKE) --no-print-directory test-cpp test-python fuzz-smoke

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-python:
	PYTHONPATH=$(PYPATH) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python tests/hostile tests/nat_lab

# libFuzzer targets, built with clang in their own build tree. `make fuzz` runs each for
# FUZZ_SECONDS; `make test` runs a short smoke of all of them (about a minute in total).
FUZZ_DIR     := $(BUILD_DIR)/fuzz
FUZZERS      := canonical_decode ticket_decode fory_records frame_decode endpoint_packets \
                blobs_wire gossip_frames docs_messages relay_wire path_discovery
FUZZ_SECONDS ?= 120
SMOKE_SECONDS := 7
CLANG        := $(shell command -v clang++-14 2>/dev/null)

fuzz-build:
ifeq ($(CLANG),)
	@echo "fuzz: clang++-14 not found; fuzz targets not built"
else
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DVOREL_FUZZ=ON -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build $(FUZZ_DIR) --target fuzzers -j $(JOBS)
endif

fuzz: fuzz-build
	@$(MAKE) --no-print-directory run-fuzzers SECONDS=$(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@$(MAKE) --no-print-directory run-fuzzers SECONDS=$(SMOKE_SECONDS)

run-fuzzers:
ifneq ($(CLANG),)
	@for f in $(FUZZERS); do \
	  corpus=$(FUZZ_DIR)/corpus/$$f; mkdir -p $$corpus; \
	  log=$(FUZZ_DIR)/$$f.log; \
	  if $(FUZZ_DIR)/fuzz/$${f}_fuzzer -max_total_time=$(SECONDS) -timeout=10 \
	      -artifact_prefix=$(FUZZ_DIR)/ $$corpus fuzz/seeds/$$f >$$log 2>&1; then \
	    echo "fuzz $$f: $$(grep -o 'Done [0-9]* runs' $$log | tail -1) in $(SECONDS) s, no failure"; \
	  else echo "fuzz $$f: FAILED (see $$log)"; tail -30 $$log; exit 1; fi; \
	done
endif

# Sanitizer runs, each in its own build tree: the C++ and Python tests under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the runtime and transport tests under ThreadSanitizer.
# The interpreter is not instrumented: the module needs the ASan runtime preloaded (with the C++
# library, whose exceptions ASan must see thrown), and CPython's own allocations at exit are not
# ours to report.
# tests/hostile is left out: the quarantine and shadow memory would swamp its memory bounds.
ASAN_DIR := $(BUILD_DIR)/asan
TSAN_DIR := $(BUILD_DIR)/tsan
TSAN_TESTS := runtime_test net_test
SAN_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_SANITIZE=address \
	    -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && $(SAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 600
	$(SAN_ENV) ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
	    PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/python:$(CURDIR)/$(ASAN_DIR)/tests/python \
	    $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

sanitize-thread: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOREL_SANITIZE=thread \
	    -DPython3_EXECUTABLE=$(PYTHON) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS)
	@for t in $(TSAN_TESTS); do \
	  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(TSAN_DIR)/tests/$$t --gtest_brief=1 \
	    || exit 1; \
	done

demo: build-module
	PYTHONPATH=$(PYPATH) $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(PYPATH) $(PYTHON) examples/blobs.py
	PYTHONPATH=$(PYPATH) $(PYTHON) examples/gossip.py
	PYTHONPATH=$(PYPATH) $(PYTHON) examples/docs.py

bench: build
	@for b in $(filter-out bench/peers.py,$(wildcard bench/*.py)); do PYTHONPATH=$(PYPATH) $(PYTHON) $$b || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
