// Starts a HOST, creates a session and prints its code and status.
//   node dist/examples/host.js PATH/TO/network-agent https://relay.example.com
import { AgentCommandError, AgentProcess } from '../src/index.js';

const [binary = 'network-agent', relay = 'https://relay.example.com'] = process.argv.slice(2);
const agent = await AgentProcess.start({ binary, role: 'HOST', relay, allowLocalHttp: relay.startsWith('http:') });
agent.on('stderr', (line) => console.error(`agent: ${line}`));
try {
  await agent.send({ type: 'CREATE_SESSION' });
  console.log(`session ${agent.state.code}, status ${agent.state.status}`);
} catch (error) {
  if (!(error instanceof AgentCommandError)) throw error;
  console.log(`no session: ${error.message} (status ${agent.state.status})`);
}
console.log('agent ended with', await agent.stop());
