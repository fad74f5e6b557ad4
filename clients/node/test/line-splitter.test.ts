import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { LineSplitter } from '../src/index.js';

function split(chunks: readonly Buffer[], maxLineBytes?: number): { lines: string[]; overflows: number[]; rest?: string } {
  const lines: string[] = [];
  const overflows: number[] = [];
  const splitter = new LineSplitter((line) => lines.push(line), (bytes) => overflows.push(bytes), maxLineBytes);
  for (const chunk of chunks) splitter.push(chunk);
  return { lines, overflows, rest: splitter.end() };
}

// Cuts `text`'s bytes at the given offsets.
function cut(text: string, offsets: readonly number[]): Buffer[] {
  const bytes = Buffer.from(text);
  const bounds = [0, ...offsets, bytes.length];
  return bounds.slice(1).map((end, i) => bytes.subarray(bounds[i], end));
}

describe('LineSplitter', () => {
  const cases: { name: string; chunks: Buffer[]; lines: string[]; rest?: string }[] = [
    { name: 'one line in one chunk', chunks: cut('{"a":1}\n', []), lines: ['{"a":1}'] },
    { name: 'several lines in one chunk', chunks: cut('a\nbb\nccc\n', []), lines: ['a', 'bb', 'ccc'] },
    { name: 'a line over three chunks', chunks: cut('abcdef\n', [2, 4]), lines: ['abcdef'] },
    { name: 'the line end alone in the next chunk', chunks: cut('abc\n', [3]), lines: ['abc'] },
    { name: 'a chunk ending right after a line end', chunks: cut('ab\ncd\n', [3]), lines: ['ab', 'cd'] },
    { name: 'lines and a partial one in one chunk', chunks: cut('a\nb\ncd\n', [5]), lines: ['a', 'b', 'cd'] },
    { name: 'empty lines', chunks: cut('\n\na\n', [1]), lines: ['', '', 'a'] },
    // U+2013 is three bytes, U+1F697 four: a cut inside either must not mangle it.
    { name: 'a character cut after its first byte', chunks: cut('x–y\n', [2]), lines: ['x–y'] },
    { name: 'a character cut before its last byte', chunks: cut('x–y\n', [3]), lines: ['x–y'] },
    { name: 'a four-byte character over three chunks', chunks: cut('🚗\n', [1, 3]), lines: ['🚗'] },
    { name: 'text after the last line end', chunks: cut('a\nbc', [3]), lines: ['a'], rest: 'bc' },
    { name: 'an empty chunk between', chunks: [Buffer.from('ab'), Buffer.alloc(0), Buffer.from('c\n')], lines: ['abc'] },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const out = split(c.chunks);
      assert.deepEqual(out.lines, c.lines);
      assert.equal(out.rest, c.rest);
    });
  }

  it('gives the same lines for every way of cutting the stream in two or three chunks', () => {
    const text = '{"error":"","id":"1","type":"RESULT"}\n\n{"e":"Relay – “ü”"}\n🚗\nend\n';
    const expected = text.split('\n').slice(0, -1);
    const length = Buffer.byteLength(text);
    for (let i = 0; i <= length; i++) {
      for (let j = i; j <= length; j++) {
        const out = split(cut(text, [i, j]));
        assert.deepEqual(out.lines, expected, `cut at ${i} and ${j}`);
        assert.equal(out.rest, undefined);
      }
    }
  });

  it('drops a line longer than the limit and goes on after it', () => {
    const out = split(cut('ok\n' + 'x'.repeat(30) + '\nnext\n', [10, 20]), 16);
    assert.deepEqual(out.lines, ['ok', 'next']);
    assert.equal(out.overflows.length, 1);
    assert.ok(out.overflows[0]! > 16);
  });
});
