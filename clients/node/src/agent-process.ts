// network-agent as a child process: starts it with its options, runs the control channel over
// its standard input and output, passes on its standard error line by line, and stops it.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { EventEmitter } from 'node:events';

import { ControlChannel } from './control-channel.js';
import {
  AgentExitError,
  AgentStartError,
  describeExit,
  type AgentExit,
  type AgentProtocolError,
} from './errors.js';
import { LineSplitter } from './line-splitter.js';
import type { CommandInput, ResultEvent, State } from './types.js';

/** One trusted regional relay of `-relay-catalog`. */
export interface RelayCatalogEntry {
  id: string;
  name: string;
  url: string;
}

export interface AgentOptions {
  /** Path of the network-agent executable. */
  binary: string;
  role: 'HOST' | 'CLIENT';
  /** Origin of the (home) relay, e.g. `https://relay.example.com`. */
  relay: string;
  /** `-relay-catalog`: the entries, or the JSON text as is. */
  relayCatalog?: readonly RelayCatalogEntry[] | string;
  /** `-allow-local-http`: a plain `http` relay origin on loopback, for development. */
  allowLocalHttp?: boolean;
  /** Further arguments, after the options above. */
  extraArgs?: readonly string[];
  /** The agent's environment; `process.env` when left out. */
  env?: NodeJS.ProcessEnv;
  /** How long to wait for the first STATE event. Default 10,000 ms. */
  startTimeoutMs?: number;
}

export interface StopOptions {
  /** How long the agent may take to shut down after its input is closed. Default 5,000 ms. */
  timeoutMs?: number;
  /** How long to wait after SIGTERM before SIGKILL. Default 2,000 ms. */
  killAfterMs?: number;
}

export interface AgentEvents {
  /** Each STATE event's record, the first one included. */
  state: [state: State];
  /** Each line the agent writes to standard error (log lines; never part of the protocol). */
  stderr: [line: string];
  /** A line on standard output that is not an event; the client goes on. */
  protocolError: [error: AgentProtocolError];
  /** Writing to the agent's standard input failed (EPIPE once the agent has gone). */
  stdinError: [error: Error];
  /** The process has ended and its output has been read to the end. */
  exit: [exit: AgentExit];
}

// Standard error kept for the start error: the usage text is about fifteen lines.
const START_STDERR_LINES = 100;

export function agentArguments(options: AgentOptions): string[] {
  const args = [`-role=${options.role}`, `-relay=${options.relay}`];
  if (options.relayCatalog !== undefined) {
    const catalog =
      typeof options.relayCatalog === 'string' ? options.relayCatalog : JSON.stringify(options.relayCatalog);
    args.push(`-relay-catalog=${catalog}`);
  }
  if (options.allowLocalHttp === true) args.push('-allow-local-http');
  args.push(...(options.extraArgs ?? []));
  return args;
}

export class AgentProcess extends EventEmitter<AgentEvents> {
  /**
   * Resolves with the first state once the agent has written it (it is then ready for
   * commands); rejects with an AgentStartError when the agent cannot be started, ends first,
   * or takes longer than `startTimeoutMs`.
   */
  readonly ready: Promise<State>;
  /** Resolves once the process has ended and its output has been read. */
  readonly exited: Promise<AgentExit>;
  /** The child process, for diagnostics; write to it only through this object. */
  readonly child: ChildProcessWithoutNullStreams;

  private readonly channel: ControlChannel;
  private exitStatus: AgentExit | undefined;

  /** Starts the agent and waits until it is ready. */
  static async start(options: AgentOptions): Promise<AgentProcess> {
    const agent = new AgentProcess(options);
    await agent.ready;
    return agent;
  }

  /** Starts the agent; listeners attached right away see every event. See also `ready`. */
  constructor(options: AgentOptions) {
    super();
    const child = spawn(options.binary, agentArguments(options), {
      env: options.env ?? process.env,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child = child;

    this.channel = new ControlChannel(child.stdin, {
      state: (state) => this.emit('state', state),
      protocolError: (error) => this.emit('protocolError', error),
      inputError: (error) => this.emit('stdinError', error),
    });
    child.stdout.on('data', (chunk: Buffer) => this.channel.receive(chunk));
    child.stdout.on('end', () => this.channel.endOfOutput());

    const stderrLines: string[] = [];
    const stderr = new LineSplitter((line) => {
      if (stderrLines.length < START_STDERR_LINES) stderrLines.push(line);
      this.emit('stderr', line);
    });
    child.stderr.on('data', (chunk: Buffer) => stderr.push(chunk));
    child.stderr.on('end', () => {
      const rest = stderr.end();
      if (rest !== undefined) {
        stderrLines.push(rest);
        this.emit('stderr', rest);
      }
    });

    let spawnError: Error | undefined;
    this.exited = new Promise<AgentExit>((resolve) => {
      child.on('error', (error) => {
        spawnError ??= error;
      });
      // 'close' comes after the output streams have ended: every event the agent wrote has
      // been handled before the unanswered commands are rejected.
      child.on('close', (code, signal) => {
        const exit: AgentExit = { code, signal };
        this.exitStatus = exit;
        this.channel.close(new AgentExitError(exit));
        this.emit('exit', exit);
        resolve(exit);
      });
    });

    this.ready = new Promise<State>((resolve, reject) => {
      const timeoutMs = options.startTimeoutMs ?? 10_000;
      const timer = setTimeout(() => {
        reject(new AgentStartError(`network-agent wrote no state within ${timeoutMs} ms`, undefined, stderrLines));
        child.kill('SIGKILL');
      }, timeoutMs);
      const onState = (state: State): void => {
        clearTimeout(timer);
        resolve(state);
      };
      this.once('state', onState);
      void this.exited.then((exit) => {
        clearTimeout(timer);
        this.off('state', onState);
        const message =
          spawnError !== undefined
            ? `could not start ${options.binary}: ${spawnError.message}`
            : `network-agent ended (${describeExit(exit)}) before it was ready` +
              (stderrLines.length > 0 ? `: ${stderrLines[0]}` : '');
        reject(new AgentStartError(message, spawnError === undefined ? exit : undefined, stderrLines, { cause: spawnError }));
      });
    });
    // A caller that never awaits `ready` learns of a failed start from 'exit'.
    this.ready.catch(() => {});
  }

  /** The record of the latest STATE event (the first one once `ready` has resolved). */
  get state(): State {
    if (this.channel.state === undefined) throw new Error('network-agent has written no state yet');
    return this.channel.state;
  }

  /** How the process ended; undefined while it runs. */
  get exit(): AgentExit | undefined {
    return this.exitStatus;
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  /** Commands sent and not answered yet. */
  get unanswered(): number {
    return this.channel.unanswered;
  }

  /**
   * Sends one command; the client gives it an id. Resolves with its RESULT when the agent
   * accepted it; rejects with an AgentCommandError carrying the agent's message when it refused
   * it, and with an AgentExitError when the agent ended first. Commands are written in the order
   * of the calls and answered in that order.
   */
  send(command: CommandInput): Promise<ResultEvent> {
    return this.channel.send(command);
  }

  /**
   * Stops the agent the clean way: closes its standard input (after every command already
   * sent), waits up to `timeoutMs` for it to end its session and exit, then sends SIGTERM and,
   * after `killAfterMs`, SIGKILL. Resolves with how it ended.
   */
  async stop(options: StopOptions = {}): Promise<AgentExit> {
    const { timeoutMs = 5_000, killAfterMs = 2_000 } = options;
    if (this.exitStatus !== undefined) return this.exitStatus;
    this.channel.closeInput();
    if (await this.exitWithin(timeoutMs)) return this.exited;
    this.kill('SIGTERM');
    if (await this.exitWithin(killAfterMs)) return this.exited;
    this.kill('SIGKILL');
    return this.exited;
  }

  /** Sends a signal. The agent has no handler: any signal ends it without ending its session. */
  kill(signal: NodeJS.Signals = 'SIGTERM'): boolean {
    return this.exitStatus === undefined && this.child.kill(signal);
  }

  private async exitWithin(ms: number): Promise<boolean> {
    let timer: NodeJS.Timeout | undefined;
    const timeout = new Promise<boolean>((resolve) => {
      timer = setTimeout(() => resolve(false), ms);
    });
    try {
      return await Promise.race([this.exited.then(() => true), timeout]);
    } finally {
      clearTimeout(timer);
    }
  }
}
