// The client against the real agent: start-up, commands and their answers, the ways the agent
// ends, and a parent that reads slowly. Only the HOST talks to a relay here, the development
// relay on loopback; the CLIENT is never given a session.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { readdirSync, readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  AgentCommandError,
  AgentExitError,
  AgentProcess,
  AgentStartError,
  MAX_COMMAND_LINE_BYTES,
  type AgentExit,
  type CommandInput,
  type ResultEvent,
  type State,
} from '../src/index.js';
import { agentBinary, DevRelay, startAgent, testEnv, waitForState } from './support.js';

// No relay is asked for anything in these tests unless a DevRelay is started; this origin only
// has to be valid, and leads nowhere but loopback.
const NOWHERE = 'http://127.0.0.1:9';

const ENDED = { code: 0, signal: null } satisfies AgentExit;

describe('start-up', { timeout: 60_000 }, () => {
  it('is ready with the first state, IDLE, and ends with status 0 when its input is closed', async (t) => {
    const agent = await startAgent(t, { role: 'HOST', relay: NOWHERE, allowLocalHttp: true });
    assert.equal(agent.state.status, 'IDLE');
    assert.equal(agent.state.role, 'HOST');
    const exitEvent = once(agent, 'exit');
    assert.deepEqual(await agent.stop(), ENDED);
    assert.deepEqual(await exitEvent, [ENDED]);
    assert.deepEqual(agent.exit, ENDED);
  });

  const failures: {
    name: string;
    options: Partial<ConstructorParameters<typeof AgentProcess>[0]>;
    code: number;
    stderr: string[] | RegExp;
  }[] = [
    { name: 'a role in lower case', options: { role: 'host' as 'HOST' }, code: 1, stderr: ['Invalid agent configuration: invalid role'] },
    {
      name: 'a relay with a path',
      options: { relay: 'https://relay.example.com/api' },
      code: 1,
      stderr: ['Invalid agent configuration: relay must be an HTTPS origin'],
    },
    {
      name: 'plain HTTP off loopback',
      options: { relay: 'http://192.168.1.10:8080', allowLocalHttp: true },
      code: 1,
      stderr: ['Invalid agent configuration: HTTPS is required; development HTTP is loopback-only'],
    },
    {
      name: 'a catalog of one relay',
      options: { relayCatalog: [{ id: 'eu', name: 'Europe', url: 'https://eu.relay.example.com' }] },
      code: 1,
      stderr: ['Invalid relay catalog: relay catalog requires 2–8 entries'],
    },
    {
      name: 'the helper switch',
      options: { extraArgs: ['-bridge-helper'] },
      code: 1,
      stderr: ['Bridge Helper requires Windows and HOST role'],
    },
    {
      name: 'an unknown option',
      options: { extraArgs: ['-verbose'] },
      code: 2,
      stderr: /-verbose[^]*\nUsage of network-agent:\n[^]*\n {2}-role string\n/,
    },
  ];
  for (const f of failures) {
    it(`fails with the agent's message and status for ${f.name}`, async () => {
      const agent = new AgentProcess({
        binary: agentBinary(),
        role: 'HOST',
        relay: 'https://relay.example.com',
        env: testEnv(),
        ...f.options,
      });
      const stderr: string[] = [];
      agent.on('stderr', (line) => stderr.push(line));
      const states: State[] = [];
      agent.on('state', (state) => states.push(state));

      const error = await agent.ready.then(
        () => assert.fail('the agent started'),
        (e: unknown) => e,
      );
      assert.ok(error instanceof AgentStartError);
      assert.deepEqual(error.exit, { code: f.code, signal: null });
      assert.deepEqual(error.stderr, stderr, 'the error holds the lines the events gave');
      if (Array.isArray(f.stderr)) {
        assert.deepEqual(stderr, f.stderr);
        assert.match(error.message, new RegExp(`status ${f.code}.*: ${f.stderr[0]}$`));
      } else {
        assert.match(stderr.join('\n') + '\n', f.stderr);
      }
      assert.deepEqual(states, []);
      assert.deepEqual(await agent.exited, { code: f.code, signal: null });
      await assert.rejects(agent.send({ type: 'UNPAIR_HELPER' }), AgentExitError);
    });
  }

  it('fails with the system error when the binary cannot be run', async () => {
    await assert.rejects(
      AgentProcess.start({ binary: '/nonexistent/network-agent', role: 'HOST', relay: NOWHERE }),
      (error: unknown) =>
        error instanceof AgentStartError &&
        (error.cause as NodeJS.ErrnoException).code === 'ENOENT' &&
        /could not start \/nonexistent\/network-agent/.test(error.message),
    );
  });
});

describe('commands', { timeout: 60_000 }, () => {
  it('resolves an accepted command with its RESULT, after the STATE it caused', async (t) => {
    const agent = await startAgent(t, { role: 'HOST', relay: NOWHERE, allowLocalHttp: true });
    const seen: string[] = [];
    agent.on('state', (state) => seen.push(`STATE ${state.status} ${state.lastDisconnect}`));

    const unpaired = await agent.send({ type: 'UNPAIR_HELPER' });
    seen.push('RESULT');
    const ended = await agent.send({ type: 'END_SESSION' });
    seen.push('RESULT');

    assert.deepEqual(seen, ['STATE IDLE ', 'RESULT', 'STATE ENDED Session ended locally', 'RESULT']);
    for (const result of [unpaired, ended]) {
      assert.deepEqual(Object.keys(result).sort(), ['error', 'id', 'type']);
      assert.equal(result.error, '');
      assert.equal(result.type, 'RESULT');
    }
    assert.notEqual(unpaired.id, ended.id);
    assert.equal(agent.state.status, 'ENDED');
  });

  const refused: { role: 'HOST' | 'CLIENT'; command: CommandInput; error: string }[] = [
    { role: 'HOST', command: { type: 'JOIN_SESSION', code: 'VANT-ABCDEF' }, error: 'enter a valid VANT session code' },
    { role: 'HOST', command: { type: 'RETRY_DISCOVERY' }, error: 'discovery requires a connected client session' },
    {
      role: 'HOST',
      command: { type: 'PAIR_HELPER', code: 'VTH1.abc' },
      error: 'enter the pairing code in Windows Bridge Helper',
    },
    { role: 'HOST', command: { type: 'PING' } as unknown as CommandInput, error: 'unsupported command' },
    { role: 'HOST', command: { type: 'END_SESSION', code: 'VANT-ABCDEF' } as CommandInput, error: 'Invalid command' },
    { role: 'CLIENT', command: { type: 'CREATE_SESSION' }, error: 'only host can create a session' },
    { role: 'CLIENT', command: { type: 'JOIN_SESSION', code: 'vant-abcdef' }, error: 'enter a valid VANT session code' },
    { role: 'CLIENT', command: { type: 'UNPAIR_HELPER' }, error: 'helper commands require Host' },
    { role: 'CLIENT', command: { type: 'START_HELPER_PAIRING' }, error: 'helper commands require Host' },
  ];
  for (const role of ['HOST', 'CLIENT'] as const) {
    it(`rejects the commands a ${role} refuses with the agent's message, and publishes nothing`, async (t) => {
      const agent = await startAgent(t, { role, relay: NOWHERE, allowLocalHttp: true });
      const states: State[] = [];
      agent.on('state', (state) => states.push(state));
      for (const c of refused.filter((r) => r.role === role)) {
        const error = await agent.send(c.command).then(
          () => assert.fail(`${c.command.type} was accepted`),
          (e: unknown) => e,
        );
        assert.ok(error instanceof AgentCommandError, String(error));
        assert.equal(error.message, c.error, c.command.type);
        assert.equal(error.command.type, c.command.type);
        assert.match(error.command.id, /^\S+$/);
      }
      assert.deepEqual(states, []);
      assert.equal(agent.state.status, 'IDLE');
    });
  }

  it('refuses, without sending it, a line longer than the agent reads or a command with an id', async (t) => {
    const agent = await startAgent(t, { role: 'HOST', relay: NOWHERE, allowLocalHttp: true });
    await assert.rejects(agent.send({ type: 'UNPAIR_HELPER', id: 'mine' } as CommandInput), TypeError);
    // The line around the code takes about 50 bytes: this one is just too long.
    const code = 'x'.repeat(MAX_COMMAND_LINE_BYTES - 40);
    await assert.rejects(agent.send({ type: 'PAIR_HELPER', code }), RangeError);
    // A shorter one reaches the agent (which refuses it), and the agent is still there.
    await assert.rejects(agent.send({ type: 'PAIR_HELPER', code: code.slice(0, -40) }), AgentCommandError);
    assert.equal((await agent.send({ type: 'UNPAIR_HELPER' })).error, '');
  });
});

// Waits, without yielding to the event loop, until the process has died and its descriptors are
// closed: the client cannot have heard of the exit yet.
function waitDeadUnnoticed(pid: number): void {
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    if (state === 'Z' && readdirSync(`/proc/${pid}/task`).length === 1) return;
  }
  throw new Error(`process ${pid} did not die`);
}

describe('the end of the agent', { timeout: 60_000 }, () => {
  // A relay that never answers keeps CREATE_SESSION waiting (up to the agent's 8 s limit).
  async function hostWaitingForRelay(t: Parameters<typeof startAgent>[0]) {
    const relay = await DevRelay.start(t);
    await relay.control('/test/next', { silent: true });
    const agent = await startAgent(t, { role: 'HOST', relay: relay.http, allowLocalHttp: true });
    const create = agent.send({ type: 'CREATE_SESSION' });
    create.catch(() => {});
    await waitForState(agent, (s) => s.status === 'CONNECTING');
    return { agent, create };
  }

  it('rejects every unanswered command when the agent is killed', async (t) => {
    const { agent, create } = await hostWaitingForRelay(t);
    const queued = agent.send({ type: 'UNPAIR_HELPER' });
    assert.equal(agent.unanswered, 2);

    assert.ok(agent.kill('SIGKILL'));
    const killed = { code: null, signal: 'SIGKILL' } satisfies AgentExit;
    for (const pending of [create, queued]) {
      await assert.rejects(pending, (e: unknown) => e instanceof AgentExitError && e.exit.signal === 'SIGKILL');
    }
    assert.deepEqual(await agent.exited, killed);
    assert.equal(agent.unanswered, 0);
    await assert.rejects(agent.send({ type: 'END_SESSION' }), AgentExitError);
    assert.deepEqual(await agent.stop(), killed);
  });

  it('reports a broken input pipe and rejects the command written into it', async (t) => {
    const agent = await startAgent(t, { role: 'HOST', relay: NOWHERE, allowLocalHttp: true });
    const stdinError = once(agent, 'stdinError');
    process.kill(agent.pid!, 'SIGKILL');
    waitDeadUnnoticed(agent.pid!);
    const lost = agent.send({ type: 'UNPAIR_HELPER' });

    const [error] = (await stdinError) as [NodeJS.ErrnoException];
    assert.equal(error.code, 'EPIPE');
    await assert.rejects(lost, (e: unknown) => e instanceof AgentExitError && e.exit.signal === 'SIGKILL');
    await assert.rejects(agent.send({ type: 'UNPAIR_HELPER' }), AgentExitError);
  });

  it('answers the commands sent before stop() before the agent ends', async (t) => {
    const agent = await startAgent(t, { role: 'HOST', relay: NOWHERE, allowLocalHttp: true });
    const sent = [agent.send({ type: 'UNPAIR_HELPER' }), agent.send({ type: 'END_SESSION' }), agent.send({ type: 'UNPAIR_HELPER' })];
    const stopped = agent.stop();
    await assert.rejects(agent.send({ type: 'END_SESSION' }), /standard input is closed/);
    for (const result of await Promise.all(sent)) assert.equal(result.error, '');
    assert.deepEqual(await stopped, ENDED);
  });

  it('stop() sends SIGTERM to an agent that does not end in time', async (t) => {
    const { agent, create } = await hostWaitingForRelay(t);
    assert.deepEqual(await agent.stop({ timeoutMs: 200, killAfterMs: 5_000 }), { code: null, signal: 'SIGTERM' });
    await assert.rejects(create, AgentExitError);
  });

  it('stop() sends SIGKILL to an agent that does not end on SIGTERM', async (t) => {
    const agent = await startAgent(t, { role: 'HOST', relay: NOWHERE, allowLocalHttp: true });
    // A stopped process holds SIGTERM until it is continued; only SIGKILL ends it.
    process.kill(agent.pid!, 'SIGSTOP');
    assert.deepEqual(await agent.stop({ timeoutMs: 100, killAfterMs: 100 }), { code: null, signal: 'SIGKILL' });
  });
});

describe('a parent that reads slowly', { timeout: 60_000 }, () => {
  it('loses nothing, keeps the order and bounds what it buffers while the agent is blocked', async (t) => {
    const agent = await startAgent(t, { role: 'HOST', relay: NOWHERE, allowLocalHttp: true });
    const stdin = agent.child.stdin;
    const stdout = agent.child.stdout;
    let states = 0;
    agent.on('state', () => states++);
    // Where the reads of the agent's output ended: at a line end or inside a line.
    const chunkEnds = { atLineEnd: 0, insideLine: 0 };
    stdout.on('data', (chunk: Buffer) => chunkEnds[chunk.at(-1) === 0x0a ? 'atLineEnd' : 'insideLine']++);

    let mostBuffered = 0;
    const sample = (): void => {
      mostBuffered = Math.max(mostBuffered, stdin.writableLength);
    };
    stdin.on('drain', sample);

    // Stop reading: the agent's output fills up, it blocks, stops reading its input, and that
    // fills up too. Each UNPAIR_HELPER is answered with a STATE and a RESULT.
    stdout.pause();
    const count = 20_000;
    const answered: string[] = [];
    const sentIds: Promise<ResultEvent>[] = [];
    for (let i = 0; i < count; i++) {
      const result = agent.send({ type: 'UNPAIR_HELPER' });
      result.then((r) => answered.push(r.id), () => {});
      sentIds.push(result);
      sample();
    }
    const blockedSince = Date.now();
    while (!stdin.writableNeedDrain) {
      assert.ok(Date.now() - blockedSince < 10_000, 'the agent never stopped reading');
      await new Promise((resolve) => setTimeout(resolve, 10));
      sample();
    }
    assert.ok(agent.unanswered > 0);
    stdout.resume();

    const results = await Promise.all(sentIds);
    sample();
    assert.equal(results.length, count);
    assert.deepEqual(answered, results.map((r) => r.id), 'answered in the order sent');
    assert.equal(new Set(answered).size, count, 'distinct ids');
    assert.equal(states, count, 'one STATE per command, none lost');
    assert.ok(
      mostBuffered <= stdin.writableHighWaterMark + MAX_COMMAND_LINE_BYTES,
      `the input stream held ${mostBuffered} bytes`,
    );
    assert.ok(chunkEnds.insideLine > 0, `no read ended inside a line: ${JSON.stringify(chunkEnds)}`);
  });
});

describe('the example of the README', { timeout: 60_000 }, () => {
  it('creates a session and prints its code and status', async (t) => {
    const relay = await DevRelay.start(t);
    const example = fileURLToPath(new URL('../examples/host.js', import.meta.url));
    const run = spawn(process.execPath, [example, agentBinary(), relay.http], { env: testEnv() });
    let out = '';
    run.stdout.on('data', (chunk: Buffer) => (out += chunk.toString()));
    run.stderr.on('data', (chunk: Buffer) => (out += chunk.toString()));
    const [code] = await once(run, 'close');
    assert.equal(code, 0, out);
    // The relay link may already be up when the example reads the state.
    assert.match(out, /^session VANT-[A-HJ-NP-Z2-9]{6}, status (CONNECTING|WAITING)\nagent ended with \{ code: 0, signal: null \}\n$/);
  });
});
