#!/usr/bin/python3
"""Mesh rasterization and Delaunay triangulation against their peers, in one
run, on the same inputs, interleaved so that a busy machine slows both sides.

  rasterization  vorn_bench_mesh render N (the mesh of N triangles into 2048²)
                 against gdal_grid -a linear over the same vertices (Debian
                 gdal-bin), which triangulates and interpolates them linearly:
                 compared with both the render of the given mesh and the
                 point-cloud export's triangulation plus render
  triangulation  vorn_bench_mesh delaunay against delaunator (npm, under Node)
                 and scipy.spatial.Delaunay (Qhull; Debian python3-scipy) on
                 the same uniform random points

Usage (from the repository root, after building vorn_bench_mesh):
  /usr/bin/python3 bench/mesh_peers.py [--node-path DIR] [--reps 3] [--reference BINARY]
where DIR holds node_modules/delaunator (npm install delaunator in a scratch
directory outside the repository), and BINARY is the vorn_bench_mesh of
another build (say, of an earlier commit in a second worktree), whose
triangulation is timed in the same rounds as ours.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
from scipy.spatial import Delaunay

HERE = os.path.dirname(os.path.abspath(__file__))
BINARY = os.path.join(HERE, "..", "build", "bench", "vorn_bench_mesh")
GRID = 2048


def run(command, env=None):
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout


def fields(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([0-9.e+-]+)", line)}


def gdal_seconds(workdir, name):
    start = time.perf_counter()
    run(["gdal_grid", "-q", "-a", "linear", "-txe", "0", str(GRID), "-tye", "0", str(GRID), "-outsize", str(GRID),
         str(GRID), "-ot", "Float32", "-of", "GTiff", "-l", name, os.path.join(workdir, name + ".vrt"),
         os.path.join(workdir, name + ".tif")])
    return time.perf_counter() - start


def rasterization(workdir, reps):
    print("# rasterization into 2048 x 2048: triangles per second, and gdal_grid time / ours")
    for n in (100000, 1000000):
        name = f"mesh{n}"
        run([BINARY, "vertices", str(n), os.path.join(workdir, name + ".csv")])
        with open(os.path.join(workdir, name + ".vrt"), "w") as vrt:
            vrt.write(f"""<OGRVRTDataSource><OGRVRTLayer name="{name}"><SrcDataSource>{workdir}/{name}.csv</SrcDataSource>
<GeometryType>wkbPoint</GeometryType><GeometryField encoding="PointFromColumns" x="x" y="y" z="z"/>
</OGRVRTLayer></OGRVRTDataSource>""")
        gdal, ours = [], []
        for r in range(reps):
            order = [0, 1] if r % 2 == 0 else [1, 0]
            for side in order:
                if side == 0:
                    gdal.append(gdal_seconds(workdir, name))
                else:
                    ours.append([fields(line) for line in run([BINARY, "render", str(n)]).splitlines()])
        g = statistics.median(gdal)
        for i, threads_line in enumerate(ours[0]):
            threads = int(threads_line["threads"])
            triangles = threads_line["triangles"]
            med = {k: statistics.median(run_[i][k] for run_ in ours) for k in threads_line}
            print(f"triangles={int(triangles)} threads={threads} gdal_grid_s={g:.3f}")
            for form in ("two_pass_cpu", "work_group_cpu", "two_pass_device", "work_group_device"):
                rate = med[form]
                print(f"  {form:18s} {rate:12.4g} triangles/s  gdal/ours = {g / (triangles / rate):7.1f}x")
            print(f"  {'point_cloud':18s} {med['point_cloud_s']:12.4g} s             "
                  f"gdal/ours = {g / med['point_cloud_s']:7.1f}x")


def triangulation(workdir, reps, node_path, reference):
    print("# Delaunay triangulation of uniform random points: seconds, and peer / ours")
    rng = np.random.default_rng(12)
    env = dict(os.environ, NODE_PATH=os.path.join(node_path, "node_modules")) if node_path else None
    for n in (100000, 1000000):
        points = rng.uniform(0.0, 1000.0, size=(n, 2))
        path = os.path.join(workdir, f"points{n}.f64")
        points.astype("<f8").tofile(path)
        ours, delaunator, scipy, earlier = [], [], [], []
        for r in range(reps):
            # The two builds take turns going first.
            for build in ([BINARY, reference] if r % 2 == 0 else [reference, BINARY]):
                if build == BINARY:
                    ours.append(fields(run([BINARY, "delaunay", path]))["seconds"])
                elif build:
                    earlier.append(fields(run([build, "delaunay", path]))["seconds"])
            if node_path:
                delaunator.append(fields(run(["node", os.path.join(HERE, "delaunator_peer.js"), path], env))["seconds"])
            start = time.perf_counter()
            Delaunay(points)
            scipy.append(time.perf_counter() - start)
        o = statistics.median(ours)
        line = f"points={n} ours_s={o:.4f} scipy_s={statistics.median(scipy):.4f} scipy/ours={statistics.median(scipy) / o:.2f}x"
        if delaunator:
            line += f" delaunator_s={statistics.median(delaunator):.4f} delaunator/ours={statistics.median(delaunator) / o:.2f}x"
        if earlier:
            line += f" reference_s={statistics.median(earlier):.4f} ours/reference={o / statistics.median(earlier):.3f}"
        print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--node-path", default="")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", choices=["raster", "delaunay"], default=None)
    parser.add_argument("--reference", default="", help="vorn_bench_mesh of another build, timed alongside")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        if args.only != "delaunay":
            rasterization(workdir, args.reps)
        if args.only != "raster":
            triangulation(workdir, args.reps, args.node_path, args.reference)
    return 0


if __name__ == "__main__":
    sys.exit(main())
