'use strict';
// The world clocks and the place search fold names with one table of plain letters: a name written with a
// letter that has no accent mark to drop (Hawaiʻi's ʻokina, Ħamrun's barred h, Łódź's barred l) folds the
// same in both, in the sources and in the payloads the build lays out with the folding written in.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { sourceDir, source, built, builtDir } = require('./support.js');

const NAMES = ['Hawaiʻi', 'Ħamrun', 'Łódź', 'Gießen', 'GIEẞEN', 'Ærøskøbing', 'Þórshöfn', 'Oʻzbekiston', 'São Paulo'];
// Every letter of the one table, as plain-letters.js writes it.
const LETTERS = [...fs.readFileSync(path.join(sourceDir, 'plain-letters.js'), 'utf8').matchAll(/'\\u([0-9a-f]{4})':/g)]
  .map((m) => String.fromCharCode(parseInt(m[1], 16)));

function checkSame(clocks, search) {
  assert.ok(LETTERS.length >= 40, 'the table is read');
  const cases = [...NAMES, ...LETTERS.map((letter) => 'a' + letter + 'b')];
  for (const name of cases) assert.equal(clocks.fold(name), search.fold(name), name);
  assert.equal(clocks.fold('Hawaiʻi'), 'hawaii');
  assert.equal(clocks.fold('Ħamrun'), 'hamrun');
}

test('the sources fold every letter of the table the same', () => {
  checkSame(source('tolva.clocks', 'clocks.js'), source('tolva.weather', 'place-search.js'));
});

test('the built payloads carry the one table and fold the same', { skip: !builtDir }, () => {
  const clocks = require(built('tolva.clocks', 'clocks.js'));
  const search = require(built('tolva.weather', 'place-search.js'));
  checkSame(clocks, search);
  // The folding is written in: nothing in the page reads its source file.
  for (const file of [built('tolva.clocks', 'clocks.js'), built('tolva.weather', 'place-search.js')]) {
    assert.doesNotMatch(fs.readFileSync(file, 'utf8'), /plain-letters\.js'\)/, file);
  }
});
