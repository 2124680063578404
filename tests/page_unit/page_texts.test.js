'use strict';
// Every text the page can show has a line in every language's pack, and no pack keeps a line that no
// source shows any more. The texts are read from the sources themselves (page_texts.js), so a new text,
// a changed wording or a removed one fails here until the packs follow. A failure prints the missing
// lines in the packs' own format.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pageTexts, scriptTexts, htmlTexts, readPack, collapse } = require('./page_texts');

const TRANSLATED = ['zh', 'hi', 'es', 'ar'];

// Texts the reading finds that are kept as written: words the mail itself carries (the reply and forward
// conventions go into the message, not onto the screen) and the preview's synthetic House conversation
// (House content is never translated).
const KEPT = new Set([
  'Re:', 'Fwd:', 'From:', 'Subject:', '---------- Forwarded message ----------',
  'Good morning. What is on today?', 'Two things: the boiler service at 10:00 and a note from school about Friday.',
  'Remind me about the boiler at 9:30.', 'Done. I will remind you at 9:30.', 'Send the school a reply about Friday pick-up.',
  'Boiler service at 10:00',
]);

const placeholders = (line) => [...line.matchAll(/\{([a-z][a-zA-Z0-9]*)\}/g)].map((m) => m[1]).sort();

function sources() {
  const all = pageTexts().filter((e) => !KEPT.has(e.text));
  const lines = new Map();
  for (const e of all.filter((x) => !x.assembled)) {
    if (!lines.has(e.text)) lines.set(e.text, []);
    lines.get(e.text).push(e.where);
  }
  return { lines, assembled: all.filter((e) => e.assembled) };
}

test('no shown text is glued together from pieces: each is one line, with placeholders where it varies', () => {
  const { assembled } = sources();
  assert.deepEqual(assembled.map((e) => `${e.where}: ${e.text}`), [],
    'write these as one line with TolvaI18n.fill and {placeholders}');
});

test('every shown text has a line in each translated pack', () => {
  const { lines } = sources();
  const en = readPack('en');
  const report = [];
  for (const code of TRANSLATED) {
    const pack = readPack(code);
    const have = new Set(Object.keys(pack.lines).map(collapse));
    const missing = [...lines.keys()].filter((text) => {
      if (have.has(text)) return false;
      // A line the English pack rewrites may be carried under its rewrite.
      const rewrite = en.lines[text];
      return !(rewrite !== undefined && have.has(collapse(rewrite)));
    });
    if (missing.length) {
      report.push(`${code}: ${missing.length} missing`);
      for (const text of missing) report.push(`    ${JSON.stringify(text)}: ${JSON.stringify(text)},   // ${lines.get(text)[0]}`);
    }
  }
  assert.equal(report.length, 0, '\n' + report.join('\n'));
});

test('no pack holds a line that no source shows', () => {
  const { lines } = sources();
  const en = readPack('en');
  const rewrites = new Set(Object.values(en.lines).map(collapse));
  const stale = [];
  for (const key of Object.keys(en.lines)) if (!lines.has(collapse(key))) stale.push(`en: ${key}`);
  for (const code of TRANSLATED) {
    for (const key of Object.keys(readPack(code).lines)) {
      const k = collapse(key);
      if (!lines.has(k) && !rewrites.has(k)) stale.push(`${code}: ${key}`);
    }
  }
  assert.deepEqual(stale, []);
});

test('a line with placeholders keeps exactly its placeholders in every pack', () => {
  const wrong = [];
  for (const code of ['en', ...TRANSLATED]) {
    for (const [source, shown] of Object.entries(readPack(code).lines)) {
      // A line with plural forms keeps them in each form and has the form every language has; a form
      // that names its number in words ("one", "two" in Arabic) may leave {count} out.
      const forms = typeof shown === 'object' ? Object.entries(shown) : [['other', shown]];
      if (typeof shown === 'object' && typeof shown.other !== 'string') wrong.push(`${code}: ${source} has no "other" form`);
      for (const [category, form] of forms) {
        const want = placeholders(source).filter((p) => category === 'other' || p !== 'count' || form.includes('{count}'));
        if (want.join() !== placeholders(form).join()) wrong.push(`${code}: ${source} -> ${form}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
});

test('the reading finds shown texts where scripts and pages put them, and nothing else', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'page-texts-'));
  const script = path.join(dir, 'sample.js');
  fs.writeFileSync(script, `
    var TEXT = { hold: 'Mail is on hold.', kind: 'PLAIN_CODE' };
    var TABLE = [['ASK', 'Ask me'], ['LATER', 'Decide later']];
    var CITIES = [['Mexico City', 19.4, -99.1]];
    function draw(Dom, n, ok) {
      Dom.setText('status-line', ok ? 'All set.' : 'Not saved yet.');
      Dom.el('button', { className: 'ghost primary', id: 'btn-retry', text: 'Try again', attrs: { 'aria-label': 'Try again now', 'data-x': 'Not shown here' } });
      if (n === 'Some value') invoke('tolva_core_request', {});
      root.TolvaBus.emit('tolva:language', {});
      el.textContent = n + ' decisions wait for you.';
      el.title = \`Page \${n}\`;
      el.textContent = root.TolvaI18n.fill('Step {n} of {total}', { n: n, total: 7 });
      el.textContent = 'A long line written ' +
        'in two pieces.';
      throw new Error('Developer words: ' + n);
    }`);
  const found = scriptTexts(script).map((e) => (e.assembled ? '+ ' : '') + e.text).sort();
  assert.deepEqual(found, ['+ Page', '+ decisions wait for you.', 'A long line written in two pieces.', 'All set.',
    'Ask me', 'Decide later', 'Mail is on hold.', 'Not saved yet.', 'Step {n} of {total}', 'Try again', 'Try again now'].sort());

  const page = path.join(dir, 'sample.html');
  fs.writeFileSync(page, `<!doctype html><html><head><title>BRASK.TOLVA</title><script>var x = 'Not text';</script></head>
    <body><h1>Welcome &amp; hello</h1><a href="#" aria-label="BRASK.TOLVA home">x</a><input placeholder="Find a conversation"><img src="a.svg" alt="">
    <p data-i18n-skip>Owner words <b>stay</b></p><p>After the skip</p><br><span class="x-y">house-id</span></body></html>`);
  assert.deepEqual(htmlTexts(page).map((e) => e.text), ['BRASK.TOLVA', 'Welcome & hello', 'BRASK.TOLVA home', 'Find a conversation', 'After the skip']);
  fs.rmSync(dir, { recursive: true });
});
