// A HOST and a CLIENT meet through the development relay and end the session. A CLIENT whose
// peer is connected scans for the vehicle and broadcasts on every Ethernet-like interface: these
// tests refuse to run outside a network namespace that holds nothing but loopback.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import type { RelayCatalogEntry, State } from '../src/index.js';
import { DevRelay, networkIsolationProblem, startAgent, waitForState } from './support.js';

const isolation = networkIsolationProblem();

describe('a session between a HOST and a CLIENT', { timeout: 60_000 }, () => {
  const cases: { name: string; relays: number; catalog: boolean }[] = [
    { name: 'on one relay', relays: 1, catalog: false },
    { name: 'on the relay selected from a catalog', relays: 2, catalog: true },
  ];
  for (const c of cases) {
    it(`reaches CONNECTED ${c.name} and ends on the HOST's END_SESSION`, async (t) => {
      assert.equal(isolation, '', `refusing to run a CLIENT: ${isolation}; run the tests as root through npm test`);

      const relays = await Promise.all(Array.from({ length: c.relays }, () => DevRelay.start(t)));
      const home = relays[0]!.http;
      const catalog: RelayCatalogEntry[] | undefined = c.catalog
        ? relays.map((r, i) => ({ id: `r${i}`, name: `Relay ${i}`, url: r.http }))
        : undefined;
      const options = { relay: home, allowLocalHttp: true, ...(catalog && { relayCatalog: catalog }) };
      const host = await startAgent(t, { role: 'HOST', ...options });
      const client = await startAgent(t, { role: 'CLIENT', ...options });

      const hostStates: State[] = [];
      host.on('state', (s) => hostStates.push(s));
      assert.equal((await host.send({ type: 'CREATE_SESSION' })).error, '');
      // The grant: a session still CONNECTING to its relay, or a match WAITING for the CLIENT.
      const granted = hostStates.find((s) => s.code !== '');
      assert.ok(granted, 'the CREATE_SESSION published its code');
      const code = granted.code;
      assert.match(code, /^VANT-[A-HJ-NP-Z2-9]{6}$/);
      assert.equal(granted.status, c.catalog ? 'WAITING' : 'CONNECTING');
      assert.equal(granted.relaySelection, c.catalog ? 'WAITING' : '');
      assert.equal((await client.send({ type: 'JOIN_SESSION', code })).error, '');

      const connected = (s: State): boolean => s.status === 'CONNECTED' && s.peerConnected;
      const [hostView, clientView] = await Promise.all([waitForState(host, connected), waitForState(client, connected)]);
      for (const view of [hostView, clientView]) {
        assert.equal(view.code, code);
        assert.equal(view.relaySelection, c.catalog ? 'SELECTED' : '');
        if (catalog) assert.ok(catalog.some((r) => r.id === view.relayId && r.name === view.relayName), view.relayId);
      }
      assert.equal(hostView.relayId, clientView.relayId);

      assert.equal((await host.send({ type: 'END_SESSION' })).error, '');
      assert.equal(host.state.status, 'ENDED');
      assert.equal(host.state.lastDisconnect, 'Session ended locally');
      const clientEnd = await waitForState(client, (s) => s.status === 'ENDED');
      assert.equal(clientEnd.lastDisconnect, 'Session ended or expired');
      assert.equal(clientEnd.peerConnected, false);

      assert.deepEqual(await client.stop(), { code: 0, signal: null });
      assert.deepEqual(await host.stop(), { code: 0, signal: null });
    });
  }
});
