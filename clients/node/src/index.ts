export { AgentProcess, agentArguments } from './agent-process.js';
export type { AgentEvents, AgentOptions, RelayCatalogEntry, StopOptions } from './agent-process.js';
export { ControlChannel } from './control-channel.js';
export type { ControlChannelHandlers } from './control-channel.js';
export {
  AgentCommandError,
  AgentExitError,
  AgentInputClosedError,
  AgentProtocolError,
  AgentStartError,
} from './errors.js';
export type { AgentExit } from './errors.js';
export { LineSplitter } from './line-splitter.js';
export { MAX_COMMAND_LINE_BYTES } from './types.js';
export type * from './types.js';
