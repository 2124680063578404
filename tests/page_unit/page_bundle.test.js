'use strict';
// The build step that joins the page's runs of scripts (src/shell/tools/page_bundle.js): the joined page
// must run as the page of separate scripts does.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const { WEB } = require('./load');
const { bundle, dataPack } = require('../../src/shell/tools/page_bundle');

const SCRIPT = /<script src="([^"]+)"><\/script>/g;

function stage(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolva-page-bundle-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

// Runs the page's scripts in order in one context, as a browser does: a script that does not parse or
// throws at its top is reported and the next one runs.
function runPage(dir) {
  const reported = [];
  const context = vm.createContext({ ran: [], reportError: (e) => reported.push(e.message) });
  const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  for (const [, src] of html.matchAll(SCRIPT)) {
    try {
      new vm.Script(fs.readFileSync(path.join(dir, src), 'utf8'), { filename: src }).runInContext(context);
    } catch (e) {
      reported.push(e.message);
    }
  }
  return { ran: context.ran, reported, scripts: [...html.matchAll(SCRIPT)].map((m) => m[1]) };
}

const mark = (name) => `(function () { ran.push('${name}'); })();\n`;

test('a joined page runs every file in order, each as it would run alone', (t) => {
  const dir = stage(t, {
    'index.html': '<html><head>\n<script src="a.js"></script>\n<script src="b.js"></script>\n' +
      '<link rel="stylesheet" href="s.css">\n<script src="c.js"></script>\n</head><body>\n<p>x</p>\n' +
      ['throws', 'after-throw', 'broken', 'sloppy', 'strict', 'lexical', 'reads-lexical', 'reads-var', 'last']
        .map((n) => `<script src="${n}.js"></script>`).join('\n  ') + '\n</body></html>',
    'a.js': mark('a') + 'var shared = 1;\nfunction hoisted() { return shared + 1; }\n',
    'b.js': mark('b') + 'ran.push(\'b-sees-\' + hoisted());\n',
    'c.js': mark('c'),
    'throws.js': mark('throws') + 'throw new Error("top-level failure");\n',
    'after-throw.js': mark('after-throw'),
    'broken.js': mark('broken') + 'function (\n',
    'sloppy.js': mark('sloppy') + 'undeclared = 5; ran.push("sloppy-kept");\n',
    'strict.js': '\'use strict\';\n' + mark('strict') + 'ran.push((function () { return this; })() === undefined ? "strict-kept" : "strict-lost");\n',
    'lexical.js': mark('lexical') + 'const fromLexical = "seen";\n',
    'reads-lexical.js': 'ran.push(fromLexical); try { notDeclared = 1; ran.push("sloppy-after-strict"); } catch (e) {}\n',
    'reads-var.js': 'ran.push(typeof hoisted);\n',
    'last.js': mark('last'),
  });
  const written = bundle(dir);
  const page = runPage(dir);
  assert.deepEqual(page.ran, ['a', 'b', 'b-sees-2', 'c', 'throws', 'after-throw', 'sloppy', 'sloppy-kept', 'strict', 'strict-kept',
    'lexical', 'seen', 'sloppy-after-strict', 'function', 'last']);
  assert.equal(page.reported.length, 2, 'the throw and the syntax error are reported');
  assert.equal(page.reported[0], 'top-level failure');
  // Only the files that behave the same inside a joined script are joined; the others keep their tags.
  assert.deepEqual(page.scripts, ['bundles/page-1.js', 'c.js', 'bundles/page-2.js', 'broken.js', 'sloppy.js',
    'strict.js', 'lexical.js', 'bundles/page-3.js']);
  assert.equal(written.length, 3);
  const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  assert.ok(html.indexOf('bundles/page-1.js') < html.indexOf('s.css'), 'a run before a style sheet stays before it');
  assert.ok(html.indexOf('<p>x</p>') < html.indexOf('bundles/page-2.js'), 'body scripts stay after the body');
});

test('the served page names the scripts of web/index.html in their order and regions', (t) => {
  const source = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
  const files = { 'index.html': source };
  for (const [, src] of source.matchAll(SCRIPT)) files[src] = fs.readFileSync(path.join(WEB, src), 'utf8');
  const dir = stage(t, files);
  bundle(dir);
  const served = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  // Each served script, opened up into the files it holds, with where its tag stands.
  const pieces = [];
  for (const m of served.matchAll(SCRIPT)) {
    const text = fs.readFileSync(path.join(dir, m[1]), 'utf8');
    const names = m[1].startsWith('bundles/') ? [...text.matchAll(/^\/\/ (\S+)\ntry \{$/gm)].map((p) => p[1]) : [m[1]];
    for (const name of names) pieces.push({ name, at: m.index });
  }
  const order = [...source.matchAll(SCRIPT)].map((m) => m[1]);
  assert.deepEqual(pieces.map((p) => p.name), order);
  const inBody = (html, at) => at > html.indexOf('<body>');
  for (const m of source.matchAll(SCRIPT)) {
    const piece = pieces.find((p) => p.name === m[1]);
    assert.equal(inBody(served, piece.at), inBody(source, m.index), `${m[1]} keeps its place in head or body`);
  }
  const packs = pieces.find((p) => p.name === 'locales/tolva-locale-ar.js');
  assert.ok(packs.at < served.indexOf('rel="stylesheet"'), 'the language layer and its packs load before the style sheets');
  assert.equal(served.replace(SCRIPT, ''), served.replace(SCRIPT, '').replace(/<script\b/g, ''), 'no inline script');
});

// What a locale file registers when run with nothing but a recording TolvaI18n, as JSON text (the objects
// come from another context, whose prototypes differ from this one's), key order included; a pack handed
// over as JSON text counts as the pack it holds.
function registered(source) {
  const calls = [];
  vm.runInNewContext(source, { TolvaI18n: { register: (...args) => calls.push(args) } });
  return JSON.stringify(calls.map(([code, pack]) => [code, typeof pack === 'string' ? JSON.parse(pack) : pack]));
}

test('a locale pack of plain data is handed over as JSON text; any other pack stays as written', () => {
  const plain = "// A pack.\nTolvaI18n.register('zh', {\n  lines: { \"Send\": \"发送\", \"Step {n}\": \"第 {n} 步\" },\n  rules: []\n});\n";
  const cases = [
    { name: 'locales/tolva-locale-zh.js', source: plain, joined: true },
    { name: 'locales/tolva-locale-es.js', source: "TolvaI18n.register('es', { lines: {}, rules: [{ from: /^x$/, to: 'y' }] });", joined: false },
    { name: 'locales/tolva-locale-ar.js', source: "var extra = 1;\nTolvaI18n.register('ar', { lines: {} });", joined: false },
    { name: 'locales/tolva-locale-hi.js', source: "TolvaI18n.register('hi', { lines: {} }); TolvaI18n.register('hi', { lines: {} });", joined: false },
    { name: 'locales/tolva-locale-en.js', source: "TolvaI18n.register('en', JSON.parse('{\"__proto__\": {\"a\": \"b\"}}'));", joined: false },
    { name: 'tolva-other.js', source: plain, joined: false },
  ];
  for (const c of cases) {
    const out = dataPack(c.name, c.source);
    assert.equal(out !== null, c.joined, c.name);
    if (out) {
      assert.match(out, /^TolvaI18n\.register\("zh", "\{/);
      assert.equal(registered(out), registered(c.source));
    }
  }
  for (const file of fs.readdirSync(path.join(WEB, 'locales'))) {
    const source = fs.readFileSync(path.join(WEB, 'locales', file), 'utf8');
    const out = dataPack('locales/' + file, source);
    if (out) assert.equal(registered(out), registered(source), file);
  }
});
