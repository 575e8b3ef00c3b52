# Build, test and benchmark Vorn. `make test` on a fresh Debian machine installs
# the packages in scripts/packages.txt, configures, builds and runs the tests.

JOBS       ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
CMAKE_ARGS ?=
BENCH_ARGS ?=
DEMO_ARGS  ?=

# CI builds the sanitizer configurations with warnings as errors; elsewhere a
# newer or older compiler's new warnings must not stop a build.
ifeq ($(CI),true)
SAN_WERROR ?= ON
else
SAN_WERROR ?= OFF
endif

CONFIGURE = cmake -S . -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)
CTEST     = ctest --output-on-failure -j$(JOBS)

.PHONY: all deps build test demo bench asan tsan clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	$(CONFIGURE) -B build $(CMAKE_ARGS)
	cmake --build build -j$(JOBS)

test: build
	$(CTEST) --test-dir build

# Builds everything like `make test`, then runs the example host from the
# repository root; it writes its images into demo-out/.
demo: build
	./build/examples/demo/vorn_demo $(DEMO_ARGS)

# Runs every benchmark executable in build/bench/, if any were built.
bench: build
	@set -e; found=0; \
	for exe in build/bench/*; do \
	    if [ -f "$$exe" ] && [ -x "$$exe" ]; then \
	        found=1; echo "== $$exe"; "$$exe" $(BENCH_ARGS); \
	    fi; \
	done; \
	if [ $$found -eq 0 ]; then echo "no benchmarks in build/bench/"; fi

asan: deps
	$(CONFIGURE) -B build-asan -DVORN_SANITIZE="address;undefined" \
	    -DVORN_BUILD_BENCH=OFF -DVORN_WERROR=$(SAN_WERROR) $(CMAKE_ARGS)
	cmake --build build-asan -j$(JOBS)
	$(CTEST) --test-dir build-asan

# ThreadSanitizer runs only the tests labelled `parallel`: those that exercise
# the runtime's worker pool. Only their executables are built.
TSAN_TARGETS ?= hostsycl_parallel_tests
tsan: deps
	$(CONFIGURE) -B build-tsan -DVORN_SANITIZE=thread \
	    -DVORN_BUILD_BENCH=OFF -DVORN_WERROR=$(SAN_WERROR) $(CMAKE_ARGS)
	cmake --build build-tsan -j$(JOBS) --target $(TSAN_TARGETS)
	$(CTEST) --test-dir build-tsan -L '^parallel$$' --no-tests=ignore

clean:
	rm -rf build build-asan build-tsan
