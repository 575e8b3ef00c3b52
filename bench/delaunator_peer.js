// Times the npm package delaunator on the points of a file of little-endian
// doubles (x0 y0 x1 y1 ...): median seconds of 3 runs after one warm-up.
// Usage: NODE_PATH=<dir with node_modules> node delaunator_peer.js FILE
const fs = require('fs');
const Delaunator = require('delaunator').default || require('delaunator');

const buffer = fs.readFileSync(process.argv[2]);
const coords = new Float64Array(buffer.buffer, buffer.byteOffset, buffer.byteLength / 8);
new Delaunator(Float64Array.from(coords));
const samples = [];
let triangles = 0;
for (let r = 0; r < 3; ++r) {
  const input = Float64Array.from(coords);
  const t0 = process.hrtime.bigint();
  const d = new Delaunator(input);
  samples.push(Number(process.hrtime.bigint() - t0) / 1e9);
  triangles = d.triangles.length / 3;
}
samples.sort((a, b) => a - b);
console.log(`delaunator points=${coords.length / 2} triangles=${triangles} seconds=${samples[1]}`);
