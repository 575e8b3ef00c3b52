#!/usr/bin/python3
"""Writes scipy_reference.txt: random points in general position and SciPy's
(Qhull's) Delaunay triangles of them, the reference of the triangulation test.

Format: the point count n, n lines "x y" (17 significant digits), the triangle
count m, m lines "a b c" (vertex indices). Run from this folder:
    /usr/bin/python3 make_scipy_reference.py   (Debian python3-scipy)
"""
import numpy as np
from scipy.spatial import Delaunay

rng = np.random.default_rng(20261212)
points = rng.uniform(-500.0, 500.0, size=(250, 2))
triangles = Delaunay(points).simplices

with open("scipy_reference.txt", "w") as out:
    out.write(f"{len(points)}\n")
    for x, y in points:
        out.write(f"{x:.17g} {y:.17g}\n")
    out.write(f"{len(triangles)}\n")
    for a, b, c in triangles:
        out.write(f"{a} {b} {c}\n")
