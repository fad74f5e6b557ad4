// What the tests share: where the binaries are, the development relay, agents whose every output
// line is checked against the control channel's schema, waiting for a state, and whether this
// process runs in a network namespace of its own.
import assert from 'node:assert/strict';
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { networkInterfaces } from 'node:os';
import { dirname, resolve } from 'node:path';
import type { TestContext } from 'node:test';
import { fileURLToPath } from 'node:url';

import { Ajv2020, type ValidateFunction } from 'ajv/dist/2020.js';

import { AgentProcess, LineSplitter, type AgentOptions, type State } from '../src/index.js';

// Compiled, this file is clients/node/dist/test/support.js.
const packageRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const repoRoot = resolve(packageRoot, '../..');

function binary(variable: string, fallback: string): string {
  const path = process.env[variable] || resolve(repoRoot, fallback);
  assert.ok(existsSync(path), `${path} does not exist: build it, or set ${variable}`);
  return path;
}

export const agentBinary = (): string => binary('NA_AGENT_BINARY', 'build/network-agent');
export const devRelayBinary = (): string => binary('NA_DEV_RELAY_BINARY', 'build/dev-relay');

/** The environment without proxy variables: tests talk to loopback only. */
export function testEnv(): NodeJS.ProcessEnv {
  const env = { ...process.env };
  for (const name of Object.keys(env)) {
    if (/^(https?|all|no)_proxy$/i.test(name)) delete env[name];
  }
  return env;
}

/**
 * Why a CLIENT may not run here, or '' when it may. A CLIENT whose peer is connected scans and
 * broadcasts on every Ethernet-like interface, so it runs only in a network namespace that holds
 * nothing but an up loopback: one made with `unshare --net` (npm test does that when run as
 * root). The machine's own namespace always has more.
 */
export function networkIsolationProblem(): string {
  const interfaces = readFileSync('/proc/self/net/dev', 'utf8')
    .split('\n')
    .slice(2)
    .map((line) => line.split(':')[0]!.trim())
    .filter((name) => name !== '');
  const others = interfaces.filter((name) => name !== 'lo');
  if (others.length > 0) return `the network namespace has interfaces besides lo: ${others.join(', ')}`;
  if (networkInterfaces()['lo'] === undefined) return 'loopback is down in the network namespace';
  return '';
}

/**
 * Runs `fn` when the test ends, the later registered first: agents stop before the relay they
 * use, so that they can still tell it that their session ended.
 */
export function onTestEnd(t: TestContext, fn: () => Promise<void> | void): void {
  let stack = cleanups.get(t);
  if (stack === undefined) {
    const fns: (() => Promise<void> | void)[] = [];
    cleanups.set(t, fns);
    t.after(async () => {
      const failures: unknown[] = [];
      for (const f of fns.reverse()) await Promise.resolve().then(f).catch((e: unknown) => failures.push(e));
      if (failures.length > 0) throw failures[0];
    });
    stack = fns;
  }
  stack.push(fn);
}
const cleanups = new WeakMap<TestContext, (() => Promise<void> | void)[]>();

// --- The schema -----------------------------------------------------------------------------

const schema = JSON.parse(readFileSync(resolve(repoRoot, 'docs/control-channel.schema.json'), 'utf8'));
const ajv = new Ajv2020({ allErrors: true, strictTypes: false });
ajv.addSchema(schema);
const validator = (name: string): ValidateFunction => ajv.getSchema(`${schema.$id}#/$defs/${name}`)!;
const validateEvent = validator('Event');
const validateCommand = validator('Command');

function violations(validate: ValidateFunction, line: string): string {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return `not JSON: ${line}`;
  }
  if (validate(value)) return '';
  return `${ajv.errorsText(validate.errors?.slice(0, 5))} in ${line}`;
}

/** The schema's complaints about a line of the agent's output, or '' when it is an Event. */
export const eventViolations = (line: string): string => violations(validateEvent, line);

/** The schema's complaints about a line of the agent's input, or '' when it is a Command. */
export const commandViolations = (line: string): string => violations(validateCommand, line);

// --- Agents ---------------------------------------------------------------------------------

export type TestAgentOptions = Omit<AgentOptions, 'binary'> & { binary?: string };

/**
 * Starts an agent that the test stops when it ends, and checks every line the agent writes to
 * standard output against the schema: the test fails on a line the schema refuses or on a
 * protocol error the client reports.
 */
export async function startAgent(t: TestContext, options: TestAgentOptions): Promise<AgentProcess> {
  const agent = new AgentProcess({ binary: agentBinary(), env: testEnv(), ...options });
  const problems: string[] = [];
  const lines = new LineSplitter((line) => {
    const violations = eventViolations(line);
    if (violations !== '') problems.push(violations);
  });
  agent.child.stdout.on('data', (chunk: Buffer) => lines.push(chunk));
  agent.on('protocolError', (error) => problems.push(`${error.message}: ${error.line}`));
  onTestEnd(t, async () => {
    await agent.stop({ timeoutMs: 5_000 });
    assert.deepEqual(problems, [], `${options.role}'s output`);
  });
  await agent.ready;
  return agent;
}

/** Resolves with the agent's state once `accept` takes it (the current one included). */
export function waitForState(
  agent: AgentProcess,
  accept: (state: State) => boolean,
  timeoutMs = 15_000,
): Promise<State> {
  if (accept(agent.state)) return Promise.resolve(agent.state);
  return new Promise((resolve, reject) => {
    const onState = (state: State): void => {
      if (!accept(state)) return;
      done();
      resolve(state);
    };
    const onExit = (): void => {
      done();
      reject(new Error(`the ${agent.state.role} ended while waiting; last state ${JSON.stringify(agent.state)}`));
    };
    const timer = setTimeout(() => {
      done();
      reject(new Error(`no such state within ${timeoutMs} ms; last state ${JSON.stringify(agent.state)}`));
    }, timeoutMs);
    const done = (): void => {
      clearTimeout(timer);
      agent.off('state', onState);
      agent.off('exit', onExit);
    };
    agent.on('state', onState);
    agent.on('exit', onExit);
  });
}

// --- The development relay -----------------------------------------------------------------

/** build/dev-relay on 127.0.0.1 with plain HTTP and its test controls. */
export class DevRelay {
  private constructor(
    private readonly child: ChildProcessWithoutNullStreams,
    /** The plain-HTTP origin, e.g. http://127.0.0.1:41234. */
    readonly http: string,
  ) {}

  static async start(t: TestContext, args: readonly string[] = []): Promise<DevRelay> {
    // -exit-on-stdin-close: a test process that dies leaves no relay behind.
    const child = spawn(devRelayBinary(), [...args, '-http-port', '0', '-test-controls', '-exit-on-stdin-close'], {
      env: testEnv(),
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk: Buffer) => (stderr += chunk.toString()));
    const ready = await new Promise<string>((resolve, reject) => {
      const lines = new LineSplitter(resolve);
      child.stdout.on('data', (chunk: Buffer) => lines.push(chunk));
      child.on('error', reject);
      child.on('close', (code) => reject(new Error(`dev-relay ended (${code}) before its ready line: ${stderr}`)));
    });
    const origins = JSON.parse(ready) as { http?: string };
    assert.match(origins.http ?? '', /^http:\/\/127\.0\.0\.1:\d+$/, `ready line ${ready}`);
    const relay = new DevRelay(child, origins.http!);
    onTestEnd(t, () => relay.stop());
    return relay;
  }

  /** POSTs a test control (for example /test/next) and expects 200. */
  async control(path: string, body: unknown): Promise<void> {
    const answer = await fetch(this.http + path, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(answer.status, 200, `${path}: ${await answer.text()}`);
  }

  async stop(): Promise<void> {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const closed = new Promise((resolve) => this.child.once('close', resolve));
    this.child.stdin.end();
    await closed;
  }
}
