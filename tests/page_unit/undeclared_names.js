'use strict';
// Finds the names a page script uses that nothing declares. The page's scripts are classic scripts that
// share one global scope, so a name is declared when the script declares it in an enclosing scope, when
// it is a global of the browser or of the language, or when a page script publishes it as a global: a
// top-level declaration, or a literal member set on the global object (window.Name = ..., root.Name = ...
// inside a wrapper called with window, Object.defineProperty(window, 'Name', ...)). Anything else throws
// a ReferenceError when the line runs, which a test only sees if it happens to reach that line.
// `typeof name` is the one use of an undeclared name that does not throw: a script that tests a name with
// it treats that name as one that may be missing (`typeof module === 'object' && module.exports`), and its
// uses of that name are allowed.
const fs = require('node:fs');
const path = require('node:path');
const acorn = require('acorn');
const eslintScope = require('eslint-scope');
const globals = require('globals');

const ROOT = path.join(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');

// What a script may name without declaring it: the browser's globals and the language's own.
const KNOWN = new Set([...Object.keys(globals.browser), ...Object.keys(globals.builtin)]);
// Names under which scripts reach the global object (a wrapper's parameter is conventionally `root`).
const GLOBAL_OBJECTS = new Set(['window', 'self', 'globalThis', 'root']);

// Every page script and module payload script.
function pageScripts() {
  const out = [];
  const visit = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) visit(full);
      else if (entry.name.endsWith('.js')) out.push(full);
    }
  };
  visit(WEB);
  return out.sort();
}

function parse(source) {
  return acorn.parse(source, { ecmaVersion: 'latest', sourceType: 'script', locations: true, ranges: true });
}

// Calls `visit` on every node of the tree.
function walk(node, visit) {
  if (!node || typeof node.type !== 'string') return;
  visit(node);
  for (const key of Object.keys(node)) {
    if (key === 'loc') continue;
    const value = node[key];
    if (Array.isArray(value)) value.forEach((child) => walk(child, visit));
    else if (value && typeof value.type === 'string') walk(value, visit);
  }
}

function literalName(node) {
  if (!node) return null;
  if (node.type === 'Identifier') return node.name;
  if (node.type === 'Literal' && typeof node.value === 'string') return node.value;
  return null;
}

// The global names one script publishes.
function published(ast) {
  const names = new Set();
  const scopes = eslintScope.analyze(ast, { ecmaVersion: 2022, sourceType: 'script' });
  for (const variable of scopes.globalScope.variables) names.add(variable.name);
  walk(ast, (node) => {
    if (node.type === 'AssignmentExpression' && node.left.type === 'MemberExpression' &&
        node.left.object.type === 'Identifier' && GLOBAL_OBJECTS.has(node.left.object.name)) {
      const name = node.left.computed ? literalName(node.left.property.type === 'Literal' ? node.left.property : null)
        : literalName(node.left.property);
      if (name) names.add(name);
    }
    if (node.type === 'CallExpression' && node.callee.type === 'MemberExpression' &&
        literalName(node.callee.property) === 'defineProperty' && node.arguments.length >= 2 &&
        node.arguments[0].type === 'Identifier' && GLOBAL_OBJECTS.has(node.arguments[0].name) &&
        node.arguments[1].type === 'Literal') {
      names.add(String(node.arguments[1].value));
    }
  });
  return names;
}

// The undeclared names one script uses, as {name, line}, given the globals the page's scripts publish.
function undeclaredIn(ast, declared) {
  const tested = new Set();
  walk(ast, (node) => {
    if (node.type === 'UnaryExpression' && node.operator === 'typeof' && node.argument.type === 'Identifier') {
      tested.add(node.argument.name);
    }
  });
  const scopes = eslintScope.analyze(ast, { ecmaVersion: 2022, sourceType: 'script' });
  const out = new Map();
  for (const reference of scopes.globalScope.through) {
    const name = reference.identifier.name;
    if (KNOWN.has(name) || declared.has(name) || tested.has(name)) continue;
    const line = reference.identifier.loc.start.line;
    out.set(`${line}:${name}`, { name, line });
  }
  return [...out.values()];
}

// The undeclared names of a set of scripts ({file: source}) read together as one page.
function undeclaredNames(sources) {
  const trees = Object.entries(sources).map(([file, source]) => [file, parse(source)]);
  const declared = new Set();
  for (const [, ast] of trees) for (const name of published(ast)) declared.add(name);
  const out = [];
  for (const [file, ast] of trees) {
    for (const found of undeclaredIn(ast, declared)) out.push(`${file}:${found.line}: ${found.name}`);
  }
  return out;
}

function pageSources() {
  const sources = {};
  for (const file of pageScripts()) sources[path.relative(ROOT, file)] = fs.readFileSync(file, 'utf8');
  return sources;
}

module.exports = { undeclaredNames, pageSources, pageScripts, parse, walk, published, GLOBAL_OBJECTS };
