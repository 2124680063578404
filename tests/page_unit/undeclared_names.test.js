'use strict';
// No page script or module payload uses a name that nothing declares: such a line throws a
// ReferenceError in place of what it meant to do, and only when it runs (an error path, say).

const test = require('node:test');
const assert = require('node:assert/strict');
const { undeclaredNames, pageSources } = require('./undeclared_names');

test('every name a page script or module payload uses is declared, a browser global, or published by a page script', () => {
  assert.deepEqual(undeclaredNames(pageSources()), []);
});

test('the check finds an undeclared name wherever it stands and allows what the browser and the page declare', () => {
  const cases = [
    { name: 'a wrapper\'s parameter used in a script that has none',
      sources: { 'a.js': "(function () { fetch('/').then(function (r) { throw root.TolvaI18n.fill('x', r); }); })();" },
      found: ['a.js:1: root'] },
    { name: 'a misspelt local', sources: { 'a.js': 'function f(value) { return valeu + 1; }' }, found: ['a.js:1: valeu'] },
    { name: 'an assignment to an undeclared name', sources: { 'a.js': '(function () { leaked = 1; })();' }, found: ['a.js:1: leaked'] },
    { name: 'a name in a nested block after its scope ended',
      sources: { 'a.js': '{ let inner = 1; }\nconsole.log(inner);' }, found: ['a.js:2: inner'] },
    { name: 'browser and language globals', sources: { 'a.js': 'document.title = JSON.stringify(new Map()); setTimeout(fetch, 1);' }, found: [] },
    { name: 'locals, parameters, hoisted functions, catch bindings',
      sources: { 'a.js': '(function (root) { try { go(root); } catch (e) { root.x = e; } function go(r) { var y = r; return y; } })(window);' },
      found: [] },
    { name: 'a global published by another page script through its wrapper',
      sources: { 'a.js': '(function (root) { root.TolvaThing = {}; })(window);', 'b.js': 'TolvaThing.go();' }, found: [] },
    { name: 'a global published with defineProperty or a top-level declaration',
      sources: { 'a.js': "Object.defineProperty(window, '__Thing', { value: 1 }); var Other = 2;", 'b.js': '__Thing + Other;' },
      found: [] },
    { name: 'a name the script tests with typeof first',
      sources: { 'a.js': "if (typeof module === 'object' && module.exports) module.exports = {};" }, found: [] },
  ];
  for (const c of cases) {
    assert.deepEqual(undeclaredNames(c.sources), c.found, c.name);
  }
});
