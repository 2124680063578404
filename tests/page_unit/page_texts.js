'use strict';
// Lists every text the page can show, read from its sources rather than from a list kept by hand:
//  - the page scripts and the built-in modules' payload scripts: every string literal that reads as words
//    for a person, unless it stands where nothing is shown (an object key, a comparison, an event or
//    command name, an element's tag, class or id, a selector, an attribute that is not shown);
//  - the HTML pages: element text and the shown attributes, outside [data-i18n-skip], script and style;
//  - the native side's owner texts: the sentences the commands answer with, which the page shows as
//    they come.
// A literal glued to other text with + or a template literal is reported as assembled: no pack can
// translate it, so it has to become one line with placeholders (TolvaI18n.fill).
const fs = require('node:fs');
const path = require('node:path');
const acorn = require('acorn');

const ROOT = path.join(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');

function collapse(text) { return String(text).replace(/\s+/g, ' ').trim(); }

// Words for a person, as opposed to a code, a name in the code, a selector, a path or a number.
function prose(text) {
  const t = collapse(text);
  if (!/[A-Za-z]/.test(t)) return false;
  if (/^[A-Z0-9_.:/-]+$/.test(t)) return false;              // CODES and dotted names
  if (/^[a-z0-9_.:/#[\]=*-]+$/.test(t)) return false;        // identifiers, paths, selectors
  if (/^[a-z][a-zA-Z0-9]*$/.test(t)) return false;           // camelCase names
  if (/^\/|^[a-z-]+:\/\//.test(t)) return false;             // paths and addresses
  if (/[<>]|=>|\$\d/.test(t)) return false;                  // markup and code
  const words = t.split(' ');
  if (words.every((w) => /^[a-z0-9_-]+$/.test(w)) && words.some((w) => /[-_]/.test(w))) return false;  // class lists
  // A count and the word for what is counted ("{count} files") reads as words too, and so does a name in
  // capitals followed by a word ("BRASK.TOLVA home").
  return /[A-Z][a-z]|[a-z]{2,} [a-z]|^[A-Z]{2,}(?:[ \u2014\u00b7,.-]+[A-Z]{2,})+\.?$|^\{[a-z][a-zA-Z0-9]*\} [a-z]{2,}|^[A-Z][A-Z0-9.]*[A-Z0-9] [a-z]{2,}/.test(t);
}

// A capital word standing where text is shown (a button's text, a text written into an element) is shown
// as it is, even though it reads like a code.
const TEXT_MEMBERS = new Set(['text', 'title', 'placeholder', 'label', 'alt', 'textContent']);
function shownWord(text, node, ancestors) {
  if (!/^[A-Z]{2,}$/.test(text)) return false;
  let i = ancestors.length - 1;
  while (i >= 0 && /^(ConditionalExpression|LogicalExpression)$/.test(ancestors[i].type)) i--;
  const place = ancestors[i];
  if (!place) return false;
  if (place.type === 'Property') return TEXT_MEMBERS.has(memberName(place));
  if (place.type === 'AssignmentExpression') return place.left.type === 'MemberExpression' && TEXT_MEMBERS.has(place.left.property.name);
  return false;
}

// Calls whose string arguments name things in the code and are never shown.
const QUIET_CALLS = new Set(['invoke', 'nativeInvoke', 'call', 'addEventListener', 'removeEventListener', 'getElementById',
  'byId', 'querySelector', 'querySelectorAll', 'closest', 'matches', 'getAttribute', 'hasAttribute', 'removeAttribute',
  'emit', 'on', 'answer', 'ask', 'answered', 'need', 'mounted', 'require', 'RegExp', 'createElement', 'split', 'join',
  'indexOf', 'startsWith', 'endsWith', 'includes', 'test', 'log', 'warn', 'error', 'debug', 'getItem', 'setItem',
  'removeItem', 'toggle', 'add', 'remove', 'contains', 'digest', 'postMessage', 'Error', 'TypeError', 'RangeError',
  'define', 'defineProperty', 'getOwnPropertyDescriptor', 'get', 'set', 'has', 'dispatchEvent', 'CustomEvent']);
// Object members whose values name things in the code.
const QUIET_MEMBERS = new Set(['className', 'id', 'type', 'key', 'phase', 'sub', 'schema', 'op', 'action', 'code',
  'value', 'lang', 'tag', 'dir', 'src', 'href', 'role', 'state', 'status', 'kind', 'request', 'error', 'reason',
  'name', 'for', 'htmlFor', 'method', 'mode', 'event', 'channel', 'module_id']);
// Attributes that are shown (the others name things).
const SHOWN_ATTRIBUTES = /^(aria-label|title|placeholder|alt)$/;

function calleeName(callee) {
  if (callee.type === 'Identifier') return callee.name;
  if (callee.type === 'MemberExpression' && !callee.computed) return callee.property.name;
  return '';
}

function memberName(property) {
  return property.key.type === 'Identifier' ? property.key.name : String(property.key.value);
}

// Whether a string literal at this place is never shown. A piece of a + chain is judged where the chain
// stands.
function quiet(node, ancestors) {
  let parent = ancestors[ancestors.length - 1];
  for (let i = ancestors.length - 1; parent && parent.type === 'BinaryExpression' && parent.operator === '+'; i--) {
    node = parent;
    parent = ancestors[i - 1];
  }
  if (!parent) return false;
  // A row of data: a name beside its numbers (a place and its coordinates) is a name, kept as written.
  if (parent.type === 'ArrayExpression' && parent.elements.length > 1 &&
      parent.elements.every((e) => e === node || (e && e.type === 'Literal' && typeof e.value === 'number') ||
        (e && e.type === 'UnaryExpression' && e.argument.type === 'Literal'))) return true;
  if (parent.type === 'Property' && parent.key === node && !parent.computed) return true;
  if (parent.type === 'Property' && parent.value === node && QUIET_MEMBERS.has(memberName(parent))) return true;
  // Among an element's attributes only the shown ones count.
  const owner = ancestors[ancestors.indexOf(parent) - 2];
  if (parent.type === 'Property' && parent.value === node && owner && owner.type === 'Property' &&
      memberName(owner) === 'attrs' && !SHOWN_ATTRIBUTES.test(memberName(parent))) return true;
  if (parent.type === 'MemberExpression' && parent.property === node) return true;
  if (parent.type === 'BinaryExpression' && /^(===|!==|==|!=|in|instanceof)$/.test(parent.operator)) return true;
  if (parent.type === 'SwitchCase' && parent.test === node) return true;
  if ((parent.type === 'CallExpression' || parent.type === 'NewExpression') && parent.arguments.includes(node)) {
    const name = calleeName(parent.callee);
    if (QUIET_CALLS.has(name)) return true;
    if (name === 'setAttribute') return parent.arguments[0] === node || !SHOWN_ATTRIBUTES.test(parent.arguments[0].value);
    if ((name === 'el' || name === 'element') && parent.arguments[0] === node) return true;
  }
  if (parent.type === 'ExpressionStatement' && parent.directive) return true;
  return false;
}

// Visits every node with its ancestors (nearest last); a visit that answers true skips the node's children.
function walk(node, visit, ancestors = []) {
  if (!node || typeof node.type !== 'string') return;
  if (visit(node, ancestors)) return;
  ancestors.push(node);
  for (const key of Object.keys(node)) {
    const value = node[key];
    if (Array.isArray(value)) value.forEach((child) => walk(child, visit, ancestors));
    else if (value && typeof value.type === 'string') walk(value, visit, ancestors);
  }
  ancestors.pop();
}

// The leaves of a + chain, or null when one is not a string literal.
function literalChain(node) {
  if (node.type === 'Literal' && typeof node.value === 'string') return node.value;
  if (node.type !== 'BinaryExpression' || node.operator !== '+') return null;
  const left = literalChain(node.left);
  const right = left === null ? null : literalChain(node.right);
  return right === null ? null : left + right;
}

function isFill(call) {
  return call && call.type === 'CallExpression' && calleeName(call.callee) === 'fill';
}

// The texts of one script: {text, where, assembled}.
function scriptTexts(file) {
  const out = [];
  const where = (node) => `${path.relative(WEB, file)}:${node.loc.start.line}`;
  const ast = acorn.parse(fs.readFileSync(file, 'utf8'), { ecmaVersion: 'latest', locations: true });
  walk(ast, (node, ancestors) => {
    const parent = ancestors[ancestors.length - 1];
    let text = null;
    // A long line written as literals joined with + is one text.
    const chain = node.type === 'BinaryExpression' ? literalChain(node) : null;
    if (chain !== null) text = chain;
    else if (node.type === 'Literal' && typeof node.value === 'string') text = node.value;
    else if (node.type === 'TemplateLiteral') text = node.quasis.map((q) => q.value.cooked).join(' ');
    // The line of a fill() is shown whatever it looks like once its placeholders are set aside.
    const template = text !== null && isFill(parent) && parent.arguments[0] === node && /[A-Za-z]/.test(text.replace(/\{\w+\}/g, ''));
    if (text === null || !(template || prose(text) || shownWord(text, node, ancestors)) || quiet(node, ancestors)) return chain !== null;
    const glued = chain === null && parent.type === 'BinaryExpression' && parent.operator === '+' ||
      node.type === 'TemplateLiteral' && node.expressions.length > 0;
    // A piece with a space at its edge is waiting to be glued to another, wherever that happens.
    const piece = chain === null && node.type === 'Literal' && /^\s|\s$/.test(text);
    out.push({ text: collapse(text), where: where(node), assembled: (glued || piece) && !isFill(parent) });
    return chain !== null;
  });
  return out;
}

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr']);
const HTML_ATTRIBUTES = ['placeholder', 'aria-label', 'title', 'alt'];

function decodeEntities(text) {
  return text.replace(/&(#x[0-9a-f]+|#\d+|amp|lt|gt|quot|apos|nbsp);/gi, (whole, e) => {
    const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' }[e.toLowerCase()];
    if (named) return named;
    return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
  });
}

// The texts of one HTML page: element text and shown attributes outside skipped elements.
function htmlTexts(file) {
  const out = [];
  const src = fs.readFileSync(file, 'utf8');
  const name = path.relative(WEB, file);
  const stack = [];   // open elements: {tag, skip}
  const skipped = () => stack.some((e) => e.skip);
  const lineAt = (index) => src.slice(0, index).split('\n').length;
  const token = /<!--[\s\S]*?-->|<!doctype[^>]*>|<\/([a-z0-9-]+)\s*>|<([a-z0-9-]+)((?:\s+[^\s=>]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*\/?>|([^<]+)/gi;
  let m;
  while ((m = token.exec(src))) {
    if (m[1]) {
      const tag = m[1].toLowerCase();
      while (stack.length && stack.pop().tag !== tag) { /* an element closed implicitly */ }
    } else if (m[2]) {
      const tag = m[2].toLowerCase();
      const attrs = {};
      for (const a of (m[3] || '').matchAll(/([^\s=>]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g)) {
        attrs[a[1].toLowerCase()] = decodeEntities(a[2] ?? a[3] ?? a[4] ?? '');
      }
      const skip = 'data-i18n-skip' in attrs || tag === 'script' || tag === 'style';
      if (!skipped() && !skip) {
        for (const a of HTML_ATTRIBUTES) {
          if (attrs[a] !== undefined && prose(attrs[a])) out.push({ text: collapse(attrs[a]), where: `${name}:${lineAt(m.index)}` });
        }
      }
      if (!VOID.has(tag) && !m[0].endsWith('/>')) stack.push({ tag, skip });
    } else if (m[4] && !skipped()) {
      const text = collapse(decodeEntities(m[4]));
      if (prose(text) || (stack.length && stack[stack.length - 1].tag === 'title' && text)) {
        out.push({ text, where: `${name}:${lineAt(m.index)}` });
      }
    }
  }
  return out;
}

// The native side's owner texts: whole sentences in the C++ sources of the program and of the modules'
// service programs, and the labels of the weather service's condition table ({code, "kind", "Label"}).
function nativeTexts() {
  const out = [];
  const files = [];
  const visit = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) visit(p);
      else if (/\.(cpp|hpp)$/.test(e.name)) files.push(p);
    }
  };
  visit(path.join(ROOT, 'src'));
  visit(path.join(ROOT, 'services'));
  for (const file of files.sort()) {
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    lines.forEach((line, i) => {
      const sentences = line.matchAll(/"([A-Z][A-Za-z]+(?:'s)? (?:[^"\\]|\\.)*[.?!])"/g);
      const labels = line.matchAll(/(?:\{\s*-?\d+,\s*|Cond\{)"[a-z]+",\s*"([A-Z][^"]*)"/g);
      for (const m of [...sentences, ...labels]) {
        out.push({ text: collapse(JSON.parse(`"${m[1]}"`)), where: `${path.relative(ROOT, file)}:${i + 1}` });
      }
    });
  }
  return out;
}

// The scripts the page runs: every script of web/ but the language layer and its packs, and the
// built-in modules' payload scripts (the place tables are data).
function pageScripts() {
  const files = fs.readdirSync(WEB).filter((f) => f.endsWith('.js') && f !== 'tolva-i18n.js').map((f) => path.join(WEB, f));
  const modules = path.join(WEB, 'modules');
  for (const id of fs.readdirSync(modules)) {
    const payload = path.join(modules, id, 'payload');
    if (!fs.existsSync(payload)) continue;
    for (const f of fs.readdirSync(payload)) {
      if (f.endsWith('.js') && !f.startsWith('gazetteer-')) files.push(path.join(payload, f));
    }
  }
  return files.sort();
}

// The language layer's own line: how a list shown in one line is joined (each pack gives its separator).
function layerTexts() {
  const vm = require('node:vm');
  const context = vm.createContext({});
  vm.runInContext(fs.readFileSync(path.join(WEB, 'tolva-i18n.js'), 'utf8'), context);
  return [{ text: context.TolvaI18n.LIST_LINE, where: 'tolva-i18n.js: the list separator', assembled: false }];
}

function pageTexts() {
  const pages = fs.readdirSync(WEB).filter((f) => f.endsWith('.html')).map((f) => path.join(WEB, f));
  return [
    ...pageScripts().flatMap(scriptTexts),
    ...pages.flatMap(htmlTexts),
    ...nativeTexts(),
    ...layerTexts(),
  ];
}

// The entries of a pack file: its lines (source -> shown) and its rules, read the way the page reads them.
function readPack(code) {
  let registered = null;
  const vm = require('node:vm');
  const context = vm.createContext({ TolvaI18n: { register: (c, pack) => { registered = pack; } } });
  vm.runInContext(fs.readFileSync(path.join(WEB, 'locales', `tolva-locale-${code}.js`), 'utf8'), context);
  return registered;
}

module.exports = { pageTexts, scriptTexts, htmlTexts, nativeTexts, readPack, prose, collapse, WEB };
