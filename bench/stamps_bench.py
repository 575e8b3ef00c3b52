#!/usr/bin/python3
"""StampInstancer_Populate against a NumPy scatter-maximum, and its result
against a NumPy transcription of the maximum rule, bit for bit.

The library is called as a host calls it: its C exports through ctypes on the
built shared library, CreateSyclQueue("cpu", callbacks), then
StampInstancer_Populate with 1000 instances of 65 x 65 stamps (eight stamps,
a fifth of their cells empty) on a 2048 x 2048 height field. The reference is
np.maximum.at over the same (cell, value) pairs, the values formed in NumPy
(stamp value, -99999 for an empty one, plus the height under the instance;
the instances sit on cell centres, where the bilinear base height is that
cell's height exactly). Target: StampInstancer_Populate at least 10 times
faster on all cores. The candidate and the reference are timed alternately
and the medians compared; every call starts from a fresh copy (not timed).

The check: heights equal np.maximum.at's bit for bit, and ids equal the id of
the lowest-numbered instance among those whose value equals the cell's final
height where a stamp raised it (the caller's id elsewhere), computed with
np.lexsort. Needs Debian's python3-numpy; run with /usr/bin/python3.

  /usr/bin/python3 bench/stamps_bench.py [--library PATH] [--repeats 7]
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
INSTANCES = 1000
TARGET = 10.0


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
        self.library = ctypes.CDLL(path)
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


def scene():
    rng = np.random.default_rng(2024)
    heights = (rng.random((SIDE, SIDE), dtype=np.float32) * 4).astype(np.float32)
    stamps = np.round(rng.random((STAMPS * STAMP, STAMP), dtype=np.float32) * 8) / np.float32(4)
    stamps[rng.random(stamps.shape) < 0.2] = 0
    stamps = stamps.astype(np.float32)
    instances = np.zeros(INSTANCES, dtype=INSTANCE)
    # On cell centres inside the grid: the base height is that cell's height
    # exactly (stamps near the border are still clipped).
    instances["x"] = rng.integers(0, SIDE, INSTANCES) + 0.5
    instances["y"] = rng.integers(0, SIDE, INSTANCES) + 0.5
    instances["stamp_index"] = rng.integers(0, STAMPS, INSTANCES)
    return heights, stamps, instances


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


def numpy_scatter_max(heights, cells, values):
    np.maximum.at(heights.reshape(-1), cells, values)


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", default=DEFAULT_LIBRARY)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    heights, stamps, instances = scene()
    start_ids = np.full_like(heights, 0.5)
    cells, values, n = pairs(heights, stamps, instances)

    vorn = Vorn(args.library)
    mine_h, mine_i = heights.copy(), start_ids.copy()
    vorn.populate(mine_h, mine_i, stamps, instances.copy())
    ref_h = heights.copy()
    numpy_scatter_max(ref_h, cells, values)
    ok_h = np.array_equal(mine_h.view(np.uint32), ref_h.view(np.uint32))
    ok_i = np.array_equal(mine_i.view(np.uint32),
                          expected_ids(heights, ref_h, start_ids, cells, values, n).view(np.uint32))
    print(f"heights equal to np.maximum.at bit for bit: {ok_h}; ids paired as the rule says: {ok_i}")

    times = {"StampInstancer_Populate": [], "np.maximum.at": []}
    for r in range(args.repeats):
        order = list(times) if r % 2 == 0 else list(reversed(times))
        for name in order:
            h, i, inst = heights.copy(), start_ids.copy(), instances.copy()
            start = time.perf_counter()
            if name == "np.maximum.at":
                c, v, _ = pairs(h, stamps, inst)
                numpy_scatter_max(h, c, v)
            else:
                vorn.populate(h, i, stamps, inst)
            times[name].append((time.perf_counter() - start) * 1e3)
    vorn.close()
    mine = statistics.median(times["StampInstancer_Populate"])
    ref = statistics.median(times["np.maximum.at"])
    ratio = ref / mine
    print(f"StampInstancer_Populate {mine:8.1f} ms   np.maximum.at (values formed in NumPy) {ref:8.1f} ms")
    print(f"speed-up {ratio:.1f}x (target >= {TARGET:.0f}x: {'met' if ratio >= TARGET else 'missed'})")
    return 0 if ok_h and ok_i else 1


if __name__ == "__main__":
    sys.exit(main())
