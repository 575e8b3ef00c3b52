// The host processor's identification strings, read with the CPUID
// instruction. They name the processor device in device records and messages.
#pragma once

#include <string>

// The 12-byte vendor string of leaf 0 (EBX, EDX, ECX), e.g. "GenuineIntel".
std::string processor_vendor();

// The brand string of leaves 0x80000002 to 0x80000004: their 48 bytes up to
// the first NUL, nothing trimmed. Empty on a processor without those leaves.
std::string processor_brand();

// Whether this build holds kernels compiled a second time for 512-bit
// vectors (kernel/wide_vectors.hpp) and this processor runs them (AVX-512 F,
// BW, DQ and VL).
bool wide_vectors_available();

// Whether those kernels take their 512-bit form: where available, unless a
// test has turned it off with use_wide_vectors(false) to run the other form
// (both give the same bits). On by default.
bool wide_vectors_in_use();
void use_wide_vectors(bool use);
