#!/usr/bin/env bash
# FlowSimulation and ColorTransportSimulation against GRASS GIS on the same
# terrain: vorn_bench_flow writes each terrain as raw float32 and times the
# library; GRASS (Debian grass-core) then imports it into a temporary XY
# location and times r.fill.dir followed by r.watershed (accumulation only).
#
#   bench/flow_grass.sh [BUILD_DIR] [SIZES]      (defaults: build, 2048,4096)
#
# The GRASS modules run on one thread each; the library on all threads.
set -euo pipefail

build=${1:-build}
sizes=${2:-2048,4096}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/vorn_bench_flow" --sizes "$sizes" --write-terrain "$work"

for n in ${sizes//,/ }; do
  cat > "$work/grass_$n.sh" <<SCRIPT
set -e
r.in.bin -f input=$work/terrain_$n.f32 output=dem bytes=4 rows=$n cols=$n north=$n south=0 east=$n west=0 --quiet
g.region raster=dem
t0=\$(date +%s.%N)
r.fill.dir input=dem output=filled direction=direction --quiet
t1=\$(date +%s.%N)
r.watershed -s elevation=filled accumulation=accumulation --quiet
t2=\$(date +%s.%N)
awk -v n=$n -v a=\$t0 -v b=\$t1 -v c=\$t2 'BEGIN { printf "%d x %d GRASS: r.fill.dir %.3f s, r.watershed %.3f s, together %.3f s\n", n, n, b - a, c - b, c - a }'
SCRIPT
  grass --tmp-location XY --exec bash "$work/grass_$n.sh" 2>&1 | grep -v "^Starting\|^Creating\|^Cleaning\|^Executing\|^Execution" || true
done
