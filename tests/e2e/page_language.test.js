'use strict';
// The language layer on the real page: texts added after start-up are translated in zh and es, a
// textarea is never touched, the stored choice and the document's language follow, and ar turns the
// page right to left; the top bar's labels follow the language while the languages keep their own
// names. Screenshots of the pairing view in each language stay in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBridgeAndBrowser } = require('./support/harness');
const { openPage, shot } = require('./support/page');

const app = useBridgeAndBrowser(test);

async function nativePage() {
  const opened = await openPage(app.browser, app.bridge);
  await opened.page.waitForFunction(() => window.TolvaI18n && document.documentElement.dataset.view);
  return opened;
}

test('a text node added after start-up is translated; a textarea is never touched', async () => {
  const { page } = await nativePage();
  const cases = [
    { lang: 'zh', source: 'House offline', want: 'House 离线' },
    { lang: 'es', source: 'House offline', want: 'House sin conexión' },
    { lang: 'zh', source: 'Waiting for approval', want: '等待批准' },
    { lang: 'es', source: 'Load earlier days', want: 'Cargar días anteriores' },
    { lang: 'es', source: 'Workspace held · WORKSPACE_KEYS', want: 'Espacio de trabajo en espera · WORKSPACE_KEYS' },
  ];
  for (const c of cases) {
    const seen = await page.evaluate(async ({ lang, source }) => {
      window.TolvaI18n.setLanguage(lang);
      const p = document.createElement('p');
      p.className = 'probe';
      p.appendChild(document.createTextNode(source));
      const area = document.createElement('textarea');
      area.className = 'probe';
      area.appendChild(document.createTextNode(source));
      const input = document.createElement('input');
      input.className = 'probe';
      input.value = source;
      document.body.append(p, area, input);
      await new Promise((r) => setTimeout(r, 50));
      // A script writing new source text into a translated node re-keys it.
      const before = p.textContent;
      p.firstChild.data = 'Pairing stopped.';
      await new Promise((r) => setTimeout(r, 50));
      const rekeyed = p.textContent;
      const out = { before, rekeyed, area: area.value, areaText: area.textContent, input: input.value };
      document.querySelectorAll('.probe').forEach((n) => n.remove());
      return out;
    }, c);
    assert.equal(seen.before, c.want, `${c.lang}: ${c.source}`);
    assert.notEqual(seen.rekeyed, 'Pairing stopped.', 'the re-keyed text is translated too');
    assert.equal(seen.area, c.source, 'textarea value');
    assert.equal(seen.areaText, c.source, 'textarea text');
    assert.equal(seen.input, c.source, 'input value');
  }
  await page.close();
});

test('choosing a language stores it, sets the document language and dispatches tolva:language', async () => {
  const { page } = await nativePage();
  const cases = [
    { lang: 'ar', tag: 'ar', dir: 'rtl' }, { lang: 'hi', tag: 'hi', dir: 'ltr' },
    { lang: 'zh', tag: 'zh-Hans', dir: 'ltr' }, { lang: 'es', tag: 'es-MX', dir: 'ltr' }, { lang: 'en', tag: 'en-US', dir: 'ltr' },
  ];
  for (const c of cases) {
    await page.click('#tolva-language-picker .language-current');
    await page.click(`#tolva-language-picker button[data-lang="${c.lang}"]`);
    const seen = await page.evaluate(() => ({
      lang: document.documentElement.getAttribute('lang'),
      dir: document.documentElement.getAttribute('dir'),
      dataLang: document.documentElement.dataset.tolvaLang,
      dataDir: document.documentElement.dataset.tolvaDir,
      stored: localStorage.getItem('tolva.language.v1'),
      direction: getComputedStyle(document.body).direction,
    }));
    assert.deepEqual(seen, { lang: c.tag, dir: c.dir, dataLang: c.lang, dataDir: c.dir, stored: c.lang, direction: c.dir }, c.lang);
  }
  const heard = await page.evaluate(() => new Promise((resolve) => {
    window.addEventListener('tolva:language', (e) => resolve(e.detail.lang), { once: true });
    window.TolvaI18n.setLanguage('es');
  }));
  assert.equal(heard, 'es');
  // The stored choice wins at the next start.
  await page.reload();
  await page.waitForFunction(() => window.TolvaI18n && document.documentElement.dataset.tolvaLang === 'es');
  await page.close();
});

test('each language shows the page in its own words; ar right to left', async () => {
  const { page } = await nativePage();
  for (const lang of ['en', 'zh', 'hi', 'es', 'ar']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    await page.waitForTimeout(100);
    await shot(page, `page-language-${lang}.png`);
  }
  const title = await page.evaluate(() => document.querySelector('#context-today').textContent);
  assert.equal(title, 'اليوم');
  assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.equal(await page.textContent('#context-today'), 'Today', 'a changed text is put back');
  await page.close();
});

test('the brand link and the language picker are labelled in the page\'s language; zh copies a pairing code', async () => {
  const { page } = await nativePage();
  const labels = () => page.evaluate(() => ({
    brand: document.querySelector('#topbar .brand').getAttribute('aria-label'),
    picker: document.getElementById('tolva-language-picker').getAttribute('aria-label'),
  }));
  for (const lang of ['zh', 'hi', 'es', 'ar']) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    const want = await page.evaluate((l) => ({
      brand: window.TolvaI18n.translate('BRASK.TOLVA home', l), picker: window.TolvaI18n.translate('Language', l),
    }), lang);
    assert.ok(want.brand && want.picker, lang + ': both labels have a line');
    assert.deepEqual(await labels(), want, lang);
    // The languages keep their own names.
    assert.equal(await page.textContent('#tolva-language-picker button[data-lang="es"] .native-name'), 'Español', lang);
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('zh'));
  assert.equal(await page.textContent('#btn-copy-code'), '复制配对码');
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.deepEqual(await labels(), { brand: 'BRASK.TOLVA home', picker: 'Language' });
  await page.close();
});
