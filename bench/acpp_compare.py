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
bits exactly. The
report gives median milliseconds and, per AdaptiveCpp flow, the ratio
AdaptiveCpp / host layer (above 1: the host layer is faster). A full run (19
cases, 9 repeats and a warm-up, three builds) takes about half an hour.

  make build; make acpp        # or configure the build directories by hand
  /usr/bin/python3 bench/acpp_compare.py [--build host=build/src/Vorn.AdaptiveCpp.HIP.so]
      [--build generic=build-acpp-generic/src/Vorn.AdaptiveCpp.HIP.so] ... [--repeats 9]
      [--pause 0.2] [--cases median_r1,thermal] [--size 2048]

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
# The grid side of every case; --size sets it (workers inherit it through the
# environment).
SIZE = int(os.environ.get("VORN_COMPARE_SIZE", "2048"))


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


def record(name, fields, size):
    """A ctypes structure for one of vorn.h's records, its size asserted."""
    kind = type(name, (ctypes.Structure,), {"_fields_": fields})
    assert ctypes.sizeof(kind) == size, name
    return kind


I32, U32, F32, U8 = ctypes.c_int32, ctypes.c_uint32, ctypes.c_float, ctypes.c_uint8
FLOATS = ctypes.POINTER(ctypes.c_float)

MedianFilterParameters = record("MedianFilterParameters", [("size", U32), ("radius", I32), ("iterations", U32)], 12)
ThermalShaperParameters = record("ThermalShaperParameters", [
    ("width", I32), ("height", I32), ("terrain_size", F32), ("height_scale", F32), ("feature_size", F32),
    ("blend", F32), ("strength", F32), ("detail_gain", F32)], 32)
ThermalParameters = record("ThermalParameters", [
    ("width", I32), ("height", I32), ("amount", F32), ("weathering_rate", F32), ("weathering_focus", F32),
    ("talus_angle", F32), ("feature_size", F32), ("terrain_size", F32), ("height_scale", F32),
    ("removal_strength", F32), ("use_weathering_mask", U8), ("use_removal_map", U8), ("unused", U8 * 2)], 44)
DuneParameters = record("DuneParameters", [
    ("width", I32), ("height", I32), ("amount", F32), ("unused_a", U32), ("unused_b", U32), ("talus_angle", F32),
    ("unused_c", U32), ("terrain_size", F32), ("height_scale", F32)], 36)
StampParameters = record("StampParameters", [
    ("width", I32), ("height", I32), ("stamps_width", I32), ("stamps_height", I32), ("stamp_width", I32),
    ("stamp_height", I32), ("instance_count", I32)], 28)
CellularParameters = record("CellularParameters", [
    ("width", I32), ("height", I32), ("scale", F32), ("occupancy_reduction", F32), ("extent", F32 * 3),
    ("jitter", F32 * 3), ("seed", I32), ("terrain_size", F32), ("height_scale", F32), ("use_xorshift", I32)], 56)
Mesh = record("Mesh", [
    ("vertices", ctypes.c_void_p), ("vertex_count", U32), ("reserved_vertex_count", U32),
    ("triangles", ctypes.c_void_p), ("triangle_count", U32), ("reserved_triangle_count", U32),
    ("normals", ctypes.c_void_p)], 40)
MeshRasterizerParameters = record("MeshRasterizerParameters", [
    ("width", I32), ("height", I32), ("point_count", I32), ("height_scale", F32), ("rotation_x", F32),
    ("rotation_y", F32), ("rotation_z", F32), ("scale", F32), ("offset_x", F32), ("offset_y", F32),
    ("base_height", F32), ("displacement_strength", F32), ("displacement_bias", F32),
    ("normalize_displacement", U8), ("ground", U8), ("supersample", U8), ("reserved", U8)], 56)
FlowParameters = record("FlowParameters", [
    ("width", I32), ("height", I32), ("step_factor", F32), ("height_feedback", F32), ("seed", I32)], 20)
ColorTransportParameters = record("ColorTransportParameters", [
    ("width", I32), ("height", I32), ("step_factor", F32), ("deposit_strength", F32), ("blend", F32),
    ("height_feedback", F32), ("carry_distance", F32), ("disable_wander", U8), ("reserved", U8 * 3),
    ("seed", I32)], 36)
ParallelErosionParameters = record("ParallelErosionParameters", [
    ("width", I32), ("height", I32), ("terrain_size", F32), ("height_scale", F32), ("feature_size", F32),
    ("reserved_20", U32), ("iterations", F32), ("reserved_28", U32), ("seed", I32), ("erosion_strength", F32),
    ("reserved_40", U32), ("shape_strength", F32), ("shape_mix", F32), ("shape_detail", F32),
    ("steep_sensitivity", F32), ("steep_angle", F32), ("flat_deposition", F32), ("flat_angle", F32),
    ("talus_deposition", F32), ("talus_angle", F32), ("capacity_scale", F32)], 84)
DebrisParameters = record("DebrisParameters", [
    ("resolution", U32), ("terrain_size", F32), ("height_scale", F32), ("particle_count", U32),
    ("max_radius", F32), ("min_radius", F32), ("friction", F32), ("restitution", F32), ("unused_32", U32),
    ("render_unmoved", U8), ("unused_37", U8 * 3), ("size_bias", U32), ("seed", U32)], 48)
LightingParameters = record("LightingParameters", [
    ("width", I32), ("height", I32), ("terrain_size", F32), ("height_scale", F32), ("light_direction", F32 * 3),
    ("shadow_samples", I32), ("sun_size", F32), ("hybrid_ao", I32), ("ao_subdivisions", I32),
    ("hybrid_ao_subdivisions", I32), ("hybrid_ao_levels", I32), ("intensity", F32), ("sun_intensity", F32),
    ("sky_intensity", F32), ("sun_color", F32 * 3), ("sky_color", F32 * 3), ("exposure", F32),
    ("start_day", I32), ("end_day", I32), ("latitude", F32), ("azimuth_offset", F32), ("turbidity", F32),
    ("diffuse_enabled", U8), ("ambient_enabled", U8), ("shadows_enabled", U8), ("ao_enabled", U8),
    ("keep_ao", U8), ("reserved", U8 * 3)], 120)


def silent_callbacks():
    fields = {name: kind(lambda *args: None) for name, kind in HostCallbacks._fields_}
    fields["cancel_requested"] = HostCallbacks._fields_[1][1](lambda: 0)
    return HostCallbacks(**fields)


def pointer(array):
    return None if array is None else ctypes.c_void_p(array.ctypes.data)


# ---- The cases ---------------------------------------------------------------------------
#
# A case names an export, the arrays it is given (fresh copies of the input
# arrays, made before the clock starts), the arrays it writes (its outputs)
# and how it is called. Every export is called on the 2048 x 2048 terrain with
# parameters of a typical run, sized so that one call takes well under a
# minute.
#
# To add an export, add its record above and a case here.

MESH_SIDE = 257      # vertices per side of the mesh cases' grid mesh
CLOUD_POINTS = 100_000
STAMP_SIDE = 64
STAMP_COUNT = 4
INSTANCES = 20_000


def call(library, name, *arguments):
    return getattr(library, name)(*arguments)


def median_case(radius):
    def run(library, queue, callbacks, a):
        return call(library, "MedianFilter", queue, pointer(a["heights"]),
                    ctypes.byref(MedianFilterParameters(SIZE, radius, 1)))
    return {"inputs": ["heights"], "outputs": ["heights"], "run": run}


def shaper_run(library, queue, callbacks, a):
    p = ThermalShaperParameters(SIZE, SIZE, 1.0, float(SIZE), 64.0 / SIZE, 1.0, 1.0, 1.0)
    return call(library, "ThermalShaper_Process", queue, pointer(a["heights"]), None, ctypes.byref(p),
                ctypes.byref(callbacks))


def thermal_run(library, queue, callbacks, a):
    p = ThermalParameters(SIZE, SIZE, 0.01, 40.0, 0.4, 30.0, 8.0, float(SIZE), 1.0, 0.0, 0, 0)
    return call(library, "ThermalSimulation", queue, pointer(a["heights"]), pointer(a["sediment"]),
                pointer(a["weathering"]), None, None, ctypes.byref(p), ctypes.byref(callbacks))


def dunes_run(library, queue, callbacks, a):
    p = DuneParameters(SIZE, SIZE, 0.002, 0, 0, 33.0, 0, float(SIZE), 1.0)
    return call(library, "DuneSimulation", queue, pointer(a["heights"]), pointer(a["sand"]), pointer(a["streaks"]),
                ctypes.byref(p), ctypes.byref(callbacks))


def stamps_run(library, queue, callbacks, a):
    p = StampParameters(SIZE, SIZE, STAMP_SIDE, STAMP_SIDE * STAMP_COUNT, STAMP_SIDE, STAMP_SIDE, INSTANCES)
    return call(library, "StampInstancer_Populate", queue, pointer(a["heights"]), pointer(a["ids"]),
                pointer(a["stamps"]), pointer(a["instances"]), ctypes.byref(p), ctypes.byref(callbacks))


def cellular_run(library, queue, callbacks, a):
    p = CellularParameters(SIZE, SIZE, 64.0, 0.2, (F32 * 3)(1.0, 1.0, 1.0), (F32 * 3)(1.0, 1.0, 1.0), 5, 1.0, 1.0, 0)
    return call(library, "Cellular3D_Render", queue, pointer(a["unit_heights"]), None, pointer(a["ids"]),
                ctypes.byref(p), ctypes.byref(callbacks))


def mesh_of(a, normals=False):
    return Mesh(pointer(a["mesh_vertices"]), len(a["mesh_vertices"]), 0, pointer(a["mesh_triangles"]),
                len(a["mesh_triangles"]), 0, pointer(a["mesh_normals"]) if normals else None)


def mesh_parameters(points=0):
    return MeshRasterizerParameters(SIZE, SIZE, points, 1.0 / SIZE, 10.0, 5.0, 20.0, 1.0, 0.0, 0.0, 0.0, 0.05, 0.0,
                                    0, 1, 0, 0)


def render_mesh_run(library, queue, callbacks, a):
    mesh, p = mesh_of(a), mesh_parameters()
    return call(library, "MeshRasterizer_RenderMesh", queue, ctypes.byref(mesh), pointer(a["zeros"]),
                pointer(a["random"]), ctypes.byref(p), ctypes.byref(callbacks))


def triplanar_run(library, queue, callbacks, a):
    mesh, p = mesh_of(a, normals=True), mesh_parameters()
    map_ = pointer(a["unit_heights"])
    return call(library, "MeshRasterizer_RenderMeshWithTriplanarDisplacement", queue, ctypes.byref(mesh),
                pointer(a["zeros"]), map_, map_, map_, ctypes.byref(p), ctypes.byref(callbacks))


def normals_run(library, queue, callbacks, a):
    mesh, p = mesh_of(a), mesh_parameters()
    return call(library, "MeshRasterizer_ComputeTangentSpaceNormals", queue, ctypes.byref(mesh),
                pointer(a["unit_heights"]), pointer(a["out_x"]), pointer(a["out_y"]), pointer(a["out_z"]),
                pointer(a["out_hit"]), ctypes.byref(p), ctypes.byref(callbacks))


def point_cloud_run(library, queue, callbacks, a):
    p = mesh_parameters(CLOUD_POINTS)
    return call(library, "MeshRasterizer_RenderPointCloud", queue, pointer(a["points"]), pointer(a["zeros"]),
                pointer(a["random"]), None, None, None, ctypes.byref(p), ctypes.byref(callbacks))


def flow_run(library, queue, callbacks, a):
    # No height feedback: the visit sums, added in any order, stay out of the
    # traces of later batches.
    p = FlowParameters(SIZE, SIZE, 0.1, 0.0, 1)
    return call(library, "FlowSimulation", queue, pointer(a["heights"]), pointer(a["flow_map"]), None,
                ctypes.byref(p), ctypes.byref(callbacks))


def colour_run(library, queue, callbacks, a):
    p = ColorTransportParameters(SIZE, SIZE, 0.1, 0.5, 0.5, 0.0, 0.5, 0, (U8 * 3)(), 3)
    return call(library, "ColorTransportSimulation", queue, pointer(a["heights"]), pointer(a["red"]),
                pointer(a["green"]), pointer(a["blue"]), None, None, ctypes.byref(p), ctypes.byref(callbacks))


def erosion_run(library, queue, callbacks, a):
    p = ParallelErosionParameters(SIZE, SIZE, 1000.0, 1.0, 500.0, 0, 20.0, 0, 1234, 1.0, 0, 0.5, 0.6, 0.25, 1.0,
                                  40.0, 0.3, 5.0, 0.5, 30.0, 1.5)
    return call(library, "ParallelErosionSimulation", queue, pointer(a["heights"]), None, pointer(a["flow_map"]),
                pointer(a["deposition"]), None, pointer(a["erosion"]), ctypes.byref(p), ctypes.byref(callbacks))


def debris_run(library, queue, callbacks, a):
    p = DebrisParameters(SIZE, float(SIZE), 1.0, 2000, 6.0, 2.0, 0.2, 0.5, 0, 0, (U8 * 3)(), 0, 7)
    return call(library, "DebrisSimulation", queue, pointer(a["heights"]), pointer(a["ids"]), pointer(a["mask"]),
                pointer(a["trace"]), ctypes.byref(p), ctypes.byref(callbacks))


def lighting_parameters():
    p = LightingParameters()
    p.width = p.height = SIZE
    p.terrain_size, p.height_scale = float(SIZE), 1.0
    p.light_direction = (F32 * 3)(-0.5792279, -0.5792279, 0.5735764)  # 35 degrees up in the north-west
    p.shadow_samples, p.sun_size = 1, 0.53
    p.ao_subdivisions = p.hybrid_ao_subdivisions = 2
    p.intensity = p.sun_intensity = p.sky_intensity = p.exposure = 1.0
    p.sun_color = p.sky_color = (F32 * 3)(1.0, 1.0, 1.0)
    p.diffuse_enabled = p.ambient_enabled = p.shadows_enabled = p.ao_enabled = 1
    p.start_day = p.end_day = 172
    p.latitude, p.turbidity = 45.0, 0.05
    return p


def shade_run(library, queue, callbacks, a):
    p = lighting_parameters()
    return call(library, "Shade", queue, pointer(a["heights"]), pointer(a["diffuse"]), pointer(a["shadows"]),
                pointer(a["occlusion"]), pointer(a["red"]), pointer(a["green"]), pointer(a["blue"]), None, None, None,
                ctypes.byref(p), ctypes.byref(callbacks))


def sun_run(library, queue, callbacks, a):
    p = lighting_parameters()
    return call(library, "SunLightIntegral", queue, pointer(a["heights"]), pointer(a["light"]), ctypes.byref(p),
                ctypes.byref(callbacks))


def case(run, inputs, outputs):
    return {"run": run, "inputs": inputs, "outputs": outputs}


CASES = {
    "median_r1": median_case(1),
    "median_r2": median_case(2),
    "median_r4": median_case(4),
    "median_r8": median_case(8),
    "shaper": case(shaper_run, ["heights"], ["heights"]),
    "thermal": case(thermal_run, ["heights", "sediment", "weathering"], ["heights", "sediment", "weathering"]),
    "dunes": case(dunes_run, ["heights", "sand", "streaks"], ["heights", "sand", "streaks"]),
    "stamps": case(stamps_run, ["heights", "ids", "instances"], ["heights", "ids", "instances"]),
    "cellular": case(cellular_run, ["unit_heights", "ids"], ["unit_heights", "ids"]),
    "mesh": case(render_mesh_run, ["zeros", "random"], ["zeros", "random"]),
    "mesh_triplanar": case(triplanar_run, ["zeros"], ["zeros"]),
    "mesh_normals": case(normals_run, ["unit_heights", "out_x", "out_y", "out_z", "out_hit"],
                         ["unit_heights", "out_x", "out_y", "out_z", "out_hit"]),
    "point_cloud": case(point_cloud_run, ["zeros", "random"], ["zeros", "random"]),
    "flow": case(flow_run, ["heights", "flow_map"], ["heights", "flow_map"]),
    "colour": case(colour_run, ["heights", "red", "green", "blue"], ["heights", "red", "green", "blue"]),
    "erosion": case(erosion_run, ["heights", "flow_map", "deposition", "erosion"],
                    ["heights", "flow_map", "deposition", "erosion"]),
    "debris": case(debris_run, ["heights", "ids", "mask", "trace"], ["heights", "ids", "mask", "trace"]),
    "shade": case(shade_run, ["heights", "diffuse", "shadows", "occlusion", "red", "green", "blue"],
                  ["diffuse", "shadows", "occlusion", "red", "green", "blue"]),
    "sun": case(sun_run, ["heights", "light"], ["light"]),
}


def grid_mesh(heights):
    """A MESH_SIDE x MESH_SIDE grid mesh over [0, 1]^2 following the terrain
    (z in grid widths), with normals (0, 0, 1), as float4 / uint4 slots."""
    n = MESH_SIDE
    step = (SIZE - 1) // (n - 1)
    v, u = np.mgrid[0:n, 0:n]
    vertices = np.zeros((n * n, 4), np.float32)
    vertices[:, 0] = (u / (n - 1)).ravel()
    vertices[:, 1] = (v / (n - 1)).ravel()
    vertices[:, 2] = heights[v * step, u * step].ravel() / (4.0 * SIZE)
    normals = np.zeros_like(vertices)
    normals[:, 2] = 1.0
    corner = (v[:-1, :-1] * n + u[:-1, :-1]).ravel().astype(np.uint32)
    triangles = np.zeros((2 * corner.size, 4), np.uint32)
    triangles[0::2, :3] = np.stack([corner, corner + 1, corner + n], axis=1)
    triangles[1::2, :3] = np.stack([corner + 1, corner + n + 1, corner + n], axis=1)
    return vertices, triangles, normals


def make_inputs(path):
    """A terrain of a few smooth waves plus noise (heights 0 to about 1000),
    the same scaled into [0, 1], a mesh, a point cloud, stamps and instances
    over it, and the other arrays the cases pass, saved for the workers."""
    rng = np.random.default_rng(20241212)
    y, x = np.mgrid[0:SIZE, 0:SIZE].astype(np.float64) / SIZE
    heights = 300.0 * (np.sin(6.0 * x + 1.0) * np.cos(5.0 * y) + 1.0) + 200.0 * np.sin(23.0 * x * y + 0.5)
    heights += 60.0 * rng.random((SIZE, SIZE))
    heights = heights.astype(np.float32)
    zeros = np.zeros((SIZE, SIZE), np.float32)
    arrays = {"heights": heights, "unit_heights": (heights / 1200.0).astype(np.float32)}
    for name in ("sediment", "weathering", "streaks", "ids", "zeros", "random", "out_x", "out_y", "out_z",
                 "flow_map", "deposition", "erosion", "mask", "trace", "diffuse", "shadows", "occlusion", "light"):
        arrays[name] = zeros
    arrays["sand"] = np.full((SIZE, SIZE), 2.0, np.float32)
    arrays["out_hit"] = np.zeros((SIZE, SIZE, 2), np.float32)
    for channel, phase in (("red", 0.0), ("green", 2.0), ("blue", 4.0)):
        arrays[channel] = (0.5 + 0.5 * np.sin(9.0 * x + 7.0 * y + phase)).astype(np.float32)
    arrays["mesh_vertices"], arrays["mesh_triangles"], arrays["mesh_normals"] = grid_mesh(heights)
    points = np.empty((CLOUD_POINTS, 3), np.float32)
    points[:, :2] = rng.random((CLOUD_POINTS, 2)) * (SIZE - 1)
    points[:, 2] = rng.random(CLOUD_POINTS)
    arrays["points"] = points
    s, t = np.mgrid[0:STAMP_SIDE, 0:STAMP_SIDE].astype(np.float64) / (STAMP_SIDE - 1) - 0.5
    bump = np.maximum(0.0, 0.25 - s * s - t * t)
    arrays["stamps"] = np.concatenate([(k + 1) * 40.0 * bump for k in range(STAMP_COUNT)]).astype(np.float32)
    instances = np.zeros((INSTANCES, 4), np.float32)
    instances[:, :2] = rng.random((INSTANCES, 2)) * SIZE
    instances[:, 2] = (np.arange(INSTANCES) % STAMP_COUNT).astype(np.int32).view(np.float32)
    arrays["instances"] = instances
    np.savez(path, **arrays)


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
    for name in ("MedianFilter", "ThermalShaper_Process", "ThermalSimulation", "DuneSimulation",
                 "StampInstancer_Populate", "Cellular3D_Render", "MeshRasterizer_RenderMesh",
                 "MeshRasterizer_RenderMeshWithTriplanarDisplacement", "MeshRasterizer_ComputeTangentSpaceNormals",
                 "MeshRasterizer_RenderPointCloud", "FlowSimulation", "ColorTransportSimulation",
                 "ParallelErosionSimulation", "DebrisSimulation", "Shade", "SunLightIntegral"):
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
        # The arrays a case only reads are passed as they are.
        grids = dict(inputs)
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
                                         inputs_path], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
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
    global SIZE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=LIBRARY",
                        help="a build to compare; the first is the reference (default: host=build/..., then "
                             "every build-acpp-<flow>/)")
    parser.add_argument("--repeats", type=int, default=9,
                        help="timed calls per case and build after a warm-up call; 0: the warm-up call only")
    parser.add_argument("--pause", type=float, default=0.2, help="seconds between two calls")
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--size", type=int, default=SIZE, help="grid side of every case (at least 512)")
    args = parser.parse_args()
    if args.repeats < 0:
        parser.error("--repeats must be at least 0")
    if args.size < 512:
        parser.error("--size must be at least 512")
    SIZE = args.size
    os.environ["VORN_COMPARE_SIZE"] = str(SIZE)

    builds = dict(item.split("=", 1) for item in args.build) if args.build else default_builds()
    cases = args.cases.split(",")
    unknown = [case for case in cases if case not in CASES]
    if unknown:
        parser.error(f"unknown case {', '.join(unknown)}; the cases are {', '.join(CASES)}")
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
                    if repetition > 0 or args.repeats == 0:
                        times[(case, w.label)].append(milliseconds)
                    digests[(case, w.label)].add(digest)
                    time.sleep(args.pause)
        for w in workers:
            w.close()

    if args.repeats == 0:
        print(f"{SIZE} x {SIZE}, one call per build (a check of the bits: times include JIT compilation); "
              f"{os.cpu_count()} CPUs")
    else:
        print(f"{SIZE} x {SIZE}, median of {args.repeats} interleaved calls, {args.pause} s apart; "
              f"{os.cpu_count()} CPUs")
    reference = labels[0]
    header = f"{'case':<15}{reference + ' ms':>14}" + "".join(f"{label + ' ms':>22}{'ratio':>8}"
                                                             for label in labels[1:]) + "  bits"
    print(header)
    mismatches = 0
    for case in cases:
        base = statistics.median(times[(case, reference)])
        row = f"{case:<15}{base:>14.2f}"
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
    print("bits: identical to the reference in every call")
    for w in workers:
        if w.failure is not None:
            print(f"{w.label}: {w.failure}")
    return 1 if mismatches or any(w.failure for w in workers) else 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3])
    else:
        sys.exit(main())
