#!/usr/bin/python3
"""Every operation export on the host-layer build against AdaptiveCpp builds.

Each build of the shared library (the default build on the project's host SYCL
layer, and one VORN_SYCL=ACPP build per AdaptiveCpp compilation flow) is loaded
in its own worker process, which calls the exports through the C interface
(ctypes) on a CreateSyclQueue("cpu") queue, as a host does. Every case runs on
the same 2048 x 2048 input in every build; the calls are interleaved (case by
case, build by build, the order of the builds rotating every repetition) with
a pause between calls, so that a machine that slows down for a while slows
every build alike. Each call works on a fresh copy of the input (the copy is
not timed) and its outputs are hashed: every build must give the host layer's
bits exactly. The report gives median milliseconds and, per AdaptiveCpp flow,
the ratio AdaptiveCpp / host layer (above 1: the host layer is faster).

  make build; make acpp        # or configure the build directories by hand
  /usr/bin/python3 bench/acpp_compare.py [--build host=build/src/Vorn.AdaptiveCpp.HIP.so]
      [--build generic=build-acpp-generic/src/Vorn.AdaptiveCpp.HIP.so] ... [--repeats 9]
      [--pause 0.2] [--cases median_r1,thermal]

Without --build it takes build/ (the host layer) and every build-acpp-<flow>/
that holds the library. Needs NumPy (Debian's python3-numpy).
"""

import argparse
import ctypes
import glob
import hashlib
import os
import statistics
import subprocess
import sys
import tempfile
import time

SYSTEM_PYTHON = "/usr/bin/python3"

try:
    import numpy as np
except ImportError:
    if os.path.realpath(sys.executable) != os.path.realpath(SYSTEM_PYTHON) and os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON] + sys.argv)
    raise

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY_NAME = os.path.join("src", "Vorn.AdaptiveCpp.HIP.so")
SIZE = 2048


# ---- The C interface ------------------------------------------------------------------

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


class MedianFilterParameters(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("radius", ctypes.c_int32), ("iterations", ctypes.c_uint32)]


class ThermalShaperParameters(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32), ("terrain_size", ctypes.c_float),
                ("height_scale", ctypes.c_float), ("feature_size", ctypes.c_float), ("blend", ctypes.c_float),
                ("strength", ctypes.c_float), ("detail_gain", ctypes.c_float)]


class ThermalParameters(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int32), ("height", ctypes.c_int32), ("amount", ctypes.c_float),
                ("weathering_rate", ctypes.c_float), ("weathering_focus", ctypes.c_float),
                ("talus_angle", ctypes.c_float), ("feature_size", ctypes.c_float), ("terrain_size", ctypes.c_float),
                ("height_scale", ctypes.c_float), ("removal_strength", ctypes.c_float),
                ("use_weathering_mask", ctypes.c_uint8), ("use_removal_map", ctypes.c_uint8),
                ("unused", ctypes.c_uint8 * 2)]


assert ctypes.sizeof(MedianFilterParameters) == 12
assert ctypes.sizeof(ThermalShaperParameters) == 32
assert ctypes.sizeof(ThermalParameters) == 44

FLOATS = ctypes.POINTER(ctypes.c_float)


def silent_callbacks():
    fields = {name: kind(lambda *args: None) for name, kind in HostCallbacks._fields_}
    fields["cancel_requested"] = HostCallbacks._fields_[1][1](lambda: 0)
    return HostCallbacks(**fields)


def pointer(array):
    return None if array is None else array.ctypes.data_as(FLOATS)


# ---- The cases ---------------------------------------------------------------------------
#
# A case names an export, the grids it is given (copies of the input grids) and
# its parameter record; its outputs are the grids it writes. To add an export,
# add its record above and a case here.

def median_case(radius):
    def run(library, queue, callbacks, grids):
        record = MedianFilterParameters(SIZE, radius, 1)
        return library.MedianFilter(queue, pointer(grids["heights"]), ctypes.byref(record))
    return {"inputs": ["heights"], "outputs": ["heights"], "run": run}


def shaper_run(library, queue, callbacks, grids):
    record = ThermalShaperParameters(SIZE, SIZE, 1.0, float(SIZE), 64.0 / SIZE, 1.0, 1.0, 1.0)
    return library.ThermalShaper_Process(queue, pointer(grids["heights"]), None, ctypes.byref(record),
                                         ctypes.byref(callbacks))


def thermal_run(library, queue, callbacks, grids):
    record = ThermalParameters(SIZE, SIZE, 0.01, 40.0, 0.4, 30.0, 8.0, float(SIZE), 1.0, 0.0, 0, 0)
    return library.ThermalSimulation(queue, pointer(grids["heights"]), pointer(grids["sediment"]),
                                     pointer(grids["weathering"]), None, None, ctypes.byref(record),
                                     ctypes.byref(callbacks))


CASES = {
    "median_r1": median_case(1),
    "median_r2": median_case(2),
    "median_r4": median_case(4),
    "median_r8": median_case(8),
    "shaper": {"inputs": ["heights"], "outputs": ["heights"], "run": shaper_run},
    "thermal": {"inputs": ["heights", "sediment", "weathering"], "outputs": ["heights", "sediment", "weathering"],
                "run": thermal_run},
}


def make_inputs(path):
    """A terrain of a few smooth waves plus noise (heights 0 to about 1000),
    and zeroed sediment and weathering grids, saved for the workers."""
    rng = np.random.default_rng(20241212)
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64) / SIZE
    heights = 300.0 * (np.sin(6.0 * x + 1.0) * np.cos(5.0 * y) + 1.0) + 200.0 * np.sin(23.0 * x * y + 0.5)
    heights += 60.0 * rng.random((SIZE, SIZE))
    np.savez(path, heights=heights.astype(np.float32), sediment=np.zeros((SIZE, SIZE), np.float32),
             weathering=np.zeros((SIZE, SIZE), np.float32))


# ---- The worker: one library build in its own process ------------------------------------

def worker(library_path, inputs_path):
    # Replies go to the original standard output; whatever the library prints
    # there (runtime warnings) goes to standard error instead.
    replies = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    library = ctypes.CDLL(library_path)
    library.CreateSyclQueue.restype = ctypes.c_void_p
    library.CreateSyclQueue.argtypes = [ctypes.c_char_p, ctypes.POINTER(HostCallbacks)]
    library.DestroySyclQueue.argtypes = [ctypes.c_void_p]
    for name in ("MedianFilter", "ThermalShaper_Process", "ThermalSimulation"):
        getattr(library, name).restype = ctypes.c_int32
    callbacks = silent_callbacks()
    queue = ctypes.c_void_p(library.CreateSyclQueue(b"cpu", ctypes.byref(callbacks)))
    if not queue:
        raise RuntimeError("CreateSyclQueue(\"cpu\") gave no queue")
    inputs = dict(np.load(inputs_path))
    work = {name: np.empty_like(grid) for name, grid in inputs.items()}
    print("ready", file=replies, flush=True)
    for line in sys.stdin:
        name = line.strip()
        if not name:
            break
        case = CASES[name]
        grids = {}
        for grid in case["inputs"]:
            np.copyto(work[grid], inputs[grid])
            grids[grid] = work[grid]
        start = time.perf_counter()
        status = case["run"](library, queue, callbacks, grids)
        elapsed = (time.perf_counter() - start) * 1e3
        digest = hashlib.sha256(b"".join(grids[grid].tobytes() for grid in case["outputs"])).hexdigest()[:16]
        print(f"{status} {elapsed:.4f} {digest}", file=replies, flush=True)
    library.DestroySyclQueue(queue)


class Worker:
    def __init__(self, label, library_path, inputs_path):
        self.label = label
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", library_path,
                                         inputs_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{label}: the worker did not start")

    def run(self, case):
        self.process.stdin.write(case + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline().split()
        if len(reply) != 3:
            self.process.kill()
            self.process.wait()
            self.failure = f"worker ended (exit status {self.process.returncode}) during {case}"
            return None
        return int(reply[0]), float(reply[1]), reply[2]

    failure = None

    def close(self):
        if self.failure is None:
            self.process.stdin.write("\n")
            self.process.stdin.flush()
        self.process.wait()


# ---- Main -------------------------------------------------------------------------------------

def default_builds():
    builds = {"host": os.path.join(REPO, "build", LIBRARY_NAME)}
    for directory in sorted(glob.glob(os.path.join(REPO, "build-acpp-*"))):
        path = os.path.join(directory, LIBRARY_NAME)
        if os.path.exists(path):
            builds[os.path.basename(directory)[len("build-acpp-"):]] = path
    return builds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=LIBRARY",
                        help="a build to compare; the first is the reference (default: host=build/..., then "
                             "every build-acpp-<flow>/)")
    parser.add_argument("--repeats", type=int, default=9)
    parser.add_argument("--pause", type=float, default=0.2, help="seconds between two calls")
    parser.add_argument("--cases", default=",".join(CASES))
    args = parser.parse_args()

    builds = dict(item.split("=", 1) for item in args.build) if args.build else default_builds()
    cases = args.cases.split(",")
    labels = list(builds)
    if len(labels) < 2:
        sys.exit("acpp_compare: need the host-layer build and at least one AdaptiveCpp build")

    with tempfile.TemporaryDirectory() as scratch:
        inputs_path = os.path.join(scratch, "inputs.npz")
        make_inputs(inputs_path)
        workers = [Worker(label, builds[label], inputs_path) for label in labels]
        times = {(case, label): [] for case in cases for label in labels}
        digests = {(case, label): set() for case in cases for label in labels}
        for repetition in range(args.repeats + 1):  # the first round warms up (and JIT-compiles)
            for case in cases:
                shift = repetition % len(workers)
                for w in workers[shift:] + workers[:shift]:
                    if w.failure is not None:
                        continue
                    result = w.run(case)
                    if result is None:
                        print(f"acpp_compare: {w.label}: {w.failure}", file=sys.stderr)
                        continue
                    status, milliseconds, digest = result
                    if status != 0:
                        sys.exit(f"acpp_compare: {case} on {w.label} returned status {status}")
                    if repetition > 0:
                        times[(case, w.label)].append(milliseconds)
                    digests[(case, w.label)].add(digest)
                    time.sleep(args.pause)
        for w in workers:
            w.close()

    print(f"{SIZE} x {SIZE}, median of {args.repeats} interleaved calls, {args.pause} s apart; "
          f"{os.cpu_count()} CPUs")
    reference = labels[0]
    header = f"{'case':<12}{reference + ' ms':>14}" + "".join(f"{label + ' ms':>22}{'ratio':>8}"
                                                             for label in labels[1:]) + "  bits"
    print(header)
    mismatches = 0
    for case in cases:
        base = statistics.median(times[(case, reference)])
        row = f"{case:<12}{base:>14.2f}"
        # A build whose worker ended early is compared on the calls it made.
        measured = [label for label in labels if times[(case, label)]]
        same = all(digests[(case, label)] == digests[(case, reference)] for label in measured)
        same = same and len(digests[(case, reference)]) == 1
        for label in labels[1:]:
            if not times[(case, label)]:
                row += f"{'-':>22}{'-':>8}"
                continue
            value = statistics.median(times[(case, label)])
            row += f"{value:>22.2f}{value / base:>8.2f}"
        row += "  " + ("identical" if same else "DIFFERENT")
        mismatches += not same
        print(row)
    print("ratio: AdaptiveCpp flow / host layer (above 1: the host layer is faster)")
    for w in workers:
        if w.failure is not None:
            print(f"{w.label}: {w.failure}")
    return 1 if mismatches or any(w.failure for w in workers) else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3])
    else:
        sys.exit(main())
