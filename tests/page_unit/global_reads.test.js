'use strict';
// Page parts take each other's globals through the bus (TolvaBus.need), but for the few that
// web/page-bus.js names: a new direct read is either routed through the bus or named there, with its reason.

const test = require('node:test');
const assert = require('node:assert/strict');
const { directGlobalReads } = require('./global_reads');
const { pageSources } = require('./undeclared_names');

test('page scripts read other scripts\' globals directly only where page-bus.js says they may', () => {
  assert.deepEqual(directGlobalReads(pageSources()), []);
});

test('the check finds a direct read through the wrapper or by its bare name, and allows the bus and own globals', () => {
  const thing = "(function (root) { root.TolvaThing = { go: function () {} }; })(window);";
  const cases = [
    { name: 'through the wrapper', sources: { 'web/a.js': thing, 'web/b.js': '(function (root) { root.TolvaThing.go(); })(window);' },
      found: ['web/b.js:1: TolvaThing'] },
    { name: 'by its bare name', sources: { 'web/a.js': thing, 'web/b.js': 'TolvaThing.go();' }, found: ['web/b.js:1: TolvaThing'] },
    { name: 'through the bus', sources: { 'web/a.js': thing, 'web/b.js': "(function (root) { root.TolvaBus.need('TolvaThing').go(); })(window);" },
      found: [] },
    { name: 'a script\'s own global', sources: { 'web/a.js': thing + '\nwindow.TolvaThing.go();' }, found: [] },
    { name: 'the language layer', sources: { 'web/i18n.js': '(function (root) { root.TolvaI18n = {}; })(window);',
      'web/b.js': "(function (root) { root.TolvaI18n.fill('x', {}); })(window);" }, found: [] },
    { name: 'a global named for another script only',
      sources: { 'web/preview.js': '(function (root) { root.TolvaPreview = {}; })(window);',
        'web/native-routing.js': '(function (root) { return root.TolvaPreview; })(window);',
        'web/b.js': '(function (root) { return root.TolvaPreview; })(window);' },
      found: ['web/b.js:1: TolvaPreview'] },
  ];
  for (const c of cases) assert.deepEqual(directGlobalReads(c.sources), c.found, c.name);
});
