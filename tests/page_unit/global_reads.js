'use strict';
// Finds where a page script reads a global that another page script publishes without asking the bus
// for it (TolvaBus.need): `root.TolvaX`, `window.TolvaX` or the bare name. web/page-bus.js states which
// globals may be read directly and why; this is that list, by the script that reads them.
const eslintScope = require('eslint-scope');
const { parse, walk, published, GLOBAL_OBJECTS } = require('./undeclared_names');

// Read directly everywhere: the bus, the language layer and the native bridge.
const EVERYWHERE = new Set(['TolvaBus', 'TolvaI18n', 'TolvaOwnerWords', '__TOLVA__']);
// Read directly by one script (a path ending), with a check and a fallback or because that script serves it.
const BY_SCRIPT = [
  ['web/native-routing.js', ['TolvaPreview']],
  ['web/realm-proposals.js', ['TolvaWideWorkspace']],
  ['web/tolva-module-registry.js', ['TolvaModuleLifecycle']],
  ['web/tolva-transmit.js', ['TolvaTransmitOutgoing']],
  ['web/modules/tolva.clocks/payload/clocks.js', ['TolvaModuleLifecycle']],
  ['web/modules/tolva.weather/payload/weather-card.js', ['TolvaModuleLifecycle', 'TolvaPlaceSearch', 'GAZETTEER', 'GAZETTEER_POSTAL']],
];

function allowed(file, name) {
  if (EVERYWHERE.has(name)) return true;
  return BY_SCRIPT.some(([ending, names]) => file.endsWith(ending) && names.includes(name));
}

// The direct reads of other scripts' globals outside the list, as "file:line: name", for a set of scripts
// ({file: source}) read together as one page.
function directGlobalReads(sources) {
  const trees = Object.entries(sources).map(([file, source]) => [file, parse(source)]);
  const publishers = new Map();
  for (const [file, ast] of trees) {
    for (const name of published(ast)) (publishers.get(name) || publishers.set(name, new Set()).get(name)).add(file);
  }
  const foreign = (file, name) => publishers.has(name) && !publishers.get(name).has(file) && !allowed(file, name);
  const out = new Set();
  for (const [file, ast] of trees) {
    const assigned = new Set();
    walk(ast, (node) => { if (node.type === 'AssignmentExpression') assigned.add(node.left); });
    walk(ast, (node) => {
      if (node.type !== 'MemberExpression' || node.computed || assigned.has(node)) return;
      if (node.object.type !== 'Identifier' || !GLOBAL_OBJECTS.has(node.object.name)) return;
      if (foreign(file, node.property.name)) out.add(`${file}:${node.loc.start.line}: ${node.property.name}`);
    });
    const scopes = eslintScope.analyze(ast, { ecmaVersion: 2022, sourceType: 'script' });
    for (const reference of scopes.globalScope.through) {
      const name = reference.identifier.name;
      if (foreign(file, name)) out.add(`${file}:${reference.identifier.loc.start.line}: ${name}`);
    }
  }
  return [...out];
}

module.exports = { directGlobalReads };
