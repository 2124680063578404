'use strict';
// Every dialog of the page holds the keyboard, driven with the keyboard only, in English and Arabic: core
// setup (a fresh app), "Make Tolva yours" as the hand-off opens it and as Preferences opens it (an app with
// a complete core), and the weather settings sheet and the world clocks' picker (a desktop paired to the
// fake House, its modules started). For each: the focus is in the dialog once it opens; Tab and Shift+Tab
// go round it and reach nothing behind it but the controls left in reach above it (the language picker,
// the stop switch, and Preferences beside core setup); no form behind it takes a focus or an Enter; the
// focus lands on the next step's first control after a step, on the line that says what went wrong after
// a refusal, and on the control that opened the dialog (or the page's main heading) once it closes, by
// its own button or by Escape. A search that finds nothing (a name in another script) says that places
// are found by their English names, and the Escape that ends an input method's composition in a search
// leaves the dialog open. The language list, in reach above core setup, is a disclosure: Tab or Shift+Tab
// out of it closes it.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startBridge, launchBrowser, stopCleanly } = require('./support/harness');
const { openPage, startFakeHouse, pairDesktop, holdOnboarding, dataHomeWithCompleteCore } = require('./support/page');
const { makeModuleInstall, startForecast, completeCoreSetup } = require('./support/module_install');
const { tabTo, backTo, type, compose, expectFocus, press, inLanguage } = require('./support/keyboard');
const { shown } = require('./support/languages');

const LANGS = ['en', 'ar'];
const ABOVE = ['#tolva-language-picker', '#tolva-kill'];

// Onboarding's walk, the same whoever opened it: two screens on, a refused name, then Escape with a name
// it takes, which closes it; `closedOn` is where the focus goes then.
const onboardingWalk = (closedOn) => [
  ['a step', [tabTo('#onboarding-next'), 'Enter'], '.onboarding[data-screen="tolva/meet"]', '#onboarding-tolva-name'],
  ['a step', [tabTo('#onboarding-next'), 'Enter'], '.onboarding[data-screen="you/main"]', '#onboarding-user-name'],
  ['a refusal', ['Control+A', type('sk-live-1234'), tabTo('#onboarding-next'), 'Enter'],
    '#onboarding-status .code-detail', '#onboarding-status'],
  ['closing', [backTo('#onboarding-user-name'), 'Control+A', type('Ada'), 'Escape'], '#tolva-onboarding-root[hidden]', closedOn],
];

// The empty lines of the two searches.
const NO_PLACE = ['No match yet. Try a city, a ZIP or postal code, or a country.', 'Places are found by their English names.'];
const NO_ZONE = 'No time zone matches. Places are found by their English names.';

// The surfaces: the world each runs in, how it opens (null: by itself), the dialog, what stays in reach
// beside it, what shows once it is drawn, where the focus is once it is open, a control Tab must pass, and
// the walk: [after what, keys, what the page then shows, where the focus then is, and optionally an
// element and the lines it then says].
const SURFACES = [
  {
    name: 'core setup', world: 'fresh', open: null,
    dialog: '#tolva-core-root .core-setup', above: ABOVE.concat('#tolva-onboarding-open'),
    ready: '.core-setup[data-phase="WELCOME"] #core-check-machine',
    opened: '#core-setup-title', reach: '#core-check-machine',
    walk: [
      ['a step', [tabTo('#core-check-machine'), 'Enter'], '.core-setup[data-phase="DEVICE_CHECKED"]', '#core-refresh-machine'],
      ['a step', [tabTo('#core-configure'), 'Enter'], '#core-prepare', '#core-prepare'],
      ['a step', ['Enter'], '#core-ack', '#core-ack'],
      ['a refusal', [tabTo('#core-accept'), 'Enter'], '#core-problem:not([hidden])', '#core-problem'],
      ['a step', [backTo('#core-ack'), 'Space', tabTo('#core-accept'), 'Enter'], '#core-complete', '#core-complete'],
      ['closing', ['Enter'], '#tolva-core-root[data-open="false"]', '#view-pair h1'],
    ],
  },
  {
    name: 'onboarding', world: 'complete core', open: null,
    dialog: '#tolva-onboarding-root .onboarding', above: ABOVE,
    ready: '.onboarding[data-screen="machine/identity"] #onboarding-next',
    opened: '#onboarding-title', reach: '#onboarding-next',
    // Closed, it has opened local mail (the app has no House): the focus is on that view's heading.
    walk: onboardingWalk('#local-mail-title'),
  },
  {
    name: 'Preferences', world: 'complete core',
    // The hand-off opens onboarding on every start: Escape closes it first.
    open: async (page) => {
      await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding[data-screen]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#tolva-onboarding-root[hidden]', { state: 'attached' });
      await page.focus('#tolva-onboarding-open');
      await page.keyboard.press('Enter');
    },
    dialog: '#tolva-onboarding-root .onboarding', above: ABOVE,
    ready: '.onboarding[data-screen="machine/identity"] #onboarding-next',
    opened: '#onboarding-title', reach: '#onboarding-next',
    walk: onboardingWalk('#tolva-onboarding-open'),
  },
  {
    name: 'weather settings', world: 'paired',
    open: async (page) => {
      await page.waitForSelector('[data-tl-weather-slot="home"] .tl-weather-turn-on');
      await page.focus('[data-tl-weather-slot="home"] .tl-weather-settings');
      await page.keyboard.press('Enter');
    },
    // The country and region lists show once the place search has loaded.
    ready: '.tl-weather-sheet .tl-weather-pick:not([hidden])',
    dialog: '[data-tl-weather-slot="home"] .tl-weather-sheet', above: ABOVE,
    opened: '.tl-weather-sheet input[name="place_find"]', reach: '.tl-weather-sheet .tl-weather-save',
    walk: [
      ['a search that finds nothing', [type('القاهرة')], '.tl-weather-results + .tl-weather-sub:not(:empty)',
        '.tl-weather-sheet input[name="place_find"]', ['.tl-weather-results + .tl-weather-sub', ...NO_PLACE]],
      ['an input method\'s Escape', [compose('べるりん'), 'Escape', compose('')],
        '[data-tl-weather-slot="home"] .tl-weather-sheet', '.tl-weather-sheet input[name="place_find"]'],
      ['a refusal', [tabTo('.tl-weather-save'), 'Enter'], '.tl-weather-message:not(:empty)', '.tl-weather-message'],
      ['closing', ['Escape'], '[data-tl-weather-slot="home"] .tl-weather-card:not(:has(.tl-weather-sheet))',
        '[data-tl-weather-slot="home"] .tl-weather-settings'],
    ],
  },
  {
    name: 'world clocks', world: 'paired',
    open: async (page) => {
      await page.focus('#panel-home .tl-clocks-add');
      await page.keyboard.press('Enter');
    },
    ready: '.tl-clocks-picker .tl-clocks-search',
    dialog: '#panel-home .tl-clocks-picker', above: ABOVE,
    opened: '#panel-home .tl-clocks-search', reach: '.tl-clocks-picker .tl-clocks-close',
    walk: [
      ['a search that finds nothing', [type('東京')], '.tl-clocks-message:not(:empty)', '#panel-home .tl-clocks-search',
        ['#panel-home .tl-clocks-message', NO_ZONE]],
      ['an input method\'s Escape', [compose('とうきょう'), 'Escape', compose('')], '#panel-home .tl-clocks-picker',
        '#panel-home .tl-clocks-search'],
      ['Done', [tabTo('.tl-clocks-close'), 'Enter'], '#panel-home .tl-clocks:not(:has(.tl-clocks-picker))',
        '#panel-home .tl-clocks-add'],
      ['opening again', ['Enter'], '.tl-clocks-picker', '#panel-home .tl-clocks-search'],
      ['closing', ['Escape'], '#panel-home .tl-clocks:not(:has(.tl-clocks-picker))', '#panel-home .tl-clocks-add'],
    ],
  },
];

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { if (browser) await browser.close(); });

// Runs in the page: the element in focus, as the test names it, whether it lies in the dialog or in one of
// the controls left in reach, and whether it is the control `reach`. Each element gets a number of its own,
// so that a round can tell it met one again.
function focusNow({ dialog, above, reach }) {
  const e = document.activeElement;
  if (!e || e === document.body) return { name: 'body', key: 0, inside: false, above: false, reach: false };
  window.__seen = window.__seen || { map: new WeakMap(), count: 0 };
  if (!window.__seen.map.has(e)) window.__seen.map.set(e, ++window.__seen.count);
  const d = document.querySelector(dialog);
  return {
    name: e.id ? '#' + e.id : e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : ''),
    key: window.__seen.map.get(e),
    inside: !!d && d.contains(e),
    above: above.some((s) => e.closest(s)),
    reach: e.matches(reach),
  };
}

// Presses `key` until the focus has gone round (back on the first control it met), and answers the
// controls met; each must lie in the dialog or in the controls left in reach.
async function goRound(page, surface, key, where) {
  const met = [];
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press(key);
    const at = await page.evaluate(focusNow, { dialog: surface.dialog, above: surface.above, reach: surface.reach });
    assert.ok(at.inside || at.above, `${where}: ${key} reached ${at.name}, behind the dialog (after ${met.map((m) => m.name).join(', ')})`);
    if (met.length && at.key === met[0].key) return met;
    met.push(at);
  }
  assert.fail(`${where}: ${key} never went round: ${met.map((m) => m.name).join(', ')}`);
}

// Runs in the page: every field and button of a form behind the dialog refuses the focus; the submits of
// any form are noted from now on.
function formsBehind(dialog) {
  window.__submits = [];
  document.addEventListener('submit', (e) => window.__submits.push(e.target.id || e.target.className), true);
  const d = document.querySelector(dialog);
  const was = document.activeElement;
  const took = [];
  for (const f of document.querySelectorAll('form input, form textarea, form select, form button')) {
    if (d.contains(f)) continue;
    f.focus();
    if (document.activeElement === f) took.push(f.id || f.name || f.tagName);
  }
  return { took, back: document.activeElement === was };
}

async function holdsTheKeyboard(page, surface, lang, calls) {
  const where = `${surface.name} in ${lang}`;
  await page.waitForFunction((l) => document.documentElement.getAttribute('data-tolva-lang') === l, lang);
  if (surface.open) await surface.open(page);
  await page.waitForSelector(surface.dialog);
  await page.waitForSelector(surface.ready);
  assert.equal(await page.$eval(surface.dialog, (d) => d.getAttribute('aria-modal')), 'true', where);
  await expectFocus(page, surface.opened, where + ', once open');

  // No form behind takes the focus, and Enter from where the focus is submits none.
  const before = calls.length;
  const forms = await page.evaluate(formsBehind, surface.dialog);
  assert.deepEqual(forms, { took: [], back: true }, where + ': a form behind the dialog took the focus');
  await page.keyboard.press('Enter');
  assert.deepEqual(await page.evaluate(() => window.__submits), [], where + ': Enter submitted a form');
  assert.deepEqual(calls.slice(before).map((c) => c.name).filter((n) => n === 'ask_house'), [], where);

  // Round the dialog both ways: the same controls, its own among them.
  const forward = await goRound(page, surface, 'Tab', where + ', Tab');
  assert.ok(forward.some((m) => m.reach), `${where}: Tab never reached ${surface.reach}: ${forward.map((m) => m.name).join(', ')}`);
  const backward = await goRound(page, surface, 'Shift+Tab', where + ', Shift+Tab');
  const names = (list) => list.map((m) => m.name).join(', ');
  assert.deepEqual(new Set(backward.map((m) => m.key)), new Set(forward.map((m) => m.key)),
    `${where}: both ways meet the same controls: ${names(forward)} and back ${names(backward)}`);

  for (const [after, keys, shows, focus, says] of surface.walk) {
    await press(page, keys, `${where}, before ${after}`);
    await page.waitForSelector(shows, { state: 'attached' });
    await expectFocus(page, focus, `${where}, after ${after}`);
    if (says) {
      const [selector, ...lines] = says;
      const want = (await Promise.all(lines.map((line) => shown(page, line)))).join(' ');
      assert.equal(await page.textContent(selector), want, `${where}, after ${after}`);
    }
  }
}

// Each world runs the surfaces of its kind in both languages; `page(lang)` opens a page where the surface
// can open.
async function runWorld(kind, page) {
  for (const surface of SURFACES.filter((s) => s.world === kind)) {
    for (const lang of LANGS) {
      const { page: p, calls, errors } = await page(lang);
      await holdsTheKeyboard(p, surface, lang, calls);
      assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), [], `${surface.name} in ${lang}`);
      await p.close();
    }
  }
}

test('core setup holds the keyboard in a fresh app, in each language', async () => {
  // Each language walks a setup of its own.
  for (const lang of LANGS) {
    const bridge = await startBridge();
    try {
      const surface = SURFACES.find((s) => s.world === 'fresh');
      const { page, calls, errors } = await openPage(browser, bridge, {
        before: async (p) => { await holdOnboarding(p); await inLanguage(p, lang); },
      });
      await holdsTheKeyboard(page, surface, lang, calls);
      assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), [], `${surface.name} in ${lang}`);
      await page.close();
    } finally {
      await stopCleanly(bridge);
    }
  }
});

test('the language list above a dialog closes once Tab or Shift+Tab leaves it, in each language', async () => {
  const bridge = await startBridge();
  try {
    for (const lang of LANGS) {
      const { page, errors } = await openPage(browser, bridge, {
        before: async (p) => { await holdOnboarding(p); await inLanguage(p, lang); },
      });
      const current = '#tolva-language-picker .language-current';
      const list = '#tolva-language-picker .language-list';
      await page.waitForSelector('#tolva-core-root .core-setup[data-phase="WELCOME"] #core-check-machine');
      await expectFocus(page, '#core-setup-title', lang + ', core setup open');
      // A button that shows and hides the list of languages, which are plain buttons on Tab's way.
      assert.deepEqual(await page.$eval(current, (b) => [b.getAttribute('aria-haspopup'), b.getAttribute('aria-controls'),
        document.getElementById(b.getAttribute('aria-controls')) === document.querySelector('#tolva-language-picker .language-list')]),
      [null, 'tolva-language-list', true], lang);
      const choices = await page.$$eval('#tolva-language-picker .language-choice', (all) => all.map((b) => b.dataset.lang));
      for (const [out, keys] of [
        ['Tab', [tabTo(`.language-choice[data-lang="${choices[choices.length - 1]}"]`), 'Tab']],
        ['Shift+Tab', ['Shift+Tab']],
      ]) {
        await press(page, [backTo(current), 'Enter'], `${lang}, opening the list before ${out}`);
        await page.waitForSelector(list, { state: 'visible' });
        assert.equal(await page.getAttribute(current, 'aria-expanded'), 'true', lang);
        await press(page, keys, `${lang}, ${out} out of the list`);
        await page.waitForSelector(list, { state: 'hidden' });
        assert.equal(await page.getAttribute(current, 'aria-expanded'), 'false', `${lang}, after ${out}`);
        // The focus went on, to the dialog or a control in reach beside the picker (Preferences among them).
        assert.equal(await page.evaluate(({ dialog, above }) => {
          const e = document.activeElement;
          return !e.closest('#tolva-language-picker') && (!!e.closest(dialog) || above.some((s) => e.closest(s)));
        }, { dialog: '#tolva-core-root', above: ABOVE.concat('#tolva-onboarding-open') }), true, `${lang}, where ${out} went`);
      }
      assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), [], lang);
      await page.close();
    }
  } finally {
    await stopCleanly(bridge);
  }
});

test('onboarding and Preferences hold the keyboard, in each language', async () => {
  const dataHome = dataHomeWithCompleteCore();
  const bridge = await startBridge({ env: { XDG_DATA_HOME: dataHome } });
  try {
    await runWorld('complete core', (lang) => openPage(browser, bridge, { before: (p) => inLanguage(p, lang) }));
  } finally {
    await stopCleanly(bridge);
    fs.rmSync(dataHome, { recursive: true, force: true });
  }
});

test('the weather settings sheet and the world clocks\' picker hold the keyboard, in each language', async () => {
  const house = await startFakeHouse();
  const forecast = await startForecast();
  const install = makeModuleInstall({ forecastPort: forecast.port });
  let bridge = null;
  try {
    await house.reply('GET', '/house/status', 200,
      { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true });
    await house.reply('GET', '/tolva/thread', 200, { head: 0, events: [] });
    bridge = await startBridge({ app: install.app, env: { ...install.env, HOSTNAME: 'dialog-keyboard-desktop' } });
    await completeCoreSetup(bridge);
    await pairDesktop(bridge, house);
    for (const id of ['tolva.weather', 'tolva.clocks']) {
      const moved = await bridge.call('tolva_module_transition', { moduleId: id, state: 'READY' });
      assert.equal(moved.outcome, 'resolve', JSON.stringify(moved.value));
    }
    await runWorld('paired', async (lang) => {
      const opened = await openPage(browser, bridge, { before: async (p) => { await holdOnboarding(p); await inLanguage(p, lang); } });
      const { page } = opened;
      // First contact asks on the first page only.
      await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue, #view-realm:not([hidden])');
      if (await page.isVisible('#first-contact-continue')) {
        await page.fill('#first-contact-owner', 'Ada');
        await page.click('#first-contact-continue');
      }
      await page.waitForSelector('#view-realm:not([hidden])');
      await page.click('#context-home');
      await page.waitForSelector('#panel-home .tl-clocks-add');
      return opened;
    });
  } finally {
    await stopCleanly(bridge);
    install.cleanup();
    await forecast.stop();
    await house.stop();
  }
});
