#!/usr/bin/env bash
# Shade and SunLightIntegral against GDAL, SAGA and GRASS (Debian packages
# gdal-bin, saga, grass-core) on one 2048 x 2048 terrain, in one run, and the
# ratios of their times.
#
#   diffuse light      gdaldem hillshade -alg Horn        vs  Shade, diffuse only
#   ambient occlusion  SAGA Analytical Hillshading,        vs  Shade, hybrid occlusion, 94 directions
#                      Ambient Occlusion, 94 directions,
#                      search radius 100 cells
#   horizons           GRASS r.horizon, 60 directions      vs  Shade, 61 shadow samples
#   sun light, 1 day   GRASS r.sun (day 172, shadows,      vs  SunLightIntegral, day 172
#                      all threads), SAGA Potential
#                      Incoming Solar Radiation (1 day)
#
# Usage: bench/lighting_peers.sh [BUILD_DIR]   (default build; needs
# build/bench/vorn_bench_lighting). Peers that are not installed are skipped;
# a peer is stopped after LIGHTING_PEER_LIMIT seconds (default 900; SAGA's
# occlusion over a radius of 100 cells takes longer than that here).
# Every peer's time includes its file input and output, as a user of the
# tool would see it; the library's times include the copy back into the
# host arrays. Each tool runs once: a slow machine slows both sides.
set -uo pipefail

build=${1:-build}
bench="$build/bench/vorn_bench_lighting"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" --terrain="$work/terrain.f32" || exit 1
cat > "$work/terrain.hdr" <<HDR
ENVI
samples = 2048
lines = 2048
bands = 1
header offset = 0
data type = 4
interleave = bsq
byte order = 0
HDR

# Seconds a peer takes; a peer still running after `limit` seconds is stopped
# and reported as at least that long (">limit").
limit=${LIGHTING_PEER_LIMIT:-900}
seconds() {
  local t0 t1 status
  t0=$(date +%s.%N)
  timeout "$limit" "$@" > "$work/peer.log" 2>&1
  status=$?
  t1=$(date +%s.%N)
  if ((status == 124)); then echo ">$limit"; return; fi
  ((status == 0)) || echo "  ($1 failed; see its log)" >&2
  echo "$t1 - $t0" | bc
}

declare -A peer
if command -v gdal_translate > /dev/null; then
  # Placed in UTM zone 32 near 45° N, metres, so that the solar tools know
  # where on Earth the terrain lies.
  gdal_translate -q -of GTiff -a_srs EPSG:32632 -a_ullr 500000 5000000 502048 4997952 "$work/terrain.f32" \
    "$work/terrain.tif"
  peer[gdaldem_hillshade]=$(seconds gdaldem hillshade -q -alg Horn -z 1 "$work/terrain.tif" "$work/hillshade.tif")
fi
if command -v saga_cmd > /dev/null && [[ -f "$work/terrain.tif" ]]; then
  saga_cmd io_gdal 0 -GRIDS "$work/terrain.sgrd" -FILES "$work/terrain.tif" > /dev/null 2>&1
  dem=$(ls "$work"/terrain*.sgrd | head -1)
  peer[saga_ambient_occlusion]=$(seconds saga_cmd ta_lighting 0 -ELEVATION "$dem" -SHADE "$work/ao.sgrd" -METHOD 4 \
                                   -NDIRS 94 -RADIUS 100)
  peer[saga_solar_radiation_day]=$(seconds saga_cmd ta_lighting 2 -GRD_DEM "$dem" -GRD_TOTAL "$work/total.sgrd" \
                                     -LATITUDE 45 -PERIOD 1 -DAY 2026-06-21 -HOUR_STEP 0.5)
fi
if command -v grass > /dev/null && [[ -f "$work/terrain.tif" ]]; then
  cat > "$work/grass.sh" <<GRASS
r.in.gdal -o input="$work/terrain.tif" output=dem --quiet
g.region raster=dem
r.slope.aspect elevation=dem slope=slope aspect=aspect --quiet
t0=\$(date +%s.%N); r.horizon elevation=dem step=6 output=horizon --quiet; t1=\$(date +%s.%N)
echo "r.horizon \$(echo "\$t1 - \$t0" | bc)"
t0=\$(date +%s.%N); r.sun elevation=dem slope=slope aspect=aspect day=172 glob_rad=global nprocs=\$(nproc) --quiet; t1=\$(date +%s.%N)
echo "r.sun \$(echo "\$t1 - \$t0" | bc)"
GRASS
  grass --tmp-location EPSG:32632 --exec bash "$work/grass.sh" > "$work/grass.log" 2>&1
  peer[grass_r_horizon]=$(awk '/^r.horizon /{print $2}' "$work/grass.log")
  peer[grass_r_sun_day]=$(awk '/^r.sun /{print $2}' "$work/grass.log")
fi

"$bench" --benchmark_filter='diffuse|shadows/rings:4|hybrid_ao|sun_light/days:1$' > "$work/vorn.log" 2>&1
ours() { awk -v n="$1" '$1 == "figure" && $2 == n {print $3 / 1000}' "$work/vorn.log"; }

ratio() {  # name, our figure, peer key
  local mine theirs
  mine=$(ours "$2"); theirs=${peer[$3]:-}
  if [[ -z "$theirs" || -z "$mine" ]]; then printf '%-48s %8s s   (peer not run)\n' "$1" "${mine:-?}"; return; fi
  if [[ "$theirs" == ">"* ]]; then
    printf '%-48s %8.3f s  peer %8s s  peer / ours > %.0f\n' "$1" "$mine" "$theirs" "$(echo "${theirs#>} / $mine" | bc -l)"
    return
  fi
  printf '%-48s %8.3f s  peer %8.3f s  peer / ours %6.1f\n' "$1" "$mine" "$theirs" "$(echo "$theirs / $mine" | bc -l)"
}
echo "Shade and SunLightIntegral against their peers, 2048 x 2048, $(nproc) threads"
ratio "diffuse vs gdaldem hillshade" diffuse gdaldem_hillshade
ratio "hybrid occlusion (2 levels) vs SAGA occlusion" hybrid_ao_2 saga_ambient_occlusion
ratio "hybrid occlusion (3 levels) vs SAGA occlusion" hybrid_ao_3 saga_ambient_occlusion
ratio "hybrid occlusion (4 levels) vs SAGA occlusion" hybrid_ao_4 saga_ambient_occlusion
ratio "61 shadow samples vs GRASS r.horizon (60)" shadows_61 grass_r_horizon
ratio "sun light, one day vs GRASS r.sun" sun_day grass_r_sun_day
ratio "sun light, one day vs SAGA solar radiation" sun_day saga_solar_radiation_day
