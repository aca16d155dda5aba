PYTHON ?= python3
# scripts/setup installs into and builds for the same interpreter.
export PYTHON

.PHONY: demo test setup setup-module asan bench clean

# Everything: the module, the C++ tests and the benchmarks.
setup:
	./scripts/setup

# Only the module (what the demo needs).
setup-module:
	./scripts/setup --module-only

demo: setup-module
	$(PYTHON) examples/quickstart.py

test: setup
	ctest --test-dir build/cpp --output-on-failure -j2
	$(PYTHON) -m pytest -q tests/python

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan: setup
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLORQ_BUILD_TESTS=ON -DLORQ_SANITIZE=ON
	cmake --build build/asan --parallel
	ctest --test-dir build/asan --output-on-failure -j2

bench: setup
	$(PYTHON) -m pip install --quiet -r bench/requirements.txt
	$(PYTHON) bench/brute_force.py --binary build/cpp/bench_brute_force

clean:
	rm -rf build
