#!/usr/bin/python3
"""MedianFilter against OpenCV and SciPy on one 2048 x 2048 float grid.

The library is called as a host calls it: its C exports through ctypes on the
built shared library, CreateSyclQueue("cpu", callbacks) and then
MedianFilter(queue, grid, parameters) with one pass. The references:

  radius 1   cv2.medianBlur(grid, 3)   3 x 3 square   target: MedianFilter 1.5x faster on one
                                                     core, 5x on all
  radius 2   cv2.medianBlur(grid, 5)   5 x 5 square   target: 2x faster on one core, 10x on all
  every r    scipy.ndimage.median_filter(grid, footprint=disc(r), mode='nearest')
             the filter's own disc dx^2 + dy^2 <= r^2 + 2     target: MedianFilter 10x faster

OpenCV's medianBlur on floats runs on one thread. --threads N restricts the
whole process (MedianFilter's worker threads and the references) to the first
N processors it may run on, before the library starts its threads, so that
--threads 1 compares one core with one core; the targets then are the
one-core ones.

Before the table it times the first MedianFilter call of the process against
later ones, back to back and each after a pause (100 ms, which lets the worker
threads fall asleep as they are before the first call, and 3 s, a pause
between a host's calls), and counts the page faults of a later call (none
expected: the memory a call needs is reused by the next).

MedianFilter's result is the mean of the median and its two neighbours in
sorted order, not the median itself, so only its speed is compared; its
radius-1 result is checked against a NumPy evaluation of that definition.

Every call filters a fresh copy of the same grid (the copy is not timed). The
candidate and its references are timed alternately, repetition after
repetition, and the medians are compared, so that a machine that slows down
for a while slows both sides. Needs Debian's python3-numpy, python3-opencv and
python3-scipy (see bench/README.md); it re-runs itself under /usr/bin/python3
when the interpreter it was started with lacks them.

  /usr/bin/python3 bench/median_filter_bench.py [--library PATH] [--size 2048]
      [--repeats 7] [--scipy-repeats 1] [--radii 1-8] [--threads N] [--no-scipy]
"""

import argparse
import ctypes
import os
import resource
import statistics
import sys
import time

SYSTEM_PYTHON = "/usr/bin/python3"

try:
    import cv2
    import numpy as np
    import scipy
    import scipy.ndimage as ndimage
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    raise

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_LIBRARY = os.path.join(REPO, "build", "src", "Vorn.AdaptiveCpp.HIP.so")

# The weight of each middle sample: the float of 0.333333 (0x3eaaaa9f).
THIRD = np.float32(0.333333)

# MedianFilter / OpenCV speed-ups to reach: (one core, all cores).
OPENCV_TARGETS = {1: (1.5, 5.0), 2: (2.0, 10.0)}
# Idle time before each of the paused later calls. 100 ms is longer than the
# pool keeps idle workers awake, so that they sleep as they do before the first
# call; 3 s stands for a pause between a host's calls, such as a user's
# actions, after which the call finds the processors long idle.
PAUSES_S = (0.1, 3.0)


# ---- The library's C interface -------------------------------------------------

class HostCallbacks(ctypes.Structure):
    """Eight function pointers, every one callable (here: doing nothing)."""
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


class MedianFilterParameters(ctypes.Structure):
    """median_filter::Parameters: 12 bytes."""
    _fields_ = [("size", ctypes.c_uint32), ("radius", ctypes.c_int32), ("iterations", ctypes.c_uint32)]


assert ctypes.sizeof(MedianFilterParameters) == 12


def silent_callbacks():
    fields = {name: kind(lambda *args: None) for name, kind in HostCallbacks._fields_}
    fields["cancel_requested"] = HostCallbacks._fields_[1][1](lambda: 0)
    return HostCallbacks(**fields)


class Vorn:
    def __init__(self, path):
        self.library = ctypes.CDLL(path)
        self.library.CreateSyclQueue.restype = ctypes.c_void_p
        self.library.CreateSyclQueue.argtypes = [ctypes.c_char_p, ctypes.POINTER(HostCallbacks)]
        self.library.DestroySyclQueue.restype = None
        self.library.DestroySyclQueue.argtypes = [ctypes.c_void_p]
        self.library.MedianFilter.restype = ctypes.c_int32
        self.library.MedianFilter.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float),
                                              ctypes.POINTER(MedianFilterParameters)]
        self.callbacks = silent_callbacks()  # kept alive as long as the queue
        self.queue = self.library.CreateSyclQueue(b"cpu", ctypes.byref(self.callbacks))
        if not self.queue:
            raise RuntimeError("CreateSyclQueue(\"cpu\") gave no queue")

    def median_filter(self, grid, radius, iterations=1):
        """Filters the C-contiguous float32 square `grid` in place."""
        parameters = MedianFilterParameters(grid.shape[0], radius, iterations)
        status = self.library.MedianFilter(self.queue, grid.ctypes.data_as(ctypes.POINTER(ctypes.c_float)),
                                           ctypes.byref(parameters))
        if status != 0:
            raise RuntimeError(f"MedianFilter returned {status}")

    def close(self):
        self.library.DestroySyclQueue(self.queue)


# ---- Windows and the check -------------------------------------------------------------

def disc(radius):
    dy, dx = np.mgrid[-radius:radius + 1, -radius:radius + 1]
    return dx * dx + dy * dy <= radius * radius + 2


def definition(grid, radius):
    """The filter's result by its definition, for grids of values below 1e8
    without NaN (where sorting the window is all the definition does)."""
    n = grid.shape[0]
    padded = np.pad(grid, radius, mode="edge")
    offsets = np.argwhere(disc(radius)) - radius
    window = np.stack([padded[radius + dy:radius + dy + n, radius + dx:radius + dx + n] for dy, dx in offsets])
    window.sort(axis=0)
    m = len(offsets) // 2
    return ((window[m + 1] + window[m]) + window[m - 1]) * THIRD


# ---- Timing ------------------------------------------------------------------------------

def timed(function, source, work):
    np.copyto(work, source)
    start = time.perf_counter()
    function(work)
    return (time.perf_counter() - start) * 1e3


def alternate(candidates, source, repeats):
    """Median milliseconds of each candidate, timed in turn, the order
    reversed every other repetition."""
    work = np.empty_like(source)
    times = {name: [] for name in candidates}
    names = list(candidates)
    for name in names:  # one untimed warm-up each
        timed(candidates[name], source, work)
    for repetition in range(repeats):
        for name in (names if repetition % 2 == 0 else names[::-1]):
            times[name].append(timed(candidates[name], source, work))
    return {name: statistics.median(values) for name, values in times.items()}


def radii_list(text):
    if "-" in text:
        low, high = (int(part) for part in text.split("-"))
        return list(range(low, high + 1))
    return [int(part) for part in text.split(",")]


def page_faults():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_minflt + usage.ru_majflt


def first_call(vorn, grid, radius, repeats):
    """The first call's milliseconds, the median of later calls back to back,
    the median of later calls after each pause of PAUSES_S, and the page faults
    of the last call."""
    work = np.empty_like(grid)
    call = lambda g: vorn.median_filter(g, radius)
    first = timed(call, grid, work)
    later = [timed(call, grid, work) for _ in range(repeats)]
    paused = []
    for pause in PAUSES_S:
        times = []
        for _ in range(repeats):
            time.sleep(pause)
            times.append(timed(call, grid, work))  # the copy, then the call, as for the first call
        paused.append(statistics.median(times))
    np.copyto(work, grid)
    before = page_faults()
    vorn.median_filter(work, radius)
    return first, statistics.median(later), paused, page_faults() - before


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--library", default=DEFAULT_LIBRARY)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--repeats", type=int, default=7, help="repetitions of MedianFilter and OpenCV")
    parser.add_argument("--scipy-repeats", type=int, default=1, help="repetitions of SciPy (seconds each)")
    parser.add_argument("--no-scipy", action="store_true", help="skip SciPy")
    parser.add_argument("--radii", type=radii_list, default=list(range(1, 9)))
    parser.add_argument("--threads", type=int, default=0, help="run on the first N allowed processors (0: all)")
    args = parser.parse_args()

    if args.threads > 0:
        allowed = sorted(os.sched_getaffinity(0))
        os.sched_setaffinity(0, allowed[:args.threads])
        cv2.setNumThreads(args.threads)
    cores = len(os.sched_getaffinity(0))
    one_core = cores == 1

    vorn = Vorn(args.library)
    rng = np.random.default_rng(20240611)
    grid = (rng.random((args.size, args.size), dtype=np.float32) * 1000.0).astype(np.float32)

    print(f"grid {args.size} x {args.size} float32; OpenCV {cv2.__version__} ({cv2.getNumThreads()} threads), "
          f"SciPy {scipy.__version__}, NumPy {np.__version__}; running on {cores} of {os.cpu_count()} CPUs")

    first, later, paused, faults = first_call(vorn, grid, args.radii[0], args.repeats)
    after_pauses = ", ".join(f"{ms:.2f} ms after a {pause * 1e3:.0f} ms pause (first / paused {first / ms:.2f})"
                             for pause, ms in zip(PAUSES_S, paused))
    print(f"radius {args.radii[0]}: first call {first:.2f} ms, later calls {later:.2f} ms back to back "
          f"(first / later {first / later:.2f}), {after_pauses}; page faults in a later call: {faults}")

    check = grid.copy()
    vorn.median_filter(check, 1)
    same = np.array_equal(check.view(np.uint32), definition(grid, 1).view(np.uint32))
    print(f"radius 1 result equals the definition bit for bit: {'yes' if same else 'NO'}")

    rows = []
    failures = 0
    for radius in args.radii:
        footprint = disc(radius)
        run_vorn = lambda g, r=radius: vorn.median_filter(g, r)
        candidates = {"MedianFilter": run_vorn}
        if radius in OPENCV_TARGETS:
            aperture = 2 * radius + 1
            candidates["OpenCV"] = lambda g, k=aperture: cv2.medianBlur(g, k)
        fast = alternate(candidates, grid, args.repeats)
        row = {"radius": radius, "samples": int(footprint.sum()), "vorn": fast["MedianFilter"],
               "opencv": fast.get("OpenCV"), "scipy": None}
        if not args.no_scipy:
            slow = alternate({"MedianFilter": run_vorn,
                              "SciPy": lambda g, f=footprint: ndimage.median_filter(g, footprint=f, mode="nearest")},
                             grid, args.scipy_repeats)
            row["scipy"] = slow["SciPy"]
            row["scipy_speedup"] = row["scipy"] / row["vorn"]
            row["scipy_ok"] = row["scipy_speedup"] >= 10.0
            failures += not row["scipy_ok"]
        if row["opencv"] is not None:
            row["opencv_ratio"] = row["opencv"] / row["vorn"]
            row["opencv_target"] = OPENCV_TARGETS[radius][0 if one_core else 1]
            row["opencv_ok"] = row["opencv_ratio"] >= row["opencv_target"]
            failures += not row["opencv_ok"]
        rows.append(row)
        print(f"  radius {radius} done", file=sys.stderr)

    print()
    print("| radius | samples | MedianFilter ms | OpenCV medianBlur ms | OpenCV / MedianFilter | target "
          "| SciPy ms | SciPy / MedianFilter | target ≥ 10 |")
    print("|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        if row["opencv"] is not None:
            k = 2 * row["radius"] + 1
            opencv = (f"{row['opencv']:.2f} ({k}×{k})", f"{row['opencv_ratio']:.2f}",
                      f"≥ {row['opencv_target']:g}: {'met' if row['opencv_ok'] else 'MISSED'}")
        else:
            opencv = ("", "", "")
        if row["scipy"] is not None:
            scipy_cells = (f"{row['scipy']:.0f}", f"{row['scipy_speedup']:.0f}", "met" if row["scipy_ok"] else "MISSED")
        else:
            scipy_cells = ("", "", "")
        print(f"| {row['radius']} | {row['samples']} | {row['vorn']:.2f} | {opencv[0]} | {opencv[1]} | {opencv[2]} "
              f"| {scipy_cells[0]} | {scipy_cells[1]} | {scipy_cells[2]} |")
    vorn.close()
    return 0 if same and failures == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
