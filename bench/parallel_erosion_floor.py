#!/usr/bin/python3
"""The floor of the particle-erosion benchmark: a single-threaded droplet
erosion of the same grid in a few lines of NumPy.

Each droplet starts at a random cell, takes up to 30 unit steps along the
bilinear gradient with inertia, and erodes or deposits at the cell under it by
a carrying capacity that grows with the drop, speed and water; it stops when
it leaves the grid or stalls. This is the usual droplet loop, one droplet after
another on one thread, with the grid held in a NumPy array. The terrain is the
benchmark's rolling hills (bench_parallel_erosion.cpp, without the hash noise).

Prints "steps_per_second <value>" and "steps_per_cpu_second <value>":
droplet steps per second of wall time and of processor time.

  /usr/bin/python3 bench/parallel_erosion_floor.py [--size 4096] [--droplets 3000]
"""

import argparse
import time

import numpy as np


def terrain(side):
    scale = 4096.0 / side
    y, x = np.mgrid[0:side, 0:side].astype(np.float32) * np.float32(scale)
    return (60.0 * (np.sin(0.011 * y) * np.cos(0.007 * x) + 0.3 * np.sin(0.05 * x + 0.03 * y))).astype(np.float32)


def erode(h, droplets, seed=1234, steps=30, inertia=0.3, capacity=4.0, erosion=0.3, deposition=0.3):
    rng = np.random.default_rng(seed)
    rows, cols = h.shape
    total = 0
    for _ in range(droplets):
        x, y = rng.uniform(1, cols - 2), rng.uniform(1, rows - 2)
        dx = dy = sediment = 0.0
        speed, water = 1.0, 1.0
        for _ in range(steps):
            c, r = int(x), int(y)
            fx, fy = x - c, y - r
            h00, h01, h10, h11 = h[r, c], h[r, c + 1], h[r + 1, c], h[r + 1, c + 1]
            gx = (h01 - h00) * (1 - fy) + (h11 - h10) * fy
            gy = (h10 - h00) * (1 - fx) + (h11 - h01) * fx
            height = h00 * (1 - fx) * (1 - fy) + h01 * fx * (1 - fy) + h10 * (1 - fx) * fy + h11 * fx * fy
            dx, dy = dx * inertia - gx * (1 - inertia), dy * inertia - gy * (1 - inertia)
            length = np.hypot(dx, dy)
            if length == 0:
                break
            dx, dy = dx / length, dy / length
            x, y = x + dx, y + dy
            total += 1
            if not (0 <= x < cols - 1 and 0 <= y < rows - 1):
                break
            nc, nr = int(x), int(y)
            nfx, nfy = x - nc, y - nr
            new_height = (h[nr, nc] * (1 - nfx) * (1 - nfy) + h[nr, nc + 1] * nfx * (1 - nfy) +
                          h[nr + 1, nc] * (1 - nfx) * nfy + h[nr + 1, nc + 1] * nfx * nfy)
            drop = new_height - height
            cap = max(-drop * speed * water * capacity, 0.01)
            if sediment > cap or drop > 0:
                amount = min(drop, sediment) if drop > 0 else (sediment - cap) * deposition
                sediment -= amount
                h[r, c] += amount
            else:
                amount = min((cap - sediment) * erosion, -drop)
                sediment += amount
                h[r, c] -= amount
            speed = np.sqrt(max(speed * speed + drop, 0.0))
            water *= 0.99
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--droplets", type=int, default=3000)
    args = parser.parse_args()
    h = terrain(args.size)
    start = time.perf_counter()
    cpu_start = time.process_time()
    steps = erode(h, args.droplets)
    seconds = time.perf_counter() - start
    cpu_seconds = time.process_time() - cpu_start
    print(f"droplets {args.droplets} steps {steps} seconds {seconds:.3f} cpu_seconds {cpu_seconds:.3f}")
    print(f"steps_per_second {steps / seconds:.1f}")
    print(f"steps_per_cpu_second {steps / cpu_seconds:.1f}")


if __name__ == "__main__":
    main()
