'use strict';
// What a new owner reads, in every language at 1280×720 and 1024×600, on a fresh profile walked from core
// setup to the realm against the fake House, with the modules running: Preferences opened during core
// setup, the machine summary, the approval hand-over's answer beside its button, a held draft's whole
// line, the journal entries, the module views, the world clocks' day, the footer, the local profile's
// counts and a missing source, the records card without a store, right-to-left alignment, list commas and
// the side-pane arrow, Today's times after a language switch, and the rail's line while idle and while the
// House is offline. Each screen is kept as a screenshot per language and size in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { useModuleWorld } = require('./support/module_world');
const { openPage, shot } = require('./support/page');
const { englishLeftIn, LANGUAGES } = require('./support/languages');

const SIZES = [[1280, 720], [1024, 600]];
const HELD = 'Model routing is on hold. Your draft stays here; later queued drafts are paused.';

// The page's clock starts at noon of the day the test runs and runs on from there: Today's activity holds
// only the events of the page's day, so a run that started just after midnight, or crossed it on a busy
// machine, would find none.
const START_MS = new Date().setHours(12, 0, 0, 0);

// Today's journal: an owner message that no answer followed is the newest event, so nothing runs.
const NOW = Math.floor(START_MS / 1000);
const EVENTS = [
  { seq: 1, type: 'user.message.committed', at: NOW - 900, text: 'Is the boiler service booked?' },
  { seq: 2, type: 'tolva.response.committed', at: NOW - 890, text: 'Yes, on Thursday.' },
  { seq: 3, type: 'user.message.committed', at: NOW - 60, text: 'Thanks.' },
];

let sources;

const world = useModuleWorld(test, {
  hostname: 'page-words-desktop', thread: (house) => house.reply('GET', '/tolva/thread', 200, { head: 3, events: EVENTS }),
});

test.before(() => {
  // One profile source file, owned by the user the app runs as.
  sources = fs.mkdtempSync(path.join(os.tmpdir(), 'tolva-words-'));
  fs.writeFileSync(path.join(sources, 'me.txt'), 'Name: Ada Lovelace\n');
  if (process.geteuid() === 0) {
    fs.chmodSync(sources, 0o755);
    for (const p of [sources, path.join(sources, 'me.txt')]) fs.chownSync(p, 65534, 65534);
  }
});

test.after(() => sources && fs.rmSync(sources, { recursive: true, force: true }));

const tick = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const setLanguage = async (page, lang) => { await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang); await tick(page); };
const translated = (page, text, lang) => page.evaluate(([t, l]) => window.TolvaI18n.translate(t, l), [text, lang]);

// Runs `check(lang, where)` on one screen in every language at both sizes, and keeps a screenshot of each.
async function everyScreen(page, name, check, { scroll } = {}) {
  for (const [width, height] of SIZES) {
    await page.setViewportSize({ width, height });
    for (const lang of LANGUAGES) {
      await setLanguage(page, lang);
      if (scroll) await page.$eval(scroll, (e) => e.scrollIntoView({ block: 'center' }));
      const where = `${name} (${lang}, ${width}×${height})`;
      await check(lang, where);
      await shot(page, `page-words-${name}-${lang}-${width}x${height}.png`);
    }
  }
  await setLanguage(page, 'en');
}

async function noEnglish(page, within, lang, where) {
  if (lang === 'en') return;
  assert.deepEqual(await englishLeftIn(page, within, lang), [], where + ': English left in ' + within);
}

// The elements of `selector` whose text does not start on their start side (right to left: the right).
function offStart(page, selector) {
  return page.$$eval(selector, (list) => list.filter((el) => {
    const s = getComputedStyle(el);
    if (!el.getClientRects().length || s.textAlign === 'center') return false;
    const range = document.createRange();
    range.selectNodeContents(el);
    // The text's first line, across its runs of either direction.
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    if (!rects.length) return false;
    const line = rects.filter((r) => r.top < rects[0].bottom && r.bottom > rects[0].top);
    const box = el.getBoundingClientRect();
    return document.documentElement.dir === 'rtl'
      ? box.right - parseFloat(s.paddingRight) - Math.max(...line.map((r) => r.right)) > 2
      : Math.min(...line.map((r) => r.left)) - (box.left + parseFloat(s.paddingLeft)) > 2;
  }).map((el) => el.textContent));
}

// The room between two elements' boxes, across or down, whichever they are apart by.
function apart(page, a, b) {
  return page.evaluate(([x, y]) => {
    const r = document.querySelector(x).getBoundingClientRect();
    const q = document.querySelector(y).getBoundingClientRect();
    return Math.max(Math.max(r.left, q.left) - Math.min(r.right, q.right), Math.max(r.top, q.top) - Math.min(r.bottom, q.bottom));
  }, [a, b]);
}

test('what the owner reads, from core setup to the realm, in every language and size', async () => {
  const { page, errors } = await openPage(world.browser, world.bridge, { before: (p) => p.clock.install({ time: START_MS }) });
  await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
  await page.click('#core-check-machine');
  await page.waitForSelector('.core-machine');

  // Core setup's machine summary: labels in the owner's words and language; the computer's own names
  // stay as they came.
  await everyScreen(page, 'core-machine', async (lang, where) => {
    await noEnglish(page, '.core-machine', lang, where);
    if (lang === 'en') {
      assert.deepEqual(await page.$$eval('.core-machine dt', (l) => l.map((e) => e.textContent)),
        ['Operating system', 'Processor', 'Memory', 'Display', 'Graphics processors'], where);
    }
  });

  // Preferences opened during core setup: the machine screen says the setup is still under way, Back and
  // Next stand apart, and opened again it starts at its first screen.
  const openPreferences = () => page.$eval('#tolva-onboarding-open', (b) => b.click());
  await openPreferences();
  await page.waitForSelector('.onboarding[data-screen="machine/identity"]');
  await page.waitForFunction(() => !/^Checking/.test(document.getElementById('onboarding-machine').textContent));
  assert.equal(await page.textContent('#onboarding-machine'),
    'Setting up this computer is not finished yet. Finish it in the setup window; your preferences stay on this computer meanwhile.');
  await page.click('#onboarding-next');
  await page.waitForSelector('.onboarding[data-screen="tolva/meet"] #onboarding-back');
  await everyScreen(page, 'preferences-during-setup', async (lang, where) => {
    await noEnglish(page, '#tolva-onboarding-root', lang, where);
    assert.ok(await apart(page, '#onboarding-back', '#onboarding-next') >= 8, where + ': Back and Next touch');
  });
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
  await openPreferences();
  await page.waitForSelector('.onboarding[data-screen="machine/identity"]');
  await everyScreen(page, 'preferences-reopened', async (lang, where) => {
    assert.equal(await page.getAttribute('.onboarding', 'data-screen'), 'machine/identity', where);
    await noEnglish(page, '#tolva-onboarding-root', lang, where);
  });
  // Its review lines each value up beside its label.
  for (const screen of ['tolva/meet', 'you/main', 'you/profile', 'intelligence/I-00', 'trust/main', 'welcome/review']) {
    await page.click('#onboarding-next');
    await page.waitForSelector(`.onboarding[data-screen="${screen}"]`);
  }
  await everyScreen(page, 'preferences-review', async (lang, where) => {
    await noEnglish(page, '.onboarding-summary', lang, where);
    assert.deepEqual(await offStart(page, '.onboarding-summary dt, .onboarding-summary dd'), [], where + ': review lines start on their side');
  });
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });

  // The built-in modules' permissions, listed with the language's own comma, written in the line itself:
  // each stands right after the permission before it, on the line's own side (in Arabic, to its left).
  await page.click('#core-configure');
  await page.click('#core-prepare');
  await page.waitForSelector('.core-setup .tolva-list > :nth-child(2)');
  const COMMA = { zh: '\u3001', ar: '\u060c ' };
  await everyScreen(page, 'core-modules', async (lang, where) => {
    // Each item by where it starts and where it ends, as it may wrap over two lines.
    const lists = await page.$$eval('.core-setup .tolva-list', (all) => all.map((list) => {
      const box = (r) => ({ left: r.left, right: r.right, top: r.top });
      return {
        items: [...list.children].map((e) => {
          const lines = e.getClientRects();
          return { first: box(lines[0]), last: box(lines[lines.length - 1]) };
        }),
        drawn: [...list.children].map((e) => getComputedStyle(e, '::before').content).filter((c) => c !== 'none'),
        joins: [...list.childNodes].filter((n) => n.nodeType === 3).map((n) => {
          const range = document.createRange();
          range.selectNodeContents(n);
          return { text: n.data, ...box(range.getBoundingClientRect()) };
        }),
      };
    }));
    assert.ok(lists.some((l) => l.joins.length > 0), where);
    for (const { items, drawn, joins } of lists) {
      assert.deepEqual(drawn, [], where + ': no separator drawn beside the text');
      assert.equal(joins.length, items.length - 1, where);
      joins.forEach((join, i) => {
        assert.equal(join.text, COMMA[lang] || ', ', where + ': list comma');
        const [before, after] = [items[i].last, items[i + 1].first];
        if (before.top !== join.top || after.top !== join.top) return;  // the line wrapped at the comma
        const between = lang === 'ar' ? join.right <= before.left + 1 && join.left >= after.right - 1
          : join.left >= before.right - 1 && join.right <= after.left + 1;
        assert.ok(between, where + ': the comma stands between its items ' + JSON.stringify({ before, join, after }));
      });
    }
  });
  await page.check('#core-ack');
  await page.click('#core-accept');
  await page.click('#core-complete');
  await page.waitForSelector('#tolva-core-root[data-open="false"]', { state: 'attached' });
  await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding');
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#view-local-mail:not([hidden])');
  await page.click('#btn-local-mail-pair');

  // Pairing: the House id and fingerprint sit beside their labels.
  await page.click('#btn-local-house');
  await page.click('#btn-ask');
  await page.waitForSelector('#pair-who:not([hidden])');
  await everyScreen(page, 'pair-who', async (lang, where) => {
    assert.deepEqual(await offStart(page, '#pair-who dd'), [], where + ': id and fingerprint beside their labels');
  });

  // The approval hand-over: no approval program lies beside this app, and the answer says so in the
  // owner's language beside the button that asked, the hand-over's own words as a detail.
  await page.click('#btn-pair');
  await page.waitForSelector('#pair-wait:not([hidden])');
  await page.click('#btn-copy-code');
  await page.waitForSelector('#pair-approval-problem:not([hidden])');
  assert.equal(await page.textContent('#pair-approval-problem'), 'The House approval app is not on this computer. Enter the ' +
    "code shown above in the House approval app where your House runs. ULMAR's local approval app is not installed on this device.");
  assert.equal(await page.textContent('#pair-approval-problem .code-detail'), "ULMAR's local approval app is not installed on this device.");
  assert.equal(await page.isVisible('#pair-problem'), false, 'nothing shows by the address field');
  await everyScreen(page, 'approval-handover', async (lang, where) => {
    await noEnglish(page, '#pair-wait', lang, where);
    assert.ok(await apart(page, '#btn-copy-code', '#pair-approval-problem') <= 40, where + ': the answer is beside its button');
  });

  // The owner approves at the House: first contact, then the realm.
  await world.house.poll('Approved');
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue');
  await page.fill('#first-contact-owner', 'Ada');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'House ready');
  await page.waitForSelector('#trace-dock .trace-row');

  // The rail: the journal's last owner message had no answer, yet nothing runs, so Tolva is not thinking.
  // The journal entries read as words, and the footer too.
  await everyScreen(page, 'rail-idle', async (lang, where) => {
    assert.equal(await page.textContent('#presence-line'), lang === 'en' ? 'Tolva is here.' : await translated(page, 'Tolva is here.', lang), where);
    const rows = await page.$$eval('#trace-dock .trace-row', (l) => l.map((e) => e.textContent));
    for (const row of rows) assert.doesNotMatch(row, /#\d/, where);
    await noEnglish(page, '#trace-dock', lang, where);
    await noEnglish(page, '#status-footer', lang, where);
    if (lang === 'en') {
      assert.match(rows[0], /^You(?: · entry \d+)?$/, where);
      assert.match(await page.textContent('#adapt-status'), /^Page version \d+: \d+ scripts?, \d+ style sheets?, \d+ languages?$/, where);
    }
  });

  // Today's times follow the new language's clock the moment it changes, not at the next poll.
  await page.click('#context-today');
  await page.waitForSelector('#today-activity .activity-time');
  await everyScreen(page, 'today-times', async (lang, where) => {
    // Through a language with the other clock and back, with no poll between: both show their own clock.
    const seen = await page.evaluate((l) => {
      const I = window.TolvaI18n;
      const H = window.TolvaChatHistory;
      const look = () => ({
        shown: [...document.querySelectorAll('#today-activity .activity-time')].map((e) => e.textContent),
        want: window.TolvaTodayActivity.view(window.TolvaRealm.activity(), new Date()).entries.map((e) => H.timeLabel(e.at)) });
      I.setLanguage(['en', 'hi', 'ar'].includes(l) ? 'es' : 'en');
      const other = look();
      I.setLanguage(l);
      return [other, look()];
    }, lang);
    for (const s of seen) {
      assert.ok(s.want.length > 0, where);
      assert.deepEqual(s.shown, s.want, where);
    }
  }, { scroll: '#today-activity' });

  // A draft the House cannot route: the held line is one whole line in each language.
  await page.click('#context-tolva');
  await page.fill('#input', 'Please book the boiler service.');
  await page.click('#btn-send');
  await page.waitForFunction((want) => document.getElementById('delivery-status').textContent === want, HELD);
  await everyScreen(page, 'draft-held', async (lang, where) => {
    const want = lang === 'en' ? HELD : await translated(page, HELD, lang);
    assert.ok(want, where + ': the whole line has a translation');
    assert.equal(await page.textContent('#delivery-status'), want, where);
  });

  // The module pages: both modules started, a clock far enough away to show another day.
  await page.click('#context-life');
  for (const id of ['tolva.weather', 'tolva.clocks']) {
    await page.click('#module-registry li[data-module-id="' + id + '"] button:text("Start")');
    await page.waitForFunction((m) => window.TolvaModuleLifecycle && window.TolvaModuleLifecycle.mounted(m), id);
  }
  await page.waitForSelector('#module-constellation li:has-text("service process")');
  await everyScreen(page, 'modules', async (lang, where) => {
    await noEnglish(page, '#module-constellation h3, #module-constellation li', lang, where);
    for (const row of await page.$$('#module-registry .module-words')) {
      const gap = await row.evaluate((w) => {
        const a = w.querySelector('.module-name').getBoundingClientRect();
        const b = w.querySelector('.module-state').getBoundingClientRect();
        return Math.max(Math.max(a.left, b.left) - Math.min(a.right, b.right), Math.max(a.top, b.top) - Math.min(a.bottom, b.bottom));
      });
      assert.ok(gap >= 6, where + ': a module\'s name and state stand apart');
    }
    assert.equal((await page.textContent('#module-constellation')).includes('pid'), false, where);
  }, { scroll: '#module-constellation' });

  await page.click('#context-home');
  const clocks = page.locator('[data-tolva-module-slot="tolva.clocks"]');
  await clocks.locator('button:text("+ World clocks")').click();
  for (const place of ['Kiritimati', 'Pago Pago']) {
    await clocks.locator('input').fill(place);
    await clocks.locator('button', { hasText: place }).first().click();
  }
  await clocks.locator('button:text("Done")').click();
  await clocks.locator('.tl-clocks-day').first().waitFor();
  await everyScreen(page, 'clocks-day', async (lang, where) => {
    await noEnglish(page, '.tl-clocks-day', lang, where);
    const days = await clocks.locator('.tl-clocks-day').allTextContents();
    for (const d of days) assert.doesNotMatch(d, /[+-]1d/, where);
    if (lang === 'en') for (const d of days) assert.ok(['Tomorrow', 'Yesterday'].includes(d), where + ': ' + d);
  }, { scroll: '[data-tolva-module-slot="tolva.clocks"]' });

  // The local profile: a path that is not there, then one file read, counted in each language's forms.
  await page.click('#context-life');
  await page.click('#life-profile-allow');
  await page.waitForSelector('#life-profile[data-permission="ALLOW"] #life-profile-path');
  await page.fill('#life-profile-path', path.join(sources, 'not-there.txt'));
  await page.click('#life-profile-add');
  await page.waitForSelector('#life-profile-note .code-detail');
  assert.equal(await page.textContent('#life-profile-note .code-detail'), 'LOCAL_PROFILE_UNSAFE_SOURCE');
  await everyScreen(page, 'profile-missing-source', async (lang, where) => {
    await noEnglish(page, '#life-profile-note', lang, where);
    const line = await page.textContent('#life-profile-note');
    const generic = lang === 'en' ? 'The local profile did not accept this. Try again.'
      : await translated(page, 'The local profile did not accept this. Try again.', lang);
    assert.equal(line.includes(generic), false, where + ': not the advice to try again');
  }, { scroll: '#life-profile' });
  await page.fill('#life-profile-path', sources);
  await page.click('#life-profile-add');
  await page.waitForSelector('#life-profile-sources li[data-source-id]');
  await page.click('#life-profile-refresh');
  await page.waitForSelector('#life-profile-last');
  assert.match(await page.textContent('#life-profile-last'), /^Last read: 1 file, \d+ facts?$/);
  await everyScreen(page, 'profile-counts', async (lang, where) => {
    await noEnglish(page, '#life-profile-last', lang, where);
    assert.deepEqual(await offStart(page, '#life-profile li, #life-profile p'), [], where + ': lines start on their side');
  }, { scroll: '#life-profile-last' });

  // The records card without a store says what the owner can do, with the setting's name as a detail.
  await page.waitForFunction(() => document.querySelector('#records-archive .records-status code'));
  assert.equal(await page.textContent('#records-archive .records-status code'), 'TOLVA_LOCAL_RECORDS_STORE');
  await everyScreen(page, 'records-unavailable', async (lang, where) => {
    await noEnglish(page, '#records-archive', lang, where);
    const words = await page.$eval('#records-archive .records-status', (p) =>
      [...p.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join(''));
    assert.doesNotMatch(words, /[A-Z]+_[A-Z_]+/, where + ': the setting is a detail, not in the sentence');
  }, { scroll: '#records-archive' });

  // The side pane's arrow points toward the edge the pane folds to, and back when it is folded.
  await everyScreen(page, 'side-pane', async (lang, where) => {
    const arrow = async () => page.$eval('.left-pane-toggle', (b) => ({
      text: b.textContent, left: b.getBoundingClientRect().left < innerWidth / 2 }));
    const open = await arrow();
    assert.equal(open.left, lang !== 'ar', where + ': the pane sits on the start side');
    assert.equal(open.text, open.left ? '\u2039' : '\u203a', where + ': open, the arrow points to the edge');
    await page.click('.left-pane-toggle');
    const folded = await arrow();
    assert.equal(folded.text, folded.left ? '\u203a' : '\u2039', where + ': folded, the arrow points back');
    await noEnglish(page, '.left-pane-toggle', lang, where);
    await page.click('.left-pane-toggle');
  });

  // The House goes away: the rail no longer says Tolva is here.
  await world.house.stop();
  world.house = null;
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'House offline', null);
  await everyScreen(page, 'rail-offline', async (lang, where) => {
    const line = await page.textContent('#presence-line');
    const here = lang === 'en' ? 'Tolva is here.' : await translated(page, 'Tolva is here.', lang);
    assert.notEqual(line, here, where);
    await noEnglish(page, '#presence', lang, where);
    if (lang === 'en') assert.equal(line, 'Your House is offline. Tolva answers again once it is back.', where);
  }, { scroll: '#presence' });

  assert.deepEqual(errors.filter((e) => !/status of [45]\d\d|Failed to load resource|net::ERR/.test(e)), []);
});
