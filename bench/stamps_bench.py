#!/usr/bin/python3
"""StampInstancer_Populate against a NumPy loop and against an older build,
with its result checked bit for bit.

The library is called as a host calls it: its C exports through ctypes on the
built shared library, CreateSyclQueue("cpu", callbacks), then
StampInstancer_Populate with N instances of 65 x 65 stamps (eight stamps, a
fifth of their cells empty) at random cell centres of a 2048 x 2048 height
field, for N = 1, 1000 and 10 000.

The NumPy reference is the plain loop: for each instance in order, raise the
stamp's block of the grid (clipped at the border) with np.maximum against the
stamp values plus the instance's base height (heights only, no ids; the empty
cells' -99999 is put into the stamps once, before the clock starts; the base
heights are read from the grid before the loop: on a cell centre the
bilinear base height is that cell's height exactly). NumPy runs on one thread.

--baseline PATH loads a second build of the library (an older commit) into
the same process, and its calls are timed alternately with the candidate's.

Targets: 1000 instances at least 3 x faster than the NumPy loop on all cores
and no slower on one core (run the whole script under `taskset -c K` for
that: the host layer takes its thread count from the affinity mask, the
target then reads "one core"); 10 000 instances at least 3 x faster than the
baseline; one instance in at most 1 ms. Every call starts from fresh copies
(made outside the clock); the calls of one round run in alternating order and
the medians are compared.

The checks, before timing: heights equal the NumPy loop's bit for bit; ids
equal the id of the lowest-numbered instance among those whose value equals
the cell's final height where a stamp raised it (the caller's id elsewhere),
a transcription of the rule by np.lexsort over all (cell, value) pairs (up
to 2000 instances; beyond that the pairs would not fit in memory); the
baseline's heights and ids equal the candidate's. Needs Debian's
python3-numpy; run with /usr/bin/python3.

  /usr/bin/python3 bench/stamps_bench.py [--library PATH] [--baseline PATH]
                                         [--counts 1,1000,10000] [--repeats 9]
"""

import argparse
import ctypes
import os
import statistics
import sys
import time

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_LIBRARY = os.path.join(REPO, "build", "src", "Vorn.AdaptiveCpp.HIP.so")

SIDE = 2048
STAMP = 65
STAMPS = 8
PAIR_CHECK_LIMIT = 2000


class HostCallbacks(ctypes.Structure):
    _fields_ = [
        ("progress", ctypes.CFUNCTYPE(None, ctypes.c_double)),
        ("cancel_requested", ctypes.CFUNCTYPE(ctypes.c_uint8)),
        ("info", ctypes.CFUNCTYPE(None, ctypes.c_char_p)),
        ("spare_message", ctypes.CFUNCTYPE(None, ctypes.c_char_p)),
        ("error", ctypes.CFUNCTYPE(None, ctypes.c_char_p)),
        ("reserve_memory", ctypes.CFUNCTYPE(None, ctypes.c_uint64)),
        ("release_memory", ctypes.CFUNCTYPE(None, ctypes.c_uint64)),
        ("reserved", ctypes.CFUNCTYPE(None)),
    ]


class StampParameters(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in
                ("width", "height", "stamps_width", "stamps_height", "stamp_width", "stamp_height", "instance_count")]


INSTANCE = np.dtype([("x", "<f4"), ("y", "<f4"), ("stamp_index", "<i4"), ("base_height", "<f4")])
assert ctypes.sizeof(StampParameters) == 28 and INSTANCE.itemsize == 16


def silent_callbacks():
    fields = {name: kind(lambda *args: None) for name, kind in HostCallbacks._fields_}
    fields["cancel_requested"] = HostCallbacks._fields_[1][1](lambda: 0)
    return HostCallbacks(**fields)


class Vorn:
    def __init__(self, path):
        self.library = ctypes.CDLL(os.path.abspath(path))
        self.library.CreateSyclQueue.restype = ctypes.c_void_p
        self.library.CreateSyclQueue.argtypes = [ctypes.c_char_p, ctypes.POINTER(HostCallbacks)]
        self.library.DestroySyclQueue.argtypes = [ctypes.c_void_p]
        f = ctypes.POINTER(ctypes.c_float)
        self.library.StampInstancer_Populate.restype = ctypes.c_int32
        self.library.StampInstancer_Populate.argtypes = [ctypes.c_void_p, f, f, f, ctypes.c_void_p,
                                                         ctypes.POINTER(StampParameters), ctypes.POINTER(HostCallbacks)]
        self.callbacks = silent_callbacks()
        self.queue = self.library.CreateSyclQueue(b"cpu", ctypes.byref(self.callbacks))
        if not self.queue:
            raise RuntimeError("CreateSyclQueue(\"cpu\") gave no queue")

    def populate(self, heights, ids, stamps, instances):
        p = StampParameters(SIDE, SIDE, STAMP, STAMP * STAMPS, STAMP, STAMP, len(instances))
        f = ctypes.POINTER(ctypes.c_float)
        status = self.library.StampInstancer_Populate(self.queue, heights.ctypes.data_as(f), ids.ctypes.data_as(f),
                                                      stamps.ctypes.data_as(f), instances.ctypes.data,
                                                      ctypes.byref(p), ctypes.byref(self.callbacks))
        if status != 0:
            raise RuntimeError(f"StampInstancer_Populate returned {status}")

    def close(self):
        self.library.DestroySyclQueue(self.queue)


def instance_ids(n):
    """One xorshift32 step from the index (0 replaced), as a float in (0, 1]."""
    x = n.astype(np.uint32)
    x = np.where(x == 0, np.uint32(0xA2351342), x)
    x ^= x << np.uint32(13)
    x ^= x >> np.uint32(17)
    x ^= x << np.uint32(5)
    u = (x * np.uint32(625341313) - np.uint32(1)).astype(np.float32) * np.float32(2.0 ** -32)
    return np.where(u == 0, np.float32(1), u).astype(np.float32)


def scene(count):
    rng = np.random.default_rng(2024)
    heights = (rng.random((SIDE, SIDE), dtype=np.float32) * 4).astype(np.float32)
    stamps = np.round(rng.random((STAMPS * STAMP, STAMP), dtype=np.float32) * 8) / np.float32(4)
    stamps[rng.random(stamps.shape) < 0.2] = 0
    stamps = stamps.astype(np.float32)
    instances = np.zeros(count, dtype=INSTANCE)
    # On cell centres inside the grid: the base height is that cell's height
    # exactly (stamps near the border are still clipped).
    instances["x"] = rng.integers(0, SIDE, count) + 0.5
    instances["y"] = rng.integers(0, SIDE, count) + 0.5
    instances["stamp_index"] = rng.integers(0, STAMPS, count)
    return heights, stamps, instances


def numpy_loop(heights, filled_stamps, instances):
    """Raises each instance's block in instance order (filled_stamps: the
    stamps with -99999 in their empty cells, shape (STAMPS, STAMP, STAMP))."""
    half = STAMP // 2
    ix = instances["x"].astype(np.int64)
    iy = instances["y"].astype(np.int64)
    base = heights[iy, ix]
    for n in range(len(instances)):
        x0, y0 = int(ix[n]) - half, int(iy[n]) - half
        cx0, cy0 = max(x0, 0), max(y0, 0)
        cx1, cy1 = min(x0 + STAMP, SIDE), min(y0 + STAMP, SIDE)
        if cx0 >= cx1 or cy0 >= cy1:
            continue
        block = heights[cy0:cy1, cx0:cx1]
        values = filled_stamps[instances["stamp_index"][n], cy0 - y0:cy1 - y0, cx0 - x0:cx1 - x0] + base[n]
        np.maximum(block, values, out=block)


def pairs(heights, stamps, instances):
    """Cells, values and instance numbers of every stamp cell inside the grid."""
    half = STAMP // 2
    r, c = np.mgrid[0:STAMP, 0:STAMP]
    ix = instances["x"].astype(np.int32)
    iy = instances["y"].astype(np.int32)
    tx = c[None] - half + ix[:, None, None]
    ty = r[None] - half + iy[:, None, None]
    base = heights[np.clip(iy, 0, SIDE - 1), np.clip(ix, 0, SIDE - 1)]
    v = stamps.reshape(STAMPS, STAMP, STAMP)[instances["stamp_index"]]
    v = np.where(v == 0, np.float32(-99999), v) + base[:, None, None]
    n = np.broadcast_to(np.arange(len(instances))[:, None, None], v.shape)
    inside = (tx >= 0) & (tx < SIDE) & (ty >= 0) & (ty < SIDE)
    return (ty * SIDE + tx)[inside], v[inside].astype(np.float32), n[inside]


def expected_ids(start_heights, final_heights, start_ids, cells, values, n):
    ids = start_ids.reshape(-1).copy()
    flat_start = start_heights.reshape(-1)
    flat_final = final_heights.reshape(-1)
    raised = (values == flat_final[cells]) & (values > flat_start[cells])
    c, k = cells[raised], n[raised]
    order = np.lexsort((k, c))  # by cell, then lowest instance first
    c, k = c[order], k[order]
    first = np.ones(len(c), dtype=bool)
    first[1:] = c[1:] != c[:-1]
    ids[c[first]] = instance_ids(k[first])
    return ids.reshape(start_ids.shape)


def same_bits(a, b):
    return np.array_equal(a.view(np.uint32), b.view(np.uint32))


def run_case(count, libraries, repeats):
    heights, stamps, instances = scene(count)
    filled = np.where(stamps == 0, np.float32(-99999), stamps).astype(np.float32).reshape(STAMPS, STAMP, STAMP)
    start_ids = np.full_like(heights, 0.5)

    ref_h = heights.copy()
    numpy_loop(ref_h, filled, instances)
    results = {}
    ok = True
    for name, vorn in libraries.items():
        h, i = heights.copy(), start_ids.copy()
        vorn.populate(h, i, stamps, instances.copy())
        results[name] = (h, i)
        ok_h = same_bits(h, ref_h)
        line = f"  {name}: heights equal to the NumPy loop's bit for bit: {ok_h}"
        ok = ok and ok_h
        if count <= PAIR_CHECK_LIMIT:
            cells, values, n = pairs(heights, stamps, instances)
            ok_i = same_bits(i, expected_ids(heights, ref_h, start_ids, cells, values, n))
            line += f"; ids as the rule says: {ok_i}"
            ok = ok and ok_i
        print(line)
    if "baseline" in results:
        same = all(same_bits(a, b) for a, b in zip(results["candidate"], results["baseline"]))
        print(f"  candidate and baseline give the same heights and ids: {same}")
        ok = ok and same

    names = list(libraries) + ["numpy loop"]
    times = {name: [] for name in names}
    for r in range(repeats):
        for name in (names if r % 2 == 0 else list(reversed(names))):
            h, i, inst = heights.copy(), start_ids.copy(), instances.copy()
            start = time.perf_counter()
            if name == "numpy loop":
                numpy_loop(h, filled, inst)
            else:
                libraries[name].populate(h, i, stamps, inst)
            times[name].append((time.perf_counter() - start) * 1e3)
    return ok, {name: statistics.median(t) for name, t in times.items()}, times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", default=DEFAULT_LIBRARY)
    parser.add_argument("--baseline", help="an older build of the library, timed alternately with --library")
    parser.add_argument("--counts", default="1,1000,10000")
    parser.add_argument("--repeats", type=int, default=9)
    args = parser.parse_args()
    cores = len(os.sched_getaffinity(0))
    print(f"{cores} core(s) in this process's affinity mask; load average {os.getloadavg()[0]:.1f}")
    libraries = {"candidate": Vorn(args.library)}
    if args.baseline:
        libraries["baseline"] = Vorn(args.baseline)
    all_ok = True
    for count in (int(c) for c in args.counts.split(",")):
        print(f"{count} instances of {STAMP} x {STAMP} on {SIDE} x {SIDE}:")
        ok, medians, times = run_case(count, libraries, args.repeats)
        all_ok = all_ok and ok
        for name, m in medians.items():
            spread = ", ".join(f"{t:.2f}" for t in sorted(times[name]))
            print(f"  {name:10s} median {m:8.2f} ms   ({spread})")
        mine = medians["candidate"]
        ratio = medians["numpy loop"] / mine
        if count == 1000:
            target = 3.0 if cores > 1 else 1.0
            print(f"  against the NumPy loop: {ratio:.2f}x (target on {'all cores' if cores > 1 else 'one core'} "
                  f">= {target:g}x: {'met' if ratio >= target else 'missed'})")
        else:
            print(f"  against the NumPy loop: {ratio:.2f}x")
        if "baseline" in medians:
            speedup = medians["baseline"] / mine
            verdict = f" (target >= 3x: {'met' if speedup >= 3 else 'missed'})" if count == 10000 else ""
            print(f"  against the baseline: {speedup:.2f}x{verdict}")
        if count == 1:
            print(f"  one instance: {mine:.3f} ms (target <= 1 ms: {'met' if mine <= 1.0 else 'missed'})")
    print(f"load average at the end {os.getloadavg()[0]:.1f}")
    for vorn in libraries.values():
        vorn.close()
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
