# Compiler flags shared by every target of the project.

# Floating-point results must not change with the optimiser: a multiply-add is
# fused only where the code says fma. Never -ffast-math.
add_compile_options(-ffp-contract=off -Wall -Wextra)
# Nothing reads errno after a maths call; without it, sqrt and friends inline
# to single instructions and vectorise. Results are unchanged.
add_compile_options(-fno-math-errno)
# Let -O2 vectorise loops that need a run-time check that their pointers do not
# overlap (kernels cannot promise it with restrict); vectorising never
# reorders a float sum without -ffast-math, so results are unchanged.
# g++ notes that 32- and 64-byte vectors are passed differently since GCC 4.6;
# the note concerns other compilers' objects, which nothing here links.
# Both flags are g++'s own (clang, which AdaptiveCpp's compiler flows use,
# rejects the first).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fvect-cost-model=dynamic -Wno-psabi)
endif()
if(VORN_WERROR)
  add_compile_options(-Werror)
endif()

# Instruction set: x86-64-v3 (AVX2, FMA) unless the build machine cannot run it.
if(VORN_ARCH)
  include(CheckCXXSourceRuns)
  set(CMAKE_REQUIRED_FLAGS "-march=${VORN_ARCH}")
  check_cxx_source_runs([=[
    #include <immintrin.h>
    int main() {
      volatile float a = 1.5f, b = 2.0f, c = 0.25f;
      __m256 v = _mm256_fmadd_ps(_mm256_set1_ps(a), _mm256_set1_ps(b), _mm256_set1_ps(c));
      return _mm256_cvtss_f32(v) == 3.25f ? 0 : 1;
    }]=] VORN_ARCH_RUNS)
  unset(CMAKE_REQUIRED_FLAGS)
  if(VORN_ARCH_RUNS)
    add_compile_options(-march=${VORN_ARCH})
  else()
    message(STATUS "This machine cannot run ${VORN_ARCH} code: building for the x86-64 baseline")
    add_compile_options(-march=x86-64)
  endif()
endif()

if(VORN_SANITIZE)
  string(REPLACE ";" "," _vorn_san "${VORN_SANITIZE}")
  add_compile_options(-fsanitize=${_vorn_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_vorn_san})
endif()

# AdaptiveCpp: hands every C++ target defined in `directory` and below to
# add_sycl_to_target. Called once, after all targets exist, since no sources
# may be added to a target after it.
function(vorn_sycl_targets directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      get_target_property(sources ${target} SOURCES)
      set(c_sources ${sources})
      list(FILTER sources INCLUDE REGEX "\\.cpp$")
      list(FILTER c_sources INCLUDE REGEX "\\.c$")
      # A C program (the C interface test) stays with the C compiler, which may
      # be the same executable as clang++ and would then be taken for it.
      if(sources OR NOT c_sources)
        add_sycl_to_target(TARGET ${target} SOURCES ${sources})
        # Every source includes the SYCL header, whose parsing is most of a
        # small source's compile time under AdaptiveCpp. The library's core
        # precompiles it once and every other target uses that file: each
        # precompiled header is about 300 MB and costs as much as compiling a
        # source. The compiler uses it only where the options it was made
        # with match, position independence among them: executables are
        # compiled as position-independent code like the libraries (-fPIC,
        # not CMake's -fPIE for executables) so that they match.
        if(target STREQUAL "vorn_core")
          target_precompile_headers(vorn_core PRIVATE <sycl/sycl.hpp>)
        else()
          if(type STREQUAL "EXECUTABLE")
            set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
            target_compile_options(${target} PRIVATE -fPIC)
          endif()
          target_precompile_headers(${target} REUSE_FROM vorn_core)
        endif()
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    vorn_sycl_targets(${subdirectory})
  endforeach()
endfunction()
