// Checks the control-channel lines the tests kept (NA_CONTROL_LOG_DIR, see
// tests/support/control_log.h) against docs/control-channel.schema.json with
// Ajv, a JSON Schema 2020-12 validator:
//
//   node tools/control-schema/check.mjs DIR
//
// - every line an agent wrote (*.out) must be an Event;
// - every command line a test wrote to an agent (*.in) is paired with the
//   RESULT the agent wrote for it (one RESULT per line, in order) and judged:
//   a line the agent refused as "Invalid command" must be refused by the
//   schema too; a line the agent ran without error must be accepted, unless
//   it leans on the agent's leniency (a member name in another letter case, a
//   null value), which the schema does not offer a parent. Lines refused for
//   other reasons (a command for the other role, say) are counted only.
//
// A failure names the file, the line, the member (as a JSON pointer) and the
// rule. Exit status 0 when nothing fails, 1 otherwise, 2 on bad usage.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import Ajv2020 from "ajv/dist/2020.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const schemaPath = path.resolve(here, "../../docs/control-channel.schema.json");
const MaxLineBytes = 8192; // with its line end
const MemberNames = ["id", "type", "code"];

// The schema and one validator per definition a line is judged by.
export function loadValidators(file = schemaPath) {
  const schema = JSON.parse(fs.readFileSync(file, "utf8"));
  const ajv = new Ajv2020({ allErrors: true, strict: true, strictTypes: false, strictRequired: false });
  ajv.addSchema(schema);
  const def = (name) => ajv.getSchema(`${schema.$id}#/$defs/${name}`);
  return {
    event: def("Event"),
    command: def("Command"),
    stateEvent: def("StateEvent"),
    resultEvent: def("ResultEvent"),
  };
}

// "member: rule" for each error of a validator, most specific first.
function describe(errors) {
  return (errors ?? [])
    .filter((e) => e.keyword !== "if" && e.keyword !== "oneOf" && e.keyword !== "anyOf")
    .map((e) => `${e.instancePath || "(the line)"}: ${e.message} (${e.schemaPath})`)
    .slice(0, 6)
    .join("; ");
}

// Why an agent line is not an Event, or null when it is one.
export function eventProblem(v, text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return `not JSON: ${e.message}`;
  }
  if (v.event(value)) return null;
  const type = value && typeof value === "object" ? value.type : undefined;
  // The errors of the event's own kind say more than those of both kinds.
  const own = type === "STATE" ? v.stateEvent : type === "RESULT" ? v.resultEvent : v.event;
  own(value);
  return describe(own.errors);
}

// Member names that appear twice in one object of a JSON text: a rule of the
// line format that a schema, which sees the parsed value, cannot state.
export function hasDuplicateNames(text) {
  const stack = []; // per open container: a Set of names (object) or null (array)
  let expectName = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      const token = text.slice(i, j + 1);
      i = j;
      const top = stack[stack.length - 1];
      if (expectName && top) {
        let name;
        try {
          name = JSON.parse(token);
        } catch {
          return false; // not JSON at all: refused for that
        }
        if (top.has(name)) return true;
        top.add(name);
      }
      expectName = false;
    } else if (c === "{") {
      stack.push(new Set());
      expectName = true;
    } else if (c === "[") {
      stack.push(null);
    } else if (c === "}" || c === "]") {
      stack.pop();
    } else if (c === ",") {
      expectName = stack[stack.length - 1] instanceof Set;
    }
  }
  return false;
}

// True when a parsed command spells its members exactly and gives none as null.
function canonical(value) {
  return Object.entries(value).every(([name, v]) => MemberNames.includes(name) && v !== null);
}

// The command lines of an agent's input as the agent reads them (as bytes):
// split at "\n", a "\r" before it dropped, and nothing after a line over the
// limit.
export function commandLines(bytes) {
  const lines = [];
  let start = 0;
  for (;;) {
    const nl = bytes.indexOf(0x0a, start);
    if (nl < 0) break;
    if (nl - start + 1 > MaxLineBytes) return lines;
    let end = nl;
    if (end > start && bytes[end - 1] === 0x0d) end--;
    lines.push(bytes.subarray(start, end));
    start = nl + 1;
  }
  // The last line may lack its end; it is read when input closes.
  if (start < bytes.length && bytes.length - start <= MaxLineBytes) {
    let end = bytes.length;
    if (bytes[end - 1] === 0x0d) end--;
    lines.push(bytes.subarray(start, end));
  }
  return lines;
}

const utf8 = new TextDecoder("utf-8", { fatal: true });

// How the schema judges one command line (bytes or text) the agent answered
// with `error`; a failure text, or null. Bytes that are not UTF-8 are no JSON
// text, so no schema accepts them.
export function commandProblem(v, bytes, error, tally) {
  let line;
  let value;
  try {
    line = typeof bytes === "string" ? bytes : utf8.decode(bytes);
    value = JSON.parse(line);
  } catch {
    value = undefined;
  }
  const accepted = value !== undefined && v.command(value);
  if (error === "Invalid command") {
    tally.invalid++;
    if (!accepted) return null;
    if (hasDuplicateNames(line)) {
      tally.duplicateNames++;
      return null;
    }
    return "the agent refused it as \"Invalid command\" but the schema accepts it";
  }
  if (error !== "") {
    tally.refused++;
    return null;
  }
  tally.ran++;
  if (accepted) return null;
  if (value && typeof value === "object" && !Array.isArray(value) && !canonical(value)) {
    tally.lenient++;
    return null;
  }
  return `the agent ran it but the schema refuses it: ${describe(v.command.errors)}`;
}

function main(dir) {
  const v = loadValidators();
  const files = fs.readdirSync(dir).sort();
  const failures = [];
  const tally = { events: 0, unterminated: 0, commands: 0, unanswered: 0, invalid: 0, duplicateNames: 0,
    refused: 0, ran: 0, lenient: 0 };
  const results = new Map(); // stem -> RESULT errors in order
  for (const name of files.filter((f) => f.endsWith(".out"))) {
    const text = fs.readFileSync(path.join(dir, name), "utf8");
    const lines = text.split("\n");
    const tail = lines.pop();
    if (tail !== "") tally.unterminated++; // the process was killed while it wrote
    const errors = [];
    lines.forEach((line, i) => {
      tally.events++;
      const problem = eventProblem(v, line);
      if (problem) failures.push(`${name}:${i + 1}: ${problem}\n    ${line.slice(0, 300)}`);
      // Every RESULT answers a line, also one that fails the schema.
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        return;
      }
      if (event?.type === "RESULT") errors.push(event.error);
    });
    results.set(name.slice(0, -".out".length), errors);
  }
  for (const name of files.filter((f) => f.endsWith(".in"))) {
    const answers = results.get(name.slice(0, -".in".length)) ?? [];
    const lines = commandLines(fs.readFileSync(path.join(dir, name)));
    lines.forEach((line, i) => {
      tally.commands++;
      if (i >= answers.length) {
        tally.unanswered++;
        return;
      }
      const problem = commandProblem(v, line, answers[i], tally);
      if (problem) failures.push(`${name}:${i + 1}: ${problem}\n    ${line.toString("utf8").slice(0, 300)}`);
    });
  }

  console.log(`control-channel schema: ${tally.events} agent lines checked as events` +
    (tally.unterminated ? ` (${tally.unterminated} outputs cut off by a killed agent)` : ""));
  console.log(`control-channel schema: ${tally.commands} command lines: ${tally.ran} ran (all accepted by the schema` +
    (tally.lenient ? `, ${tally.lenient} leaning on the agent's letter-case or null leniency left aside` : "") +
    `), ${tally.invalid} refused as "Invalid command" (all refused by the schema` +
    (tally.duplicateNames ? `, ${tally.duplicateNames} of them for duplicate member names, a rule of the line format` : "") +
    `), ${tally.refused} refused for other reasons, ${tally.unanswered} unanswered`);
  for (const f of failures.slice(0, 50)) console.log(`FAIL ${f}`);
  if (failures.length > 50) console.log(`... and ${failures.length - 50} more`);
  console.log(`control-channel schema: ${failures.length} failed`);
  return failures.length === 0 ? 0 : 1;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const dir = process.argv[2];
  if (!dir || !fs.existsSync(dir)) {
    console.error("usage: node tools/control-schema/check.mjs DIR");
    process.exit(2);
  }
  process.exit(main(dir));
}
