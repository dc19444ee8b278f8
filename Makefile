# Set-up and everyday commands. `make test` and `make demo` do all set-up on a fresh machine.
PYTHON ?= python3
# PyTorch and torchvision releases that fit together; override for another platform or release.
TORCH_SPEC ?= torch==2.14.1 torchvision==0.29.1
BUILD_DEPS = scikit-build-core>=0.10 nanobind>=2.4 ninja cmake
CORE_BUILD ?= build/core-tests

STAGE_BUILD ?= build/dev
STAGE ?= build/stage
TSAN_BUILD ?= build/tsan
TSAN_STAGE ?= build/stage-tsan

.PHONY: setup install stage test-stage test test-python test-core test-sanitize test-tsan demo bench clean

setup:
	$(PYTHON) -m pip install $(TORCH_SPEC)
	$(PYTHON) -m pip install $(BUILD_DEPS) "pytest>=7.4" "hypothesis>=6.80" "matplotlib>=3.7" "tqdm>=4.65"

install: setup
	$(PYTHON) -m pip install --no-build-isolation ".[test,demo]"

# Developer loop without touching site-packages: build incrementally, stage the package, test it.
stage:
	cmake -S . -B $(STAGE_BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(abspath $(STAGE)) -Wno-dev $(STAGE_FLAGS)
	cmake --build $(STAGE_BUILD)
	cmake --install $(STAGE_BUILD) > /dev/null

test-stage: stage
	PYTHONPATH=$(abspath $(STAGE)) $(PYTHON) -m pytest $(PYTEST_ARGS)

test-core:
	cmake -S . -B $(CORE_BUILD) -G Ninja -DZEPTREL_BUILD_PYTHON=OFF -DZEPTREL_BUILD_TESTS=ON $(SANITIZE_FLAG)
	cmake --build $(CORE_BUILD)
	ctest --test-dir $(CORE_BUILD) --output-on-failure

test-sanitize:
	$(MAKE) test-core CORE_BUILD=build/core-sanitize SANITIZE_FLAG=-DZEPTREL_SANITIZE=ON

# The extension modules under ThreadSanitizer, in a stage of their own, driven by the thread stress tests.
test-tsan:
	$(MAKE) stage STAGE_BUILD=$(TSAN_BUILD) STAGE=$(TSAN_STAGE) STAGE_FLAGS="-DZEPTREL_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo"
	# The interpreter itself, not a wrapper script that starts it (the runtime crashes a shell).
	interpreter=$$($(PYTHON) -c "import sys; print(sys.executable)") && \
	LD_PRELOAD=$$(g++ -print-file-name=libtsan.so) TSAN_OPTIONS="suppressions=$(abspath tests/tsan.supp) $(TSAN_OPTIONS)" \
	  PYTHONPATH=$(abspath $(TSAN_STAGE)) $$interpreter -m pytest tests/python/test_kelvane_threads.py $(PYTEST_ARGS)

test-python: install
	$(PYTHON) -m pytest

test: install test-core test-sanitize test-python

demo: install
	$(PYTHON) examples/demo.py

bench: install
	$(PYTHON) bench/bench_monitor.py
	$(PYTHON) bench/bench_instrumentor.py

clean:
	rm -rf build
