// The same encoder (encoder.onnx from make_encoder.py) timed with ONNX
// Runtime's CPU build from the npm package onnxruntime-node, installed with
// `npm install --ignore-scripts` into bench/ml/ort (git-ignored; benchmark
// only). One configuration per process, output as bench_encoder's.
//   node ort_bench.js <encoder.onnx> <audio seconds> <threads> [runs]
const path = require('path');
const ort = require(path.join(__dirname, 'ort', 'node_modules', 'onnxruntime-node'));

function encoderFlops(frames, blocks) {
  const half = (t) => Math.floor((t + 1) / 2);
  const t1 = half(frames), t2 = half(t1), s = half(t2);
  const sub = 256, d = 1024, ff = 4096, k = 9;
  let macs = sub * 9 * 64 * t1 + sub * 9 * 32 * t2 + sub * sub * 32 * t2 + sub * 9 * 16 * s + sub * sub * 16 * s +
             s * sub * 16 * d;
  const block = 2 * 2 * s * d * ff + 4 * s * d * d + 2 * s * s * d + s * 2 * d * d + s * d * k + s * d * d;
  return 2 * (macs + blocks * block);
}

async function main() {
  const [model, secondsText, threadsText, runsText] = process.argv.slice(2);
  const seconds = Number(secondsText), threads = Number(threadsText), runs = Number(runsText || 3);
  const blocks = Number(process.env.ENCODER_BLOCKS || 24);
  const frames = Math.round(seconds * 100);
  const t0 = process.hrtime.bigint();
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: threads, interOpNumThreads: 1, executionMode: 'sequential', graphOptimizationLevel: 'all',
  });
  const load = Number(process.hrtime.bigint() - t0) / 1e9;
  const afterLoad = process.memoryUsage().rss;
  const data = new Float32Array(128 * frames);
  let seed = 7;
  for (let i = 0; i < data.length; ++i) {  // Box-Muller on a small LCG
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const u = (seed + 1) / 2147483649;
    seed = (seed * 1103515245 + 12345) % 2147483648;
    const v = seed / 2147483648;
    data[i] = Math.sqrt(-2 * Math.log(u)) * Math.cos(2 * Math.PI * v);
  }
  const feeds = { audio_signal: new ort.Tensor('float32', data, [1, 128, frames]) };
  const walls = [], cpus = [];
  let firstEnds = 0, afterFirst = 0;
  for (let i = 0; i < runs + 1; ++i) {
    const s = process.hrtime.bigint();
    const c = process.cpuUsage();
    await session.run(feeds);
    const wall = Number(process.hrtime.bigint() - s) / 1e9;
    const used = process.cpuUsage(c);
    if (i > 0) {
      walls.push(wall);
      cpus.push((used.user + used.system) / 1e6);
    }
    else {
      firstEnds = process.uptime();
      afterFirst = process.memoryUsage().rss;
    }
  }
  walls.sort((a, b) => a - b);
  cpus.sort((a, b) => a - b);
  const wall = walls[Math.floor(walls.length / 2)];
  const peak = process.resourceUsage().maxRSS * 1024;
  const mb = (b) => (b / 1048576).toFixed(0);
  console.log(`${path.basename(model)} ${seconds} s, ${threads} threads: load ${load.toFixed(2)} s, ` +
              `first prediction ends ${firstEnds.toFixed(2)} s after start, wall ${wall.toFixed(3)} s, cpu ${cpus[Math.floor(cpus.length / 2)].toFixed(3)} s, ` +
              `${(seconds / wall).toFixed(1)}x real time, ${(encoderFlops(frames, blocks) / wall * 1e-9).toFixed(0)} GFLOP/s, ` +
              `RSS after load ${mb(afterLoad)} MB, after first prediction ${mb(afterFirst)} MB, peak ${mb(peak)} MB`);
}

main().catch((e) => { console.error(e); process.exit(1); });
