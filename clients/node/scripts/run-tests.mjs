// Runs the compiled tests with Node's test runner, in a network namespace of their own: the
// session tests start a CLIENT, which scans for vehicles on every Ethernet-like interface once its
// peer is connected. In a namespace with interfaces besides loopback, this re-runs itself as root
// under `unshare --net` with loopback up; without root the tests run here and the CLIENT tests
// refuse to.
//
//   npm test                          every test file
//   npm test -- dist/test/x.test.js   the files given
//   npm test -- --test-reporter=spec  options go to node --test
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');

function onlyLoopback() {
  return readFileSync('/proc/self/net/dev', 'utf8')
    .split('\n')
    .slice(2)
    .every((line) => ['', 'lo'].includes(line.split(':')[0].trim()));
}

function run(command, args) {
  const { status, signal, error } = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (error) {
    console.error(`${command}: ${error.message}`);
    process.exit(1);
  }
  process.exit(signal ? 1 : status);
}

if (!onlyLoopback() && process.getuid?.() === 0 && !process.env.NA_TESTS_UNSHARED) {
  process.env.NA_TESTS_UNSHARED = '1';
  const self = fileURLToPath(import.meta.url);
  run('unshare', ['--net', '--', 'sh', '-c', 'ip link set lo up && exec "$0" "$@"', process.execPath, self, ...process.argv.slice(2)]);
}

const dir = join(root, 'dist', 'test');
const files = readdirSync(dir)
  .filter((name) => name.endsWith('.test.js'))
  .map((name) => join(dir, name));
const args = process.argv.slice(2);
const options = args.filter((a) => a.startsWith('-'));
const chosen = args.filter((a) => !a.startsWith('-'));
run(process.execPath, ['--test', ...options, ...(chosen.length > 0 ? chosen : files)]);
