'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, WEB } = require('./load');
const { readPack } = require('./page_texts');

const PACKS = ['en', 'zh', 'hi', 'es', 'ar'].map((c) => `locales/tolva-locale-${c}.js`);

test('lookup order: current pack, English rewrite and its entry, rules, else the source stays', () => {
  const g = loadPage(['tolva-i18n.js']);
  const I = g.TolvaI18n;
  I.register('en', { lines: { 'House degraded': 'Your House is having trouble', 'Only in English': 'Plainly in English' },
    rules: [{ from: '^(\\d+) open$', to: '$1 still open' }] });
  I.register('zh', { lines: { 'Your House is having trouble': '你的 House 有问题', 'Send': '发送' },
    rules: [{ from: '^(\\d+) open$', to: '$1 个待办' }] });
  const cases = [
    { name: 'direct entry', text: 'Send', lang: 'zh', want: '发送' },
    { name: 'white space collapsed', text: '  Send\n ', lang: 'zh', want: '发送' },
    { name: 'rewrite then its entry', text: 'House degraded', lang: 'zh', want: '你的 House 有问题' },
    { name: 'missing in zh, present in en: the English rewrite', text: 'Only in English', lang: 'zh', want: 'Plainly in English' },
    { name: 'pattern rule of the current pack', text: '3 open', lang: 'zh', want: '3 个待办' },
    { name: 'English rewrite in English', text: 'House degraded', lang: 'en', want: 'Your House is having trouble' },
    { name: 'English rule', text: '4 open', lang: 'en', want: '4 still open' },
    { name: 'no entry: stays', text: 'Unknown words', lang: 'zh', want: null },
    { name: 'no Latin letter: left alone', text: '12:30 — 7', lang: 'zh', want: null },
    { name: 'a language without a pack still gets the rewrite', text: 'House degraded', lang: 'hi', want: 'Your House is having trouble' },
  ];
  for (const c of cases) assert.equal(I.translate(c.text, c.lang), c.want, c.name);
});

test('a pack handed over as JSON text is read on its first lookup; text that holds no pack is no pack', () => {
  const zh = { lines: { 'Send': '发送', 'Step {n}': '第 {n} 步' }, rules: [{ from: '^(\\d+) open$', to: '$1 个待办' }] };
  const cases = [
    { name: 'a pack as text', text: JSON.stringify(zh), has: true, want: { 'Send': '发送', 'Step 3': '第 3 步', '4 open': '4 个待办' } },
    { name: 'text that is not JSON', text: '{"lines": ', has: false, want: { 'Send': null } },
    { name: 'JSON that is no object', text: '["Send"]', has: false, want: { 'Send': null } },
  ];
  for (const c of cases) {
    const I = loadPage(['tolva-i18n.js']).TolvaI18n;
    assert.equal(I.register('zh', c.text), true, c.name + ': registered');
    for (const [text, want] of Object.entries(c.want)) assert.equal(I.translate(text, 'zh'), want, c.name + ': ' + text);
    assert.equal(I.has('zh'), c.has, c.name + ': has');
  }
});

test('initial language: stored choice, else the browser language when supported, else en', () => {
  const I = loadPage(['tolva-i18n.js']).TolvaI18n;
  const cases = [
    ['ar', 'es-MX', 'ar'], [null, 'es-MX', 'es'], [null, 'zh_CN', 'zh'], [null, 'fr-FR', 'en'],
    ['xx', 'hi-IN', 'hi'], [null, '', 'en'],
  ];
  for (const [stored, browser, want] of cases) assert.equal(I.initialLanguage(stored, browser), want, `${stored}/${browser}`);
});

test('the five packs load, and every language covers every page line the others cover', () => {
  const I = loadPage(['tolva-i18n.js', ...PACKS]).TolvaI18n;
  for (const code of ['en', 'zh', 'hi', 'es', 'ar']) assert.ok(I.has(code), code);
  const keys = {};
  for (const code of ['zh', 'hi', 'es', 'ar']) {
    const src = fs.readFileSync(path.join(WEB, `locales/tolva-locale-${code}.js`), 'utf8');
    keys[code] = [...src.matchAll(/^ {4}("(?:[^"\\]|\\.)*"):/gm)].map((m) => JSON.parse(m[1])).sort();
  }
  assert.ok(keys.zh.length > 200, 'the packs cover the page texts');
  for (const code of ['hi', 'es', 'ar']) assert.deepEqual(keys[code], keys.zh, code);
  const pageLines = ['House offline', 'Waiting for approval', 'NOT NOW', 'Synthetic preview · no House connection',
    'STOP SWITCH NOT INSTALLED', 'Preview: no stop command was sent.', 'Invalid bounded RECORDS read.'];
  for (const line of pageLines) {
    for (const code of ['zh', 'hi', 'es', 'ar']) {
      const out = I.translate(line, code);
      assert.ok(out && out !== line, `${code}: ${line}`);
    }
  }
  assert.equal(I.translate('Workspace held · WORKSPACE_KEYS', 'es'), 'Espacio de trabajo en espera · WORKSPACE_KEYS');
});

test('a line the English pack rewrites is shown translated in every other language, never as the English rewrite', () => {
  const g = loadPage(['tolva-i18n.js', ...PACKS]);
  const en = fs.readFileSync(path.join(WEB, 'locales/tolva-locale-en.js'), 'utf8');
  const rewritten = [...en.matchAll(/^ {4}("(?:[^"\\]|\\.)*"): ("(?:[^"\\]|\\.)*")/gm)].map((m) => [JSON.parse(m[1]), JSON.parse(m[2])]);
  const sample = { seconds: 5, count: 3, age: '2 min', status: 500, path: 'a.js', reason: 'WORKSPACE_KEYS', when: '1/2/2026' };
  for (const [source, rewrite] of rewritten) {
    const text = g.TolvaI18n.fill(source, sample);
    for (const code of ['zh', 'hi', 'es', 'ar']) {
      const out = g.TolvaI18n.translate(text, code);
      assert.ok(out && out !== text && out !== g.TolvaI18n.fill(rewrite, sample), `${code}: ${source}`);
    }
  }
});

test('a line with placeholders: its pieces found again, numbers in the language, identifiers as written, names isolated right to left', () => {
  const I = loadPage(['tolva-i18n.js']).TolvaI18n;
  I.register('es', { lines: { 'Step {n} of {total} · {title}': 'Paso {n} de {total} · {title}', 'About you': 'Sobre ti',
    'Not saved: {reason}': 'No se guardó: {reason}', 'Note is too long.': 'La nota es demasiado larga.',
    'Earlier drafts to import: {count}': 'Borradores anteriores por importar: {count}', 'Week {week}': 'Semana {week}',
    'Week {week} of {year}': 'Semana {week} de {year}', 'Entry {entryId}': 'Entrada {entryId}' } });
  I.register('ar', { lines: { 'To: {address}': 'إلى: {address}', 'Page {n}': 'الصفحة {n}' } });
  I.register('hi', { lines: { 'service process {id}': 'सेवा प्रक्रिया {id}' } });

  const cases = [
    { name: 'a piece with a line of its own is translated', text: 'Step 2 of 7 · About you', lang: 'es', want: 'Paso 2 de 7 · Sobre ti' },
    { name: 'an owner text inside a line', text: 'Not saved: Note is too long.', lang: 'es', want: 'No se guardó: La nota es demasiado larga.' },
    { name: 'a code inside a line stays', text: 'Not saved: STORE_BUSY', lang: 'es', want: 'No se guardó: STORE_BUSY' },
    { name: 'a large number grouped as the language groups', text: 'Earlier drafts to import: 12000', lang: 'es', want: 'Borradores anteriores por importar: 12,000' },
    { name: 'a four-digit year is not grouped', text: 'Week 50 of 2026', lang: 'es', want: 'Semana 50 de 2026' },
    { name: 'the closer line wins over a shorter one', text: 'Week 3', lang: 'es', want: 'Semana 3' },
    { name: 'a Latin name isolated inside Arabic', text: 'To: ana@example.com', lang: 'ar', want: 'إلى: \u2068ana@example.com\u2069' },
    { name: 'no line: the text stays', text: 'Page x of y', lang: 'es', want: null },
    { name: 'an identifier keeps its digits as written', text: 'service process 11601', lang: 'hi', want: 'सेवा प्रक्रिया 11601' },
    { name: 'a name ending in Id is an identifier too', text: 'Entry 123456', lang: 'es', want: 'Entrada 123456' },
    { name: 'a count beside it is still grouped', text: 'Earlier drafts to import: 11601', lang: 'es', want: 'Borradores anteriores por importar: 11,601' },
  ];
  for (const c of cases) assert.equal(I.translate(c.text, c.lang), c.want, c.name);
  assert.equal(I.fill('Step {n} of {total}', { n: 1, total: 7 }), 'Step 1 of 7');
  assert.equal(I.fill('Left {alone}', {}), 'Left {alone}', 'a missing value leaves its placeholder');
});

test('a list in one line: each language\'s separator from its pack, and the list line takes no shown text apart', () => {
  const I = loadPage(['tolva-i18n.js', ...PACKS]).TolvaI18n;
  const cases = [['en', ', '], ['zh', '\u3001'], ['hi', ', '], ['es', ', '], ['ar', '\u060c ']];
  for (const [code, want] of cases) assert.equal(I.listSeparator(code), want, code);
  // A pack whose list line is missing or lacks its placeholders keeps the English separator.
  const bare = loadPage(['tolva-i18n.js']).TolvaI18n;
  bare.register('zh', { lines: { 'Send': '发送' } });
  bare.register('ar', { lines: { '{list}, {item}': '{item} {list}' } });
  assert.equal(bare.listSeparator('zh'), ', ');
  assert.equal(bare.listSeparator('ar'), ', ');
  // A text with a comma and no line of its own stays as written, in every language.
  for (const code of ['zh', 'ar']) assert.equal(I.translate('Weather, Clocks', code), null, code);
});

test('counts take the plural form their number has in each language, and only a number is a count', () => {
  const I = loadPage(['tolva-i18n.js', ...PACKS]).TolvaI18n;
  const line = (n) => I.fill('Last read: {files}, {facts}', {
    files: I.plural(n, '{count} file', '{count} files'), facts: I.plural(0, '{count} fact', '{count} facts') });
  const cases = [
    { n: 1, lang: 'en', want: 'Last read: 1 file, 0 facts' },
    { n: 2, lang: 'en', want: 'Last read: 2 files, 0 facts' },
    { n: 1, lang: 'es', want: 'Última lectura: 1 archivo, 0 datos' },
    { n: 3, lang: 'es', want: 'Última lectura: 3 archivos, 0 datos' },
    { n: 1, lang: 'hi', want: 'पिछली बार पढ़ा: 1 फ़ाइल, 0 जानकारी' },
    { n: 5, lang: 'hi', want: 'पिछली बार पढ़ा: 5 फ़ाइलें, 0 जानकारी' },
    { n: 1, lang: 'zh', want: '上次读取：1 个文件，0 条信息' },
    { n: 1, lang: 'ar', want: 'آخر قراءة: ملف واحد، لا معلومات' },
    { n: 2, lang: 'ar', want: 'آخر قراءة: ملفان، لا معلومات' },
    { n: 3, lang: 'ar', want: /^آخر قراءة: \S+ ملفات، لا معلومات$/ },
    { n: 11, lang: 'ar', want: /^آخر قراءة: \S+ ملفًا، لا معلومات$/ },
    { n: 100, lang: 'ar', want: /^آخر قراءة: \S+ ملف، لا معلومات$/ },
  ];
  for (const c of cases) {
    const shown = c.lang === 'en' ? line(c.n) : I.translate(line(c.n), c.lang);
    if (c.want instanceof RegExp) assert.match(shown, c.want, c.lang + ' ' + c.n);
    else assert.equal(shown, c.want, c.lang + ' ' + c.n);
  }
  // A count is a number: a text that only ends like a counted word is not one.
  assert.equal(I.translate('Choose a file', 'es'), null);
});

test('every line with a count carries each plural form its language has, and the Arabic forms agree with their number', () => {
  const I = loadPage(['tolva-i18n.js', ...PACKS]).TolvaI18n;
  const missing = [];
  for (const { code, tag } of I.LANGUAGES) {
    const want = [...new Intl.PluralRules(tag).resolvedOptions().pluralCategories].sort();
    for (const [source, shown] of Object.entries(readPack(code).lines)) {
      if (!source.includes('{count}')) continue;
      const has = shown && typeof shown === 'object' ? Object.keys(shown).sort() : [];
      if (has.join() !== want.join()) missing.push(`${code}: ${source} has [${has}], wants [${want}]`);
    }
  }
  assert.deepEqual(missing, []);

  const decisions = '{count} decisions wait for you.';
  const nameLimit = 'Keep the account name to {count} characters or fewer.';
  const cases = [
    { line: decisions, n: 2, want: /^قراران بانتظارك\.$/ },
    { line: decisions, n: 3, want: /^\S+ قرارات بانتظارك\.$/ },
    { line: decisions, n: 11, want: /^\S+ قرارًا بانتظارك\.$/ },
    { line: decisions, n: 100, want: /^\S+ قرار بانتظارك\.$/ },
    { line: decisions, n: 12345, want: /^\S+ قرارًا بانتظارك\.$/ },
    { line: nameLimit, n: 2, want: /^اجعل اسم الحساب حرفين أو أقل\.$/ },
    { line: nameLimit, n: 11, want: /^اجعل اسم الحساب \S+ حرفًا أو أقل\.$/ },
    { line: nameLimit, n: 12345, want: /^اجعل اسم الحساب \S+ حرفًا أو أقل\.$/ },
  ];
  for (const c of cases) assert.match(I.translate(I.fill(c.line, { count: c.n }), 'ar'), c.want, `${c.line} ${c.n}`);
  // The number itself still reads in the language's digits and grouping.
  assert.ok(I.translate(I.fill(decisions, { count: 12345 }), 'ar').startsWith(new Intl.NumberFormat('ar').format(12345) + ' '));
  // English says one of a thing in the singular where the line can count one.
  assert.equal(I.translate(I.fill(nameLimit, { count: 1 }), 'en'), 'Keep the account name to 1 character or fewer.');
});

test('the day words beside a clock say which day: neither is the other, nor a part of it', () => {
  const wrong = [];
  for (const code of ['zh', 'hi', 'es', 'ar']) {
    const { lines } = readPack(code);
    const [before, after] = [lines.Yesterday, lines.Tomorrow].map((w) => String(w).split(/\s+/));
    const within = (a, b) => a.every((word) => b.includes(word));
    if (within(before, after) || within(after, before)) wrong.push(`${code}: ${lines.Yesterday} / ${lines.Tomorrow}`);
  }
  assert.deepEqual(wrong, []);
});

test('the weather sheet\'s buttons read differently from each other in every language', () => {
  // Its Close and its switch that turns weather off once read the same in Chinese.
  const I = loadPage(['tolva-i18n.js', ...PACKS]).TolvaI18n;
  // The lines the card writes on the sheet's buttons: a text, or one of its TEXT table.
  const card = fs.readFileSync(path.join(WEB, 'modules/tolva.weather/payload/weather-card.js'), 'utf8');
  const buttons = ['save', 'close', 'off', 'forget'].map((name) => {
    const made = new RegExp(`element\\('button', 'tl-weather-${name}', (?:'([^']*)'|TEXT\\.(\\w+))\\)`).exec(card);
    assert.ok(made, 'the sheet\'s button ' + name);
    return made[1] !== undefined ? made[1] : new RegExp(`\\n    ${made[2]}: '([^']*)'`).exec(card)[1];
  });
  const same = [];
  for (const code of ['en', 'zh', 'hi', 'es', 'ar']) {
    const shown = buttons.map((b) => I.translate(b, code) || b);
    shown.forEach((a, i) => shown.slice(i + 1).forEach((b, j) => {
      if (a === b) same.push(`${code}: "${buttons[i]}" and "${buttons[i + 1 + j]}" both read "${a}"`);
    }));
  }
  assert.deepEqual(same, []);
  assert.equal(I.translate('Turn weather off', 'en'), 'Off', 'English keeps its word');
});

test('dates and times: the language locale, with a 24-hour clock where the language writes one', () => {
  const I = loadPage(['tolva-i18n.js']).TolvaI18n;
  const evening = new Date(2026, 11, 13, 19, 5);
  const cases = [
    { lang: 'en', locale: 'en-US', cycle: 'h12' }, { lang: 'zh', locale: 'zh-Hans', cycle: 'h23', time: '19:05' },
    { lang: 'hi', locale: 'hi', cycle: 'h12' }, { lang: 'es', locale: 'es-MX', cycle: 'h23', time: '19:05' },
    { lang: 'ar', locale: 'ar', cycle: 'h12' },
  ];
  for (const c of cases) {
    const f = I.dateTime({ hour: '2-digit', minute: '2-digit' }, c.lang);
    assert.equal(f.resolvedOptions().locale, c.locale, c.lang);
    assert.equal(f.resolvedOptions().hourCycle, c.cycle, c.lang);
    if (c.time) assert.equal(f.format(evening), c.time, c.lang);
  }
  assert.equal(I.dateTime({ month: 'long' }, 'es').format(evening), 'diciembre');
  // Without a named language the current one counts; under node the layer starts in English.
  assert.equal(I.dateTime({ hour: '2-digit', minute: '2-digit' }).format(evening), '07:05 PM');
  assert.equal(I.locale(), 'en-US');
});
