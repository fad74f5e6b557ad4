// The control channel over plain streams: what it writes for each command, and how it takes
// lines that are not events. The tests against the agent itself are in agent-process.test.ts.
import assert from 'node:assert/strict';
import { PassThrough, Writable } from 'node:stream';
import { describe, it } from 'node:test';

import { ControlChannel, type AgentProtocolError, type CommandInput, type State } from '../src/index.js';
import { commandViolations } from './support.js';

describe('ControlChannel writing', () => {
  const commands: CommandInput[] = [
    { type: 'CREATE_SESSION' },
    { type: 'JOIN_SESSION', code: 'VANT-7KQ2XA' },
    { type: 'END_SESSION' },
    { type: 'RETRY_DISCOVERY' },
    { type: 'START_HELPER_PAIRING' },
    { type: 'PAIR_HELPER', code: 'VTH1.eyJ2ZXJzaW9uIjox.c2lnbmF0dXJl' },
    { type: 'UNPAIR_HELPER' },
  ];

  it('writes each command as one line the schema takes, in order, each with an id of its own', () => {
    const input = new PassThrough();
    const channel = new ControlChannel(input);
    for (const command of commands) channel.send(command).catch(() => {});
    const lines = (input.read() as Buffer).toString().split('\n');
    assert.equal(lines.pop(), '', 'every line ends with a line end');
    assert.equal(lines.length, commands.length);
    const sent = lines.map((line) => JSON.parse(line) as CommandInput & { id: string });
    assert.deepEqual(lines.map(commandViolations), lines.map(() => ''));
    assert.deepEqual(
      sent.map(({ id: _id, ...command }) => command),
      commands,
    );
    assert.equal(new Set(sent.map((c) => c.id)).size, commands.length);
  });
});

describe('ControlChannel reading', () => {
  const state = { role: 'HOST', status: 'IDLE' } as State;
  const stateLine = JSON.stringify({ state, type: 'STATE' });

  const bad: { name: string; line: string }[] = [
    { name: 'not JSON', line: 'Invalid agent configuration: invalid role' },
    { name: 'JSON but not an object', line: '[1,2]' },
    { name: 'null', line: 'null' },
    { name: 'an unknown event', line: '{"type":"HELLO"}' },
    { name: 'a STATE without its record', line: '{"type":"STATE","state":null}' },
    { name: 'a RESULT without an error', line: '{"id":"1","type":"RESULT"}' },
    { name: 'a RESULT that answers no command', line: '{"error":"","id":"1","type":"RESULT"}' },
  ];
  for (const c of bad) {
    it(`reports ${c.name} as a protocol error and reads on`, () => {
      const errors: AgentProtocolError[] = [];
      const states: State[] = [];
      const channel = new ControlChannel(new Writable({ write: (_c, _e, done) => done() }), {
        state: (s) => states.push(s),
        protocolError: (e) => errors.push(e),
      });
      channel.receive(Buffer.from(`${c.line}\n${stateLine}\n`));
      assert.equal(errors.length, 1);
      assert.equal(errors[0]!.line, c.line);
      assert.deepEqual(states, [state]);
      assert.deepEqual(channel.state, state);
    });
  }

  it('reports output that ends inside a line', () => {
    const errors: AgentProtocolError[] = [];
    const channel = new ControlChannel(new Writable({ write: (_c, _e, done) => done() }), {
      protocolError: (e) => errors.push(e),
    });
    channel.receive(Buffer.from('{"state":'));
    channel.endOfOutput();
    assert.deepEqual(
      errors.map((e) => e.line),
      ['{"state":'],
    );
  });
});
