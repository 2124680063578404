'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPage, WEB } = require('./load');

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

test('every text the page scripts show through the English rewrites has an entry in the other packs', () => {
  const g = loadPage(['tolva-i18n.js', ...PACKS]);
  const en = fs.readFileSync(path.join(WEB, 'locales/tolva-locale-en.js'), 'utf8');
  const rewrites = [...en.matchAll(/^ {4}"(?:[^"\\]|\\.)*": ("(?:[^"\\]|\\.)*")/gm)].map((m) => JSON.parse(m[1]));
  for (const rewrite of rewrites) {
    for (const code of ['zh', 'hi', 'es', 'ar']) {
      const out = g.TolvaI18n.translate(rewrite, code);
      assert.ok(out && out !== rewrite, `${code}: ${rewrite}`);
    }
  }
});
