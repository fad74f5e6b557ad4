// The round trip of one command through the client, against the same done by hand.
//
//   npm run build && npm run bench
//   NA_AGENT_BINARY=... BENCH_ITERATIONS=5000 npm run bench
//
// One HOST agent, idle, whose relay is never asked. Each iteration sends UNPAIR_HELPER (always
// accepted on a HOST; answered with a STATE and a RESULT) twice, once each way, alternating which
// goes first:
//
// - client: `await agent.send({ type: 'UNPAIR_HELPER' })` on an AgentProcess;
// - by hand: the same line written to the agent's standard input, and its standard output read
//   with plain string splitting and JSON.parse until the RESULT with that id.
//
// Both use the same process: for a round by hand the AgentProcess's reader is taken off the
// output stream and put back after. Reports the median of each and the ratio client / by hand.
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { AgentProcess } from '../dist/src/index.js';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const binary = process.env.NA_AGENT_BINARY || resolve(repo, 'build/network-agent');
const iterations = Number(process.env.BENCH_ITERATIONS || 5000);
const warmup = Math.min(500, iterations);

const agent = await AgentProcess.start({
  binary,
  role: 'HOST',
  relay: 'http://127.0.0.1:9',
  allowLocalHttp: true,
  env: {},
});
const { stdin, stdout } = agent.child;
const clientReaders = stdout.listeners('data');

// --- By hand ---
let text = '';
let waiting; // { id, resolve }
function handReader(chunk) {
  text += chunk.toString('utf8');
  let end;
  while ((end = text.indexOf('\n')) !== -1) {
    const event = JSON.parse(text.slice(0, end));
    text = text.slice(end + 1);
    if (event.type === 'RESULT' && waiting !== undefined && event.id === waiting.id) {
      const w = waiting;
      waiting = undefined;
      w.resolve(event);
    }
  }
}
let handIds = 0;
async function byHand() {
  for (const r of clientReaders) stdout.off('data', r);
  stdout.on('data', handReader);
  const id = `h${++handIds}`;
  const start = process.hrtime.bigint();
  const answered = new Promise((resolve) => (waiting = { id, resolve }));
  stdin.write(JSON.stringify({ id, type: 'UNPAIR_HELPER' }) + '\n');
  const result = await answered;
  const took = process.hrtime.bigint() - start;
  if (result.error !== '') throw new Error(result.error);
  stdout.off('data', handReader);
  for (const r of clientReaders) stdout.on('data', r);
  return took;
}

async function throughClient() {
  const start = process.hrtime.bigint();
  await agent.send({ type: 'UNPAIR_HELPER' });
  return process.hrtime.bigint() - start;
}

const times = { client: [], hand: [] };
for (let i = 0; i < warmup + iterations; i++) {
  const order = i % 2 === 0 ? ['client', 'hand'] : ['hand', 'client'];
  for (const method of order) {
    const took = method === 'client' ? await throughClient() : await byHand();
    if (i >= warmup) times[method].push(Number(took) / 1000);
  }
}
const exit = await agent.stop();
if (exit.code !== 0) throw new Error(`the agent ended with ${JSON.stringify(exit)}`);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
const client = median(times.client);
const hand = median(times.hand);
console.log(`round trip of UNPAIR_HELPER on one HOST, ${iterations} iterations of each (after ${warmup} of warm-up), interleaved`);
console.log(`  client   median ${client.toFixed(1)} µs`);
console.log(`  by hand  median ${hand.toFixed(1)} µs`);
console.log(`  ratio client / by hand: ${(client / hand).toFixed(3)}x`);
console.log(`reproduce: cd clients/node && npm run build && BENCH_ITERATIONS=${iterations} npm run bench`);
