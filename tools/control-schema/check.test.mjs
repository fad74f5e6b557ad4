// The checker's own judgement, on lines made to break one rule each: a
// checker that passes everything would let the schema drift from the agent.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadValidators, eventProblem, commandProblem, commandLines, hasDuplicateNames } from "./check.mjs";

const v = loadValidators();

const idle = {
  telemetryReceivedAt: null, network: null, relayId: "", relayName: "", relaySelection: "", helperStatus: "",
  helperPairingCode: "", activeStreams: 0, diagnosticBytesTx: 0, diagnosticBytesRx: 0, diagnosticDurationMs: 0,
  streamDisconnectReason: "",
  telemetry: { batteryVoltage: null, ignition: "UNKNOWN", engineState: "UNKNOWN", rpm: null, status: "IDLE",
    measuredAt: null, source: null },
  bridgeStatus: "INACTIVE", vehicle: null, discoveryStatus: "IDLE", role: "HOST", status: "IDLE", code: "",
  peerConnected: false, rttMs: null, quality: null, measuredAt: null, startedAt: null, expiresAt: null,
  lastDisconnect: "", error: "",
};
const stateLine = (changes) => JSON.stringify({ state: { ...idle, ...changes }, type: "STATE" });
const live = {
  safety: "NORMAL", timestamp: 1700000000500, updatedAt: { battery: 1700000000000, ignition: 1700000000000, engine: null },
  batteryVoltage: 12.6, ignition: "ON", engineState: "UNKNOWN", rpm: null, status: "LIVE", measuredAt: 1700000000000,
  source: "BMW_DIAGNOSTICS",
  support: { profileId: "BMW_STANDARD_OBD", concurrent: false, battery: "AVAILABLE", ignition: "AVAILABLE",
    engine: "UNSUPPORTED" },
};

test("events the agent writes pass", () => {
  for (const line of [
    stateLine({}),
    stateLine({ status: "CONNECTED", code: "VANT-ABCDEF", rttMs: 49.999, quality: "Excellent", measuredAt: 5 }),
    stateLine({ telemetry: live, discoveryHint: "NO_RESPONSE" }),
    stateLine({ helperStatus: "PAIRING", helperPairingCode: "VTH1.abc_-.def" }),
    stateLine({ relayId: "eu-1", relayName: "Europe 1", relaySelection: "SELECTED" }),
    '{"error":"Invalid command","id":"","type":"RESULT"}',
  ]) {
    assert.equal(eventProblem(v, line), null, line);
  }
});

test("an event that breaks a rule is named with its member", () => {
  const cases = [
    [stateLine({ rttMs: 100, quality: "Good", measuredAt: 5 }), "/state/quality"],
    [stateLine({ rttMs: 12, quality: "Excellent", measuredAt: null }), "/state"],
    [stateLine({ status: "PAUSED" }), "/state/status"],
    [stateLine({ code: "VANT-ABCDE1" }), "/state/code"],
    [stateLine({ discoveryHint: "" }), "/state/discoveryHint"],
    [stateLine({ helperStatus: "CONNECTED", helperPairingCode: "VTH1.x" }), "/state/helperPairingCode"],
    [stateLine({ telemetry: { ...live, status: "IDLE" } }), "/state/telemetry/status"],
    [stateLine({ telemetry: { ...live, support: { ...live.support, engine: "AVAILABLE" } } }),
      "/state/telemetry/support/engine"],
    [stateLine({ telemetry: { ...live, batteryVoltage: 30.01 } }), "/state/telemetry/batteryVoltage"],
    [stateLine({ extra: 1 }), "/state"],
    ['{"error":"","id":"1","type":"RESULT","more":true}', "(the line)"],
    ["{not json", "not JSON"],
  ];
  for (const [line, member] of cases) {
    const problem = eventProblem(v, line);
    assert.ok(problem && problem.includes(member), `${line}\n  gave: ${problem}`);
  }
});

test("commands are judged by the agent's answer", () => {
  const judge = (line, error) => commandProblem(v, line, error, { invalid: 0, duplicateNames: 0, refused: 0, ran: 0,
    lenient: 0 });
  assert.equal(judge('{"id":"1","type":"END_SESSION"}', ""), null);
  assert.equal(judge('{"id":"1","type":"JOIN_SESSION","code":"VANT-ABCDEF"}', ""), null);
  assert.equal(judge('{"id":"1","type":"END_SESSION","code":"VANT-ABCDEF"}', "Invalid command"), null);
  assert.equal(judge('{"id":"1","id":"1","type":"END_SESSION"}', "Invalid command"), null);
  assert.equal(judge('{"ID":"1","type":"END_SESSION"}', ""), null, "leniency is left aside");
  assert.equal(judge('{"id":"1","type":"SESSION_END"}', "unsupported command"), null);
  assert.match(judge('{"id":"1","type":"END_SESSION"}', "Invalid command"), /schema accepts it/);
  assert.match(judge('{"id":"1","type":"CREATE_SESSION","code":""}', ""), /schema refuses it/);
  const notUtf8 = Buffer.concat([Buffer.from('{"id":"v'), Buffer.from([0xff]), Buffer.from('","type":"END_SESSION"}')]);
  assert.equal(judge(notUtf8, "Invalid command"), null, "bytes that are not UTF-8 are no JSON text");
});

test("duplicate member names are found at any depth, escapes included", () => {
  assert.equal(hasDuplicateNames('{"id":"1","\\u0069d":"2"}'), true);
  assert.equal(hasDuplicateNames('{"a":{"b":1,"b":2}}'), true);
  assert.equal(hasDuplicateNames('{"a":{"b":1},"b":2,"c":["b","b"]}'), false);
  assert.equal(hasDuplicateNames('{"id":"x\\"id\\"","type":"id"}'), false);
});

test("command lines are read as the agent reads them", () => {
  const long = "x".repeat(8192);
  const read = (text) => commandLines(Buffer.from(text)).map((b) => b.toString());
  assert.deepEqual(read('a\r\nb\n\nc'), ["a", "b", "", "c"]);
  assert.deepEqual(read(`a\n${long}\nb\n`), ["a"], "a line over the limit ends input");
  assert.deepEqual(read(`${"y".repeat(8191)}\n`), ["y".repeat(8191)]);
});
