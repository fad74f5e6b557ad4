import type { CommandInput } from './types.js';

/** How the agent's process ended: an exit status, or the signal that ended it. */
export interface AgentExit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export function describeExit(exit: AgentExit): string {
  return exit.signal !== null ? `signal ${exit.signal}` : `status ${exit.code}`;
}

/** The agent answered a command with an error; `message` is the agent's own text. */
export class AgentCommandError extends Error {
  override readonly name = 'AgentCommandError';

  constructor(
    message: string,
    /** The command as sent, with the id the client gave it. */
    readonly command: CommandInput & { id: string },
  ) {
    super(message);
  }
}

/** The agent ended before it answered the command. */
export class AgentExitError extends Error {
  override readonly name = 'AgentExitError';

  constructor(readonly exit: AgentExit) {
    super(`network-agent ended (${describeExit(exit)}) before it answered`);
  }
}

/** The command could not be handed to the agent: its standard input is closed or broken. */
export class AgentInputClosedError extends Error {
  override readonly name = 'AgentInputClosedError';

  constructor(reason: string, options?: { cause?: unknown }) {
    super(`network-agent's standard input is ${reason}`, options);
  }
}

/** The agent could not be started, or ended before its first STATE event. */
export class AgentStartError extends Error {
  override readonly name = 'AgentStartError';

  constructor(
    message: string,
    /** How the process ended, when it did. */
    readonly exit: AgentExit | undefined,
    /** Everything the agent wrote to standard error, one line per element. */
    readonly stderr: readonly string[],
    options?: { cause?: unknown },
  ) {
    super(message, options);
  }
}

/** A line on the agent's standard output that is not an event of the control channel. */
export class AgentProtocolError extends Error {
  override readonly name = 'AgentProtocolError';

  constructor(
    message: string,
    /** The offending line (cut to its first 1,000 characters). */
    readonly line: string,
  ) {
    super(message);
  }
}
