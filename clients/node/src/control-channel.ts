// The control channel over a pair of streams: command lines out to the agent's standard input,
// STATE and RESULT events in from its standard output. AgentProcess runs it over a child
// process; it knows nothing of processes itself.
import type { Writable } from 'node:stream';

import { AgentCommandError, AgentInputClosedError, AgentProtocolError } from './errors.js';
import { LineSplitter } from './line-splitter.js';
import { MAX_COMMAND_LINE_BYTES, type CommandInput, type ResultEvent, type State } from './types.js';

export interface ControlChannelHandlers {
  /** Each STATE event's record, in the order the agent wrote them. */
  state?(state: State): void;
  /** A line that is not an event, or a RESULT that answers no command. */
  protocolError?(error: AgentProtocolError): void;
  /** The input stream failed (EPIPE when the agent has gone). */
  inputError?(error: Error): void;
}

interface Pending {
  command: CommandInput;
  id: string;
  resolve(result: ResultEvent): void;
  reject(error: Error): void;
}

const QUOTED_LINE_CHARS = 1000;

export class ControlChannel {
  /** The record of the latest STATE event; undefined until the first. */
  state: State | undefined;

  // Commands in the order of their lines; the agent answers them in that order, one RESULT each.
  private readonly pending: Pending[] = [];
  // Lines not yet handed to the input stream, held while it waits for 'drain'.
  private readonly unwritten: string[] = [];
  private waitingForDrain = false;
  private endRequested = false;
  private inputEnded = false;
  private closedBy: Error | undefined;
  private nextId = 1;
  private readonly splitter: LineSplitter;

  constructor(
    private readonly input: Writable,
    private readonly handlers: ControlChannelHandlers = {},
  ) {
    this.splitter = new LineSplitter(
      (line) => this.onLine(line),
      (bytes) => this.protocolError(`a line of more than ${bytes} bytes`, ''),
    );
    input.on('error', (error: Error) => {
      this.inputEnded = true;
      this.closedBy ??= new AgentInputClosedError('broken', { cause: error });
      this.handlers.inputError?.(error);
    });
  }

  /** Sends one command; resolves with its RESULT when the error is empty, rejects otherwise. */
  send(command: CommandInput): Promise<ResultEvent> {
    if (this.closedBy !== undefined) return Promise.reject(this.closedBy);
    if (this.endRequested) return Promise.reject(new AgentInputClosedError('closed'));
    if ('id' in command) return Promise.reject(new TypeError('the client gives each command its id'));
    const id = String(this.nextId++);
    // The id first: V8 builds and writes this shape faster than one with a member added last.
    const line = JSON.stringify({ id, ...command }) + '\n';
    // A UTF-16 unit takes at most 3 bytes in UTF-8: only long lines need counting.
    if (line.length > MAX_COMMAND_LINE_BYTES / 3 && Buffer.byteLength(line) > MAX_COMMAND_LINE_BYTES) {
      return Promise.reject(
        new RangeError(`a command line must fit in ${MAX_COMMAND_LINE_BYTES} bytes; a longer one ends the agent`),
      );
    }
    const answer = new Promise<ResultEvent>((resolve, reject) => {
      this.pending.push({ command, id, resolve, reject });
    });
    if (this.unwritten.length === 0 && !this.waitingForDrain && !this.inputEnded) this.write(line);
    else this.unwritten.push(line);
    return answer;
  }

  /** Feeds bytes read from the agent's standard output. */
  receive(chunk: Buffer): void {
    this.splitter.push(chunk);
  }

  /** The agent's standard output has ended. */
  endOfOutput(): void {
    const rest = this.splitter.end();
    if (rest !== undefined) this.protocolError('output ended inside a line', rest);
  }

  /** Ends the input once every command sent so far is written; later sends are refused. */
  closeInput(): void {
    this.endRequested = true;
    this.flush();
  }

  /** Rejects every unanswered command and every later one with `error`. */
  close(error: Error): void {
    this.closedBy = error;
    this.unwritten.length = 0;
    for (const p of this.pending.splice(0)) p.reject(error);
  }

  /** Commands sent and not answered yet. */
  get unanswered(): number {
    return this.pending.length;
  }

  private flush(): void {
    while (this.unwritten.length > 0 && !this.waitingForDrain && !this.inputEnded) {
      this.write(this.unwritten.shift()!);
    }
    if (this.endRequested && this.unwritten.length === 0 && !this.inputEnded) {
      this.inputEnded = true;
      this.input.end();
    }
  }

  private write(line: string): void {
    // write() takes the line even when it returns false; the stream then holds at most its
    // high-water mark and one line, and the rest waits in `unwritten`.
    if (!this.input.write(line)) {
      this.waitingForDrain = true;
      this.input.once('drain', this.onDrain);
    }
  }

  private readonly onDrain = (): void => {
    this.waitingForDrain = false;
    this.flush();
  };

  private onLine(line: string): void {
    let event: Record<string, unknown>;
    try {
      event = JSON.parse(line);
    } catch {
      this.protocolError('a line that is not JSON', line);
      return;
    }
    const type = typeof event === 'object' && event !== null ? event['type'] : undefined;
    if (type === 'STATE') {
      const state = event['state'];
      if (typeof state === 'object' && state !== null && !Array.isArray(state)) {
        this.state = state as State;
        this.handlers.state?.(this.state);
        return;
      }
    } else if (type === 'RESULT' && typeof event['id'] === 'string' && typeof event['error'] === 'string') {
      this.onResult(event as unknown as ResultEvent, line);
      return;
    }
    this.protocolError('a line that is not an event', line);
  }

  private onResult(result: ResultEvent, line: string): void {
    const head = this.pending.shift();
    if (head === undefined) {
      this.protocolError('a RESULT that answers no command', line);
      return;
    }
    // A line the agent could not read is answered with the id "" (or the part it read); the
    // client writes only well-formed lines, so any other id means the two sides disagree.
    if (result.id !== head.id && result.id !== '') {
      this.protocolError(`a RESULT for "${result.id}" where "${head.id}" was due`, line);
    }
    if (result.error === '') head.resolve(result);
    else head.reject(new AgentCommandError(result.error, { ...head.command, id: head.id }));
  }

  private protocolError(what: string, line: string): void {
    this.handlers.protocolError?.(
      new AgentProtocolError(`network-agent wrote ${what}`, line.slice(0, QUOTED_LINE_CHARS)),
    );
  }
}
