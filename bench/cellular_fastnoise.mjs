// FastNoiseLite's 3-D cellular noise, timed in Node: the peer of
// Cellular3D_Render in bench/cellular_bench.py, which runs this script.
//
//   node bench/cellular_fastnoise.mjs NODE_MODULES SIDE LAYERS CELLS
//
// Evaluates GetNoise(x, y, z) (cellular, Euclidean distance, cell value) at
// SIDE x SIDE x LAYERS points, CELLS cells across the side, after one warm-up
// pass, and prints the points per second of the timed pass.
import { pathToFileURL } from "node:url";
import path from "node:path";

const [modules, sideText, layersText, cellsText] = process.argv.slice(2);
const { default: FastNoiseLite } = await import(
  pathToFileURL(path.join(modules, "fastnoise-lite", "FastNoiseLite.js")).href);
const side = Number(sideText);
const layers = Number(layersText);
const cells = Number(cellsText);

const noise = new FastNoiseLite(1337);
noise.SetNoiseType(FastNoiseLite.NoiseType.Cellular);
noise.SetCellularDistanceFunction(FastNoiseLite.CellularDistanceFunction.Euclidean);
noise.SetCellularReturnType(FastNoiseLite.CellularReturnType.CellValue);
noise.SetFrequency(cells / side);

function pass() {
  let sum = 0;
  for (let z = 0; z < layers; ++z)
    for (let y = 0; y < side; ++y)
      for (let x = 0; x < side; ++x) sum += noise.GetNoise(x, y, z);
  return sum;
}

pass();
const start = process.hrtime.bigint();
const checksum = pass();
const seconds = Number(process.hrtime.bigint() - start) * 1e-9;
console.log(JSON.stringify({ points_per_second: (side * side * layers) / seconds, checksum }));
