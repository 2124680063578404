'use strict';
// Where the window's own engine and the browser part ways, checked in both with real key events: Debian's
// chromium through Playwright, and WebKitGTK, the engine of the app's window, through WebKitWebDriver
// (support/webkit.js). One desktop paired to the fake House, its weather and clocks modules started; each
// engine opens the page in English and in Arabic:
// - Shift+Tab goes round a dialog (the weather settings sheet) and the controls left in reach above it, and
//   the dialog helper takes each press, as it takes Tab, though WebKitGTK reports Shift+Tab as the key
//   "Unidentified" with the code "Tab" (there, `inert` alone kept the focus in the dialog);
// - Save in the sheet that "Turn on weather" opened gives the focus to the card's settings button, which
//   opens the sheet again, though the card is drawn anew without the button that opened it;
// - at 960x640 the weather sheet and the world clocks' picker, its "Done" included, open in view, and stay
//   in view when what stands above them grows (as the weather card does once its forecast arrives);
// - the weather sheet fits its panel at 960x640 and 1280x820 in every language: nothing of it (its place
//   lists, its search and what the search takes, its buttons) runs past the sheet or the sheet past its
//   panel, no hint is cut in its field, and the panels never scroll sideways;
// - the page fits the window's width at 800x600, 960x640 and 1280x820 in every language, the weather line
//   shown in the top bar: the document is no wider than the window and nothing of the top bar lies past
//   either edge (a wider document lets a scroll into view shift the whole page sideways);
// - the focused composer, and what the owner typed in it, stay in view (within the scrolling panels, clear
//   of the footer) while House messages arrive, at 960x640 and 1280x820, and once the House goes offline.
// Each engine's walk notes every fault and goes on, so one fault hides no other.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useModuleWorld } = require('./support/module_world');
const { engines, soft, check, until, expectFocus, keyTo, toRealm, inView, wholeInView, growHome } = require('./support/engines');
const { eventually } = require('./support/poll');
const { LANGUAGES } = require('./support/languages');

const LANGS = ['en', 'ar'];
const SIZES = [[960, 640], [1280, 820]];
const WIDTHS = [[800, 600], [960, 640], [1280, 820]];
const ABOVE = ['#tolva-language-picker', '#tolva-kill', '#tolva-kill-status'];
const CARD = '[data-tl-weather-slot="home"]';

const world = useModuleWorld(test, {
  hostname: 'window-engine-desktop', ready: true, webkit: true, messages: 2,
});

// Runs in the page: where the focus is, whether it lies in `dialog` or in one of the controls `above`, and
// a number of its own for each element, so that a round can tell it met one again. A focus that left the
// page (to the browser's own bar) counts as nowhere.
function focusNow({ dialog, above }) {
  const e = document.activeElement;
  if (!document.hasFocus() || !e || e === document.body) return { name: 'nowhere', key: 0, inside: false, above: false };
  window.__seen = window.__seen || { map: new WeakMap(), count: 0 };
  if (!window.__seen.map.has(e)) window.__seen.map.set(e, ++window.__seen.count);
  const d = document.querySelector(dialog);
  return {
    name: e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : ''),
    key: window.__seen.map.get(e),
    inside: !!d && d.contains(e),
    above: above.some((s) => e.closest(s)),
  };
}

// Shown whole where it fits, else from its top.
function opensInView(at) {
  if (at.bottom - at.top <= at.to - at.from) return wholeInView(at);
  return Math.abs(at.top - at.from) <= 1;
}

// Shift+Tab goes round the sheet that "Turn on weather" opened; then a place found and saved.
async function weatherSheet(d, where, problems) {
  await until(d, (c) => !!document.querySelector(c + ' .tl-weather-turn-on') && !!document.querySelector('#panel-home .tl-clocks-add'),
    CARD, where + ': the weather card and the clocks');
  await d.evaluate((c) => document.querySelector(c + ' .tl-weather-turn-on').focus(), CARD);
  await d.press('Enter');
  await until(d, () => !!document.querySelector('.tl-weather-sheet .tl-weather-pick:not([hidden])'), undefined, where + ': the sheet');
  await expectFocus(d, '.tl-weather-sheet input[name="place_find"]', where + ', once open');

  // How the engine reports each Shift+Tab, and whether the dialog helper took it (a key it takes goes no
  // further than the page: its default is prevented by the time it bubbles up to the window).
  await d.evaluate(() => {
    window.__keys = [];
    window.addEventListener('keydown', (e) => {
      if (e.shiftKey && e.key !== 'Shift') window.__keys.push({ key: `${e.key}/${e.code}`, taken: e.defaultPrevented });
    });
  });
  const met = [];
  const spot = { dialog: CARD + ' .tl-weather-sheet', above: ABOVE };
  for (let i = 0; ; i++) {
    assert.ok(i < 80, `${where}: Shift+Tab never went round: ${met.map((m) => m.name).join(', ')}`);
    await d.press('Shift+Tab');
    const at = await d.evaluate(focusNow, spot);
    const keys = await d.evaluate(() => window.__keys.map((k) => k.key + (k.taken ? '' : ' (not taken)')).join(', '));
    assert.ok(at.inside || at.above,
      `${where}: Shift+Tab reached ${at.name}, outside the dialog (after ${met.map((m) => m.name).join(', ')}; keys ${keys})`);
    if (met.length && at.key === met[0].key) break;
    met.push(at);
  }
  assert.ok(met.some((m) => m.above) && met.some((m) => m.name.includes('tl-weather-close')),
    `${where}: Shift+Tab passes both ends: ${met.map((m) => m.name).join(', ')}`);
  const keys = await d.evaluate(() => window.__keys);
  soft(problems, () => assert.deepEqual(keys.filter((k) => !k.taken), [],
    `${where}: the dialog helper takes every Shift+Tab (${keys.length} pressed)`));

  await keyTo(d, 'Tab', '.tl-weather-sheet input[name="place_find"]', where);
  await d.type('Berlin');
  await until(d, () => !!document.querySelector('.tl-weather-result'), undefined, where + ': Berlin is found');
  await keyTo(d, 'Tab', '.tl-weather-result', where);
  await d.press('Enter');
  await until(d, () => !!document.querySelector('.tl-weather-result.tl-weather-chosen'), undefined, where + ': Berlin chosen');
  await keyTo(d, 'Tab', '.tl-weather-save', where);
  await d.press('Enter');
  await until(d, (c) => !document.querySelector(c + ' .tl-weather-sheet'), CARD, where + ': the sheet closes');
  await check(problems, () => expectFocus(d, CARD + ' .tl-weather-settings', where + ', after Save'));
  // The forecast the save asked for comes a moment later and makes the card some 300 px taller. The dialogs
  // open on the card at rest: a growth between two looks at the page, before the page's next frame put the
  // open dialog back, would count a view the owner never sees (what stands above a dialog growing is a case
  // of its own).
  await until(d, (c) => !!document.querySelector(c + ' .tl-weather-temp'), CARD, where + ': the forecast shows');
}

// At 960x640 each dialog of the Home page opens in view from its button at the foot of the panels.
async function dialogsInView(d, where, problems) {
  await d.setViewport(960, 640);
  for (const [opener, dialog, part] of [
    [CARD + ' .tl-weather-settings', CARD + ' .tl-weather-sheet', CARD + ' .tl-weather-sheet h2'],
    ['#panel-home .tl-clocks-add', '#panel-home .tl-clocks-picker', '#panel-home .tl-clocks-close'],
  ]) {
    // The button at the foot of the panels, where scrolling down to it leaves it.
    await eventually(() => d.evaluate((s) => {
      const e = document.querySelector(s);
      if (!e) return false;
      const panels = document.getElementById('panels');
      panels.scrollTop += e.getBoundingClientRect().bottom - (panels.getBoundingClientRect().top + panels.clientHeight);
      e.focus({ preventScroll: true });
      return document.activeElement === e;
    }, opener), `${where}: ${opener} takes the focus`);
    await d.press('Enter');
    await until(d, (s) => !!document.querySelector(s), dialog, `${where}: ${dialog} opens`);
    const at = await d.evaluate(inView, dialog);
    soft(problems, () => assert.ok(opensInView(at), `${where}: ${dialog} opens in view: ${JSON.stringify(at)}`));
    const seen = await d.evaluate(inView, part);
    soft(problems, () => assert.ok(seen.top >= seen.from - 1 && seen.bottom <= seen.to + 1,
      `${where}: ${part} in view: ${JSON.stringify(seen)}`));
    // What stands above the open dialog grows, as a card does when its answer arrives: the dialog comes
    // back into view.
    await d.evaluate(growHome, { name: 'test-grown', height: 400 });
    let after = null;
    await check(problems, () => eventually(async () => {
      after = await d.evaluate(inView, dialog);
      return opensInView(after);
    }, () => `${where}: ${dialog} stays in view once what stands above it grew: ${JSON.stringify(after)}`));
    await d.evaluate(() => document.querySelector('.test-grown').remove());
    await d.press('Escape');
    await until(d, (s) => !document.querySelector(s), dialog, `${where}: ${dialog} closes`);
  }
}

// Runs in the page: what of the sheet `selector` runs past its panel, or past the sheet, or is cut in its
// field; nothing where it fits.
function pastItsPanel(selector) {
  const sheet = document.querySelector(selector);
  const panels = document.getElementById('panels');
  const from = panels.getBoundingClientRect().left + panels.clientLeft;
  const to = from + panels.clientWidth;
  const r = sheet.getBoundingClientRect();
  const span = (e) => `${Math.round(e.getBoundingClientRect().left)} to ${Math.round(e.getBoundingClientRect().right)}`;
  const out = [];
  if (panels.scrollWidth > panels.clientWidth) out.push(`the panels scroll sideways (${panels.scrollWidth} for ${panels.clientWidth})`);
  if (r.left < from - 0.5 || r.right > to + 0.5) out.push(`the sheet spans ${span(sheet)}, its panel ${Math.round(from)} to ${Math.round(to)}`);
  if (sheet.scrollWidth > sheet.clientWidth) out.push(`the sheet's content is ${sheet.scrollWidth} px wide for ${sheet.clientWidth}`);
  for (const e of sheet.querySelectorAll('*')) {
    if (!e.checkVisibility()) continue;
    const c = e.getBoundingClientRect();
    if (c.left < r.left - 0.5 || c.right > r.right + 0.5) out.push(`${e.tagName.toLowerCase()}.${e.className} spans ${span(e)}`);
  }
  // A hint written in an empty field, longer than the field.
  const ruler = document.createElement('canvas').getContext('2d');
  for (const field of sheet.querySelectorAll('input[placeholder]')) {
    if (!field.checkVisibility() || field.value) continue;
    const style = getComputedStyle(field);
    ruler.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = field.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (ruler.measureText(field.placeholder).width > room) out.push(`the field's hint "${field.placeholder}" is cut`);
  }
  return out;
}

// Runs in the page: what lies past the window's edges, either side, for right-to-left pages too.
function pastTheWindow() {
  const out = [];
  const width = window.innerWidth;
  const page = document.documentElement;
  if (page.scrollWidth > width) out.push(`the page is ${page.scrollWidth} px wide`);
  for (const e of document.querySelectorAll('#topbar, #topbar *')) {
    if (!e.checkVisibility()) continue;
    const r = e.getBoundingClientRect();
    if (r.width && (r.left < -0.5 || r.right > width + 0.5)) {
      out.push(`${e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + e.className} spans ${Math.round(r.left)} to ${Math.round(r.right)}`);
    }
  }
  return out;
}

// The page fits the window's width at each size in every language.
async function pageFits(d, where, lang, problems) {
  for (const [width, height] of WIDTHS) {
    await d.setViewport(width, height);
    for (const shown of LANGUAGES) {
      await d.evaluate((l) => window.TolvaI18n.setLanguage(l), shown);
      let past = [];
      await check(problems, () => eventually(async () => {
        await d.frames();
        past = await d.evaluate(pastTheWindow);
        return past.length === 0;
      }, () => `${where} at ${width}x${height}, shown in ${shown}: past the window's ${width} px: ${past.join('; ')}`));
    }
  }
  await d.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
  await d.setViewport(1280, 820);
}

// The weather sheet, opened from the card's settings button with its place lists and its coordinates shown,
// fits its panel at each size in every language; closed, it gives the focus back.
async function sheetFits(d, where, lang, problems) {
  const sheet = CARD + ' .tl-weather-sheet';
  for (const [width, height] of SIZES) {
    const at = `${where} at ${width}x${height}`;
    await d.setViewport(width, height);
    await d.evaluate((c) => document.querySelector(c + ' .tl-weather-settings').focus(), CARD);
    await d.press('Enter');
    await until(d, (s) => !!document.querySelector(s + ' .tl-weather-pick:not([hidden])'), sheet, at + ': the sheet with its place lists');
    // Its coordinates shown too, as "I know my coordinates" shows them.
    await d.evaluate((s) => { document.querySelector(s + ' .tl-weather-coordinates').open = true; }, sheet);
    for (const shown of LANGUAGES) {
      await d.evaluate((l) => window.TolvaI18n.setLanguage(l), shown);
      await d.frames();
      const past = await d.evaluate(pastItsPanel, sheet);
      soft(problems, () => assert.deepEqual(past, [], `${at}, shown in ${shown}: the weather sheet runs past its panel: ${past.join('; ')}`));
    }
    await d.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    await d.press('Escape');
    await until(d, (s) => !document.querySelector(s), sheet, at + ': the sheet closes');
    await check(problems, () => expectFocus(d, CARD + ' .tl-weather-settings', at + ', the sheet closed'));
  }
}

// The composer in view with the focus and its text, once `happens` has changed what stands above it.
async function composerStays(d, where, typed, happens) {
  await happens();
  let at = null;
  await eventually(async () => {
    at = await d.evaluate(inView, '#composer');
    return wholeInView(at);
  }, () => `${where}: the composer left the view: ${JSON.stringify(at)}`);
  await expectFocus(d, '#input', where);
  assert.equal(await d.evaluate(() => document.getElementById('input').value), typed, where);
}

// The composer keeps its place while the thread grows, at each size.
async function composerInView(d, where, problems) {
  await d.evaluate(() => document.getElementById('context-tolva').click());
  await until(d, () => !document.getElementById('panel-tolva').hidden, undefined, where + ': the conversation');
  await d.evaluate(() => document.getElementById('input').focus());
  let typed = '';
  for (const [width, height] of SIZES) {
    const at = `${where} at ${width}x${height}`;
    await d.setViewport(width, height);
    await d.evaluate(() => document.getElementById('input').focus());
    await d.type('Hello');
    typed += 'Hello';
    await check(problems, () => composerStays(d, at + ', messages arriving', typed, async () => {
      const last = await world.houseSays(8);
      await until(d, (n) => !!document.querySelector(`#thread li[data-seq="${n}"]`), last, at + ': the messages show');
    }));
  }
  return typed;
}

// Each engine's page in the last language stays open for the House going offline.
const kept = [];

// Each engine's page, as the page opens: the app and both browsers start in test.before.
const ENGINES = engines(world);

for (const [engine, open] of Object.entries(ENGINES)) {
  test(`the dialogs and the composer keep their place in ${engine}, in each language`, async () => {
    const problems = [];
    for (const lang of LANGS) {
      const where = `${engine} in ${lang}`;
      // Each page starts with weather off, as a forgotten place leaves it, and the module running.
      for (const [command, args] of [['tolva_weather', { request: { action: 'forget' } }],
        ['tolva_module_transition', { moduleId: 'tolva.weather', state: 'READY' }]]) {
        const answer = await world.bridge.call(command, args);
        assert.equal(answer.outcome, 'resolve', command + ': ' + JSON.stringify(answer.value));
      }
      const d = await open(lang);
      await d.setViewport(1280, 820);
      await toRealm(d, lang, 'home');
      await weatherSheet(d, where, problems);
      await pageFits(d, where, lang, problems);
      await dialogsInView(d, where, problems);
      await check(problems, () => sheetFits(d, where, lang, problems));
      const typed = await composerInView(d, where, problems);
      assert.deepEqual(d.errors.filter((e) => !e.includes('status of 4')), [], where);
      if (lang === LANGS[LANGS.length - 1]) kept.push({ d, where, typed });
      else await d.close();
    }
    assert.deepEqual(problems, []);
  });
}

test('the composer stays in view once the House goes offline, in both engines', async () => {
  assert.equal(kept.length, Object.keys(ENGINES).length, 'each engine\'s page is open');
  for (const { d } of kept) await d.setViewport(960, 640);
  // The House goes away: the offline box shows above the composer.
  await world.house.stop();
  world.house = null;
  for (const { d, where, typed } of kept) {
    await composerStays(d, where + ' at 960x640, the House offline', typed, async () => {
      await until(d, () => !document.getElementById('offline').hidden, undefined, where + ': offline');
    });
    await d.close();
  }
});
