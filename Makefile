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

.PHONY: all deps build test demo bench asan tsan acpp acpp-check clean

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

# The sanitizer builds leave out the benchmarks and the example host, which no
# test runs, and compile with -O1 and line tables only: reports still name file
# and line, and a build takes about half the time it takes with -O2 -g.
SAN_CONFIGURE = $(CONFIGURE) -DVORN_BUILD_BENCH=OFF -DVORN_BUILD_EXAMPLES=OFF -DVORN_WERROR=$(SAN_WERROR) \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"

asan: deps
	$(SAN_CONFIGURE) -B build-asan -DVORN_SANITIZE="address;undefined" $(CMAKE_ARGS)
	cmake --build build-asan -j$(JOBS)
	$(CTEST) --test-dir build-asan

# ThreadSanitizer runs only the tests labelled `parallel`: those that exercise
# the runtime's worker pool. Only their executables are built.
TSAN_TARGETS ?= hostsycl_parallel_tests
tsan: deps
	$(SAN_CONFIGURE) -B build-tsan -DVORN_SANITIZE=thread $(CMAKE_ARGS)
	cmake --build build-tsan -j$(JOBS) --target $(TSAN_TARGETS)
	$(CTEST) --test-dir build-tsan -L '^parallel$$' --no-tests=ignore

# Against an installed AdaptiveCpp (scripts/build-adaptivecpp.sh): the library,
# the example host, the export benchmarks and the tests that need no host-layer
# test API, one build directory per compilation flow: omp.library-only with g++,
# and omp.accelerated and generic with the clang the installation was built for
# (only where it was built with LLVM).
ACPP_ROOT  ?= /opt/adaptivecpp
ACPP_CLANG  = $(shell $(ACPP_ROOT)/bin/acpp --acpp-version 2>/dev/null | sed -n 's/^ *default-clang: *//p')
ACPP_FLOWS ?= omp.library-only $(if $(wildcard $(ACPP_ROOT)/lib/hipSYCL/llvm-to-backend/libllvm-to-host.so),omp.accelerated generic)
ACPP_BUILD_TYPE ?= $(BUILD_TYPE)
# Configures build-acpp-<flow> for the flow named in the shell variable `flow`.
ACPP_CONFIGURE = if [ "$$flow" = omp.library-only ]; then cxx=g++; else cxx="$(ACPP_CLANG)"; fi; \
	cmake -S . -B build-acpp-$$flow -DCMAKE_BUILD_TYPE=$(ACPP_BUILD_TYPE) -DVORN_SYCL=ACPP \
	    -DCMAKE_PREFIX_PATH=$(ACPP_ROOT) -DACPP_TARGETS=$$flow -DCMAKE_CXX_COMPILER=$$cxx $(CMAKE_ARGS)
acpp: deps
	@set -e; for flow in $(ACPP_FLOWS); do \
	    echo "== AdaptiveCpp, $$flow"; \
	    $(ACPP_CONFIGURE); \
	    cmake --build build-acpp-$$flow -j$(JOBS); \
	    $(CTEST) --test-dir build-acpp-$$flow; \
	done

# Every export called through the C interface on the generic flow's library
# (build-acpp-generic, the same configuration as `make acpp`) and on the
# host-layer build (bench/acpp_compare.py, one call each on a 512 x 512 grid),
# outputs compared bit for bit.
acpp-check: build
	@bash scripts/install-deps.sh scripts/packages-check.txt
	@set -e; flow=generic; $(ACPP_CONFIGURE)
	cmake --build build-acpp-generic -j$(JOBS) --target vorn
	/usr/bin/python3 bench/acpp_compare.py --build host=build/src/Vorn.AdaptiveCpp.HIP.so \
	    --build generic=build-acpp-generic/src/Vorn.AdaptiveCpp.HIP.so --repeats 0 --pause 0 --size 512

clean:
	rm -rf build build-asan build-tsan build-acpp-*
