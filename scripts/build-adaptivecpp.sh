#!/usr/bin/env bash
# Builds and installs AdaptiveCpp from a source checkout, for the VORN_SYCL=ACPP configuration.
#
#   scripts/build-adaptivecpp.sh SOURCE_DIR PREFIX
#
# SOURCE_DIR is a checkout of AdaptiveCpp (v24.06.0 is the tested release); PREFIX is where it is
# installed (CI looks in /opt/adaptivecpp, or in $ACPP_ROOT). Only the CPU back end is built:
# the CUDA, ROCm, OpenCL and Level Zero back ends are off.
#
# With Debian 12's LLVM 16 installed (clang-16 llvm-16-dev libclang-16-dev libomp-16-dev) the
# compiler features are built in full, which gives the omp.accelerated and generic flows besides
# omp.library-only; without it only omp.library-only (profile "none") is available. Either way
# the build needs libboost-fiber-dev and libboost-context-dev.
#
# The library itself is compiled with g++, which makes g++ the compiler of omp.library-only.
#
# Environment: JOBS (default 4), BUILD_DIR (default SOURCE_DIR/build-vorn), LLVM_VERSION (default 16).
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 SOURCE_DIR PREFIX" >&2
    exit 2
fi
source_dir="$(cd "$1" && pwd)"
prefix="$2"
jobs="${JOBS:-4}"
build_dir="${BUILD_DIR:-$source_dir/build-vorn}"
llvm_version="${LLVM_VERSION:-16}"

if [[ ! -f "$source_dir/CMakeLists.txt" || ! -d "$source_dir/include/hipSYCL" ]]; then
    echo "build-adaptivecpp: $source_dir does not look like an AdaptiveCpp checkout" >&2
    exit 2
fi

llvm_dir="/usr/lib/llvm-$llvm_version/lib/cmake/llvm"
clang="$(command -v "clang++-$llvm_version" || true)"
if [[ -f "$llvm_dir/LLVMConfig.cmake" && -n "$clang" ]]; then
    profile=full
    llvm_args=(-DLLVM_DIR="$llvm_dir" -DCLANG_EXECUTABLE_PATH="$clang")
else
    echo "build-adaptivecpp: no LLVM $llvm_version development files; building omp.library-only only"
    profile=none
    llvm_args=()
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$source_dir" -B "$build_dir" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_C_COMPILER=gcc \
    -DCMAKE_CXX_COMPILER=g++ \
    "${launcher[@]}" \
    -DACPP_COMPILER_FEATURE_PROFILE="$profile" \
    "${llvm_args[@]}" \
    -DWITH_CUDA_BACKEND=OFF \
    -DWITH_ROCM_BACKEND=OFF \
    -DWITH_OPENCL_BACKEND=OFF \
    -DWITH_LEVEL_ZERO_BACKEND=OFF
cmake --build "$build_dir" -j"$jobs"
cmake --install "$build_dir"

echo "build-adaptivecpp: installed in $prefix (compiler feature profile: $profile)"
"$prefix/bin/acpp-info" -l || true
