#!/usr/bin/python3
"""Cellular3D_Render's rendered points per second against FastNoiseLite's
3-D cellular noise (npm package fastnoise-lite, run with Node), in one run.

Cellular3D_Render is called as a host calls it (ctypes on the built shared
library, the "cpu" queue): a 1024 x 1024 height field, 64 cells across (16
pixels per cell), 16 layers per height unit, jitter 1, xorshift32 draws. Each
rendered pixel is one point: the top of the cellular surface along its
vertical line, found among the feature points of the cells around it. The
peer evaluates GetNoise(x, y, z) (Euclidean, cell value) at 1024 x 1024 x 4
points with the same cell size; one such evaluation is one point. The two
are run alternately and the medians of points per second compared; the
figure is informative (no target).

  npm install --prefix /tmp/fnl fastnoise-lite
  /usr/bin/python3 bench/cellular_bench.py --node-modules /tmp/fnl/node_modules [--repeats 5]
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_LIBRARY = os.path.join(REPO, "build", "src", "Vorn.AdaptiveCpp.HIP.so")
SIDE = 1024
CELLS = 64
PEER_LAYERS = 4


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


class CellularParameters(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32), ("scale", ctypes.c_float),
                ("occupancy_reduction", ctypes.c_float), ("extent", ctypes.c_float * 3),
                ("jitter", ctypes.c_float * 3), ("seed", ctypes.c_int32), ("terrain_size", ctypes.c_float),
                ("height_scale", ctypes.c_float), ("use_xorshift", ctypes.c_int32)]


assert ctypes.sizeof(CellularParameters) == 56


def silent_callbacks():
    fields = {name: kind(lambda *args: None) for name, kind in HostCallbacks._fields_}
    fields["cancel_requested"] = HostCallbacks._fields_[1][1](lambda: 0)
    return HostCallbacks(**fields)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", default=DEFAULT_LIBRARY)
    parser.add_argument("--node-modules", required=True)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

    lib = ctypes.CDLL(args.library)
    lib.CreateSyclQueue.restype = ctypes.c_void_p
    lib.CreateSyclQueue.argtypes = [ctypes.c_char_p, ctypes.POINTER(HostCallbacks)]
    lib.DestroySyclQueue.argtypes = [ctypes.c_void_p]
    f = ctypes.POINTER(ctypes.c_float)
    lib.Cellular3D_Render.restype = ctypes.c_int32
    lib.Cellular3D_Render.argtypes = [ctypes.c_void_p, f, f, f, ctypes.POINTER(CellularParameters),
                                      ctypes.POINTER(HostCallbacks)]
    callbacks = silent_callbacks()
    queue = lib.CreateSyclQueue(b"cpu", ctypes.byref(callbacks))

    y, x = np.mgrid[0:SIDE, 0:SIDE].astype(np.float32)
    terrain = (0.5 + 0.3 * np.sin(x * 0.01) * np.cos(y * 0.013)).astype(np.float32)

    def render():
        heights, ids = terrain.copy(), np.zeros_like(terrain)
        p = CellularParameters(SIDE, SIDE, float(CELLS), 0.15, (1.0, 1.0, 1.0), (1.0, 1.0, 1.0), 7, 1.0,
                               16.0 / CELLS, 1)
        start = time.perf_counter()
        status = lib.Cellular3D_Render(queue, heights.ctypes.data_as(f), None, ids.ctypes.data_as(f),
                                       ctypes.byref(p), ctypes.byref(callbacks))
        seconds = time.perf_counter() - start
        if status != 0:
            raise RuntimeError(f"Cellular3D_Render returned {status}")
        return SIDE * SIDE / seconds

    def peer():
        out = subprocess.run(["node", os.path.join(REPO, "bench", "cellular_fastnoise.mjs"), args.node_modules,
                              str(SIDE), str(PEER_LAYERS), str(CELLS)], check=True, capture_output=True, text=True)
        return json.loads(out.stdout)["points_per_second"]

    render()  # warm
    mine, theirs = [], []
    for r in range(args.repeats):
        for name in (("mine", "peer") if r % 2 == 0 else ("peer", "mine")):
            (mine if name == "mine" else theirs).append(render() if name == "mine" else peer())
    lib.DestroySyclQueue(queue)
    m, t = statistics.median(mine), statistics.median(theirs)
    print(f"Cellular3D_Render  {m / 1e6:8.2f} M points/s (rendered pixels, all cores)")
    print(f"FastNoiseLite (JS) {t / 1e6:8.2f} M points/s (3-D cellular evaluations, one thread)")
    print(f"ratio {m / t:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
