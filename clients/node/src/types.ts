// The control channel's records, generated from its JSON Schema (src/generated/), and the
// shapes the client builds from them.
import type { Command } from './generated/control-channel.js';

export type * from './generated/control-channel.js';

type WithoutId<C> = C extends unknown ? Omit<C, 'id'> : never;

/** A command as the caller writes it: the client adds the `id`. */
export type CommandInput = WithoutId<Command>;

/** The command words. */
export type CommandType = Command['type'];

/** A command line, with its line end, must fit in this many bytes; a longer one ends the agent. */
export const MAX_COMMAND_LINE_BYTES = 8192;
