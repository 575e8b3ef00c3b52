// Maps this library's code into the process's page tables ahead of its first
// use. An export's first call otherwise takes a page fault for each stretch
// of code it runs for the first time, on the thread that waits for the
// result (MedianFilter's first call on the processor queue: 5, at 10 to
// 15 µs or more each under virtualisation, in a call of 0.5 ms). Mapping its
// 1.3 MiB of code in one request takes about 0.1 ms, once.
#pragma once

// Once per process, on Linux 5.14 or later; elsewhere, and on any failure,
// nothing happens. Called when a queue is created.
void map_library_code() noexcept;
