// The host processor's identification strings, read with the CPUID
// instruction. They name the processor device in device records and messages.
#pragma once

#include <string>

// The 12-byte vendor string of leaf 0 (EBX, EDX, ECX), e.g. "GenuineIntel".
std::string processor_vendor();

// The brand string of leaves 0x80000002 to 0x80000004: their 48 bytes up to
// the first NUL, nothing trimmed. Empty on a processor without those leaves.
std::string processor_brand();
