# The two set-up commands of the README: `make demo` and `make test`.
BUILD_DIR ?= build
PYTHON    := /usr/bin/python3
JOBS      ?= $(shell nproc)
PYPATH    := $(CURDIR)/$(BUILD_DIR)/python:$(CURDIR)/$(BUILD_DIR)/tests/python

.PHONY: all deps configure build test test-cpp test-python demo bench clean

all: build

deps:
	@scripts/ensure-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DPython3_EXECUTABLE=$(PYTHON) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@$(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-python:
	PYTHONPATH=$(PYPATH) $(PYTHON) -m pytest -q -p no:cacheprovider tests/python

demo: build
	PYTHONPATH=$(PYPATH) $(PYTHON) examples/quickstart.py

bench: build
	@for b in bench/*.py; do PYTHONPATH=$(PYPATH) $(PYTHON) $$b || exit 1; done

clean:
	rm -rf $(BUILD_DIR)
