# The two set-up commands: `make demo` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 4)
PYTHON ?= /usr/bin/python3

.PHONY: all deps build demo test reference reference-check bench clean

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

demo: build
	@$(BUILD_DIR)/tonewell run examples/hum_whine_48k.wav $(BUILD_DIR)/demo
	@echo
	@echo "demo: the outputs in $(BUILD_DIR)/demo:"
	@ls -l $(BUILD_DIR)/demo

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Regenerates the SciPy/NumPy reference fixtures under tests/reference/.
reference:
	@scripts/install-deps --reference
	@$(PYTHON) tests/reference/make_reference.py

# Regenerates them into a scratch folder and compares them with the committed
# ones within the tolerances that tests/reference/check_reference.py states.
reference-check:
	@scripts/install-deps --reference
	@$(PYTHON) tests/reference/check_reference.py

bench: deps
	@cmake -S . -B $(BUILD_DIR)-bench -DCMAKE_BUILD_TYPE=Release -DTONEWELL_BUILD_BENCH=ON -DTONEWELL_BUILD_TESTS=OFF -DTONEWELL_BUILD_TRAIN=OFF >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench
