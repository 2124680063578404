'use strict';
// What a new owner stumbles on in everyday use, walked on a fresh profile against the fake House on
// 127.0.0.1:7433, in every language at 1280×720 and 1024×600: core setup's main button is in view from the
// start and its refusal shows beside the control that asked, in view; local mail before any Gmail says
// first that Gmail is not configured, its Refresh says when it checked and that there is no mail to show,
// its form speaks of characters, and its saved drafts, earlier drafts and search each act or say why beside
// them; in the realm the top bar keeps the House status pill whole with the longest place the gazetteer
// holds in every pill state, and its search placeholder shows whole; the Life cards keep to their column;
// the side columns stay in view and scroll on their own; the world clocks find "São Paulo" and "Zürich" and say when nothing matches.
// Screenshots per language and size are kept in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, shot, useHouseWorld } = require('./support/page');
const { everywhere: inEveryLanguage, shown: shownIn } = require('./support/languages');
const { clickActs } = require('./support/screen_checks');
const { eventually } = require('./support/poll');

const NOT_CONFIGURED = 'Gmail app registration is not configured yet.';
const OWNER_CHANGED = 'Native profile access changed. Refresh account status to verify access.';
const SEARCH_NEEDS_ACCOUNT = 'Connect a Gmail account to search your mail.';
const NAME_TOO_LONG = 'Keep the account name to {count} characters or fewer.';
const NO_ZONE = 'No time zone matches. Places are found by their English names.';

const world = useHouseWorld(test, { env: { HOSTNAME: 'everyday-desktop' } });
let page;
let calls;
let errors;

const everywhere = (step) => inEveryLanguage(page, step);
const shown = (source, values) => shownIn(page, source, values);

// The longest city name of the built gazetteer (TOLVA_GAZETTEER, set by tests/e2e.cmake).
function longestPlace() {
  const gazetteer = require(process.env.TOLVA_GAZETTEER);
  return gazetteer.cities.reduce((best, row) => (Array.from(row[0]).length > Array.from(best).length ? row[0] : best), '');
}

function rect(selector) {
  return page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
  });
}

// Opens the page on the fresh profile and notes the account panel's line each time it changes and each
// time local mail comes into view.
async function start() {
  const opened = await openPage(world.browser, world.bridge);
  ({ page, calls, errors } = opened);
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.waitForSelector('[data-testid="gmail-status"]', { state: 'attached' });
  await page.evaluate(() => {
    const note = document.querySelector('[data-testid="gmail-status"]');
    const view = document.getElementById('view-local-mail');
    window.__gmailLines = [];
    const look = () => window.__gmailLines.push({ text: note.textContent, localMail: !view.hidden });
    new MutationObserver(look).observe(note, { childList: true, characterData: true, subtree: true });
    new MutationObserver(look).observe(view, { attributes: true, attributeFilter: ['hidden'] });
  });
}

test.after(async () => {
  if (page) await page.close();
});

test('core setup: the refusal of "Accept and continue" stands beside it, in view', async () => {
  await start();
  await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
  await page.click('#core-check-machine');
  // The step's main button is in view from the start, whatever the dialog holds above it.
  await page.waitForSelector('#core-configure');
  await everywhere(async (lang, width, height, where) => {
    await page.$eval('.modal.core-setup', (m) => { m.scrollTop = 0; });
    const [button, modal] = [await rect('#core-configure'), await rect('.modal.core-setup')];
    assert.ok(button.top >= modal.top && button.bottom <= modal.bottom && button.bottom <= height,
      where + ': "Use this plan" is in view ' + JSON.stringify({ button, modal }));
    await shot(page, `everyday-core-plan-${lang}-${width}x${height}.png`);
  });
  await page.click('#core-configure');
  await page.click('#core-prepare');
  await page.waitForSelector('#core-ack');
  await everywhere(async (lang, width, height, where) => {
    // From the top of the dialog, the box unticked.
    await page.$eval('.modal.core-setup', (m) => { m.scrollTop = 0; });
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/ipc/tolva_core_request');
    await page.click('#core-accept');
    await answered;
    await page.waitForSelector('#core-problem:not([hidden])');
    assert.equal(await page.$eval('#core-problem', (p) => p.firstChild.textContent),
      await shown('Please read and accept the disclosures to continue.'), where);
    assert.equal(await page.$eval('#core-problem', (p) => p.previousElementSibling && p.previousElementSibling.id), 'core-accept',
      where + ': the line follows the button');
    const [button, line, modal] = [await rect('#core-accept'), await rect('#core-problem'), await rect('.modal.core-setup')];
    assert.ok(line.top - button.bottom < 32, where + ': the line is next to the button ' + JSON.stringify({ button, line }));
    assert.ok(line.top >= modal.top && line.bottom <= modal.bottom && line.bottom <= height,
      where + ': the line is in view ' + JSON.stringify({ line, modal }));
    await shot(page, `everyday-core-accept-${lang}-${width}x${height}.png`);
  });
  await page.check('#core-ack');
  await page.click('#core-accept');
  await page.waitForSelector('#core-complete');
  assert.equal(await page.isHidden('#core-problem'), true, 'an accepted step takes the line away');
  await page.click('#core-complete');
});

test('local mail before Gmail: the true state first, a hint in characters, and controls that say why', async () => {
  await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding');
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#view-local-mail:not([hidden])');
  await page.waitForFunction((want) => document.querySelector('[data-testid="gmail-status"]').textContent === want, NOT_CONFIGURED);
  const lines = await page.evaluate(() => window.__gmailLines);
  const seen = lines.filter((l) => l.localMail).map((l) => l.text);
  assert.deepEqual(seen.filter((t) => t !== '' && t !== NOT_CONFIGURED), [],
    'from the moment local mail shows, the panel says only that Gmail is not configured: ' + JSON.stringify(lines));
  assert.ok(!seen.includes(OWNER_CHANGED));

  const sent = () => calls.length;
  const board = '#view-local-mail ';
  await everywhere(async (lang, width, height, where) => {
    const note = '[data-testid="gmail-status"]';
    // Refresh reads the account state again: it says the same, and when it checked; with nothing to read,
    // the list says so.
    await page.evaluate(() => {
      document.querySelector('[data-testid="gmail-status"]').textContent = '';
      document.querySelector('[data-testid="transmit-checked"]').textContent = '';
    });
    await page.click(board + '.transmit-head button >> nth=0');
    await page.waitForFunction((want) => document.querySelector('[data-testid="gmail-status"]').textContent === want,
      await shown(NOT_CONFIGURED));
    await page.waitForFunction(() => document.querySelector('[data-testid="transmit-checked"]').textContent !== '');
    assert.equal(await page.isVisible(board + '[data-testid="mail-empty"]'), true, where);
    assert.equal(await page.textContent(board + '[data-testid="mail-empty"]'), await shown('No mail to show.'), where);

    // The name's limit as characters: 100 Latin letters, 33 Chinese ones (the native side counts bytes).
    await page.fill(board + 'input[name="address"]', 'ada@example.com');
    for (const [name, count] of [['n'.repeat(101), 100], ['\u540d'.repeat(40), 33]]) {
      await page.fill(board + 'input[name="name"]', name);
      await page.click(board + '.gmail-connect button[type="submit"]');
      const hint = await page.textContent(note);
      assert.equal(hint, await shown(NAME_TOO_LONG, { count }), where);
      assert.doesNotMatch(hint, /byte|बाइट|بايت|字节/i, where);
    }
    await page.fill(board + 'input[name="name"]', '');
    await page.click(board + '.gmail-connect button[type="submit"]');
    assert.equal(await page.textContent(note), await shown('Enter a valid email address, an account name, and an account category.'), where);

    // Saved drafts and earlier drafts act, and what they found shows right under them.
    // The buttons by place (their names change with the language): New message, Outgoing history, Saved
    // drafts, Earlier drafts.
    for (const [label, at] of [['Saved drafts', 2], ['Earlier drafts', 3]]) {
      const control = board + '.outgoing-head button >> nth=' + at;
      assert.equal(await page.textContent(control), await shown(label), where);
      await page.evaluate(() => {
        document.querySelector('[data-testid="outgoing-lists"]').textContent = '';
        document.querySelector('[data-testid="outgoing-status"]').textContent = '';
      });
      assert.equal(await clickActs(page, control, sent, where + ': ' + label), 'acted');
      await page.waitForFunction(() => {
        const status = document.querySelector('[data-testid="outgoing-status"]').textContent;
        const lists = document.querySelector('[data-testid="outgoing-lists"]');
        return status !== '' || (lists.textContent !== '' && lists.getClientRects().length > 0);
      });
      const said = await page.evaluate(() => {
        const status = document.querySelector('[data-testid="outgoing-status"]');
        const lists = document.querySelector('[data-testid="outgoing-lists"]');
        const what = status.textContent ? status : lists;
        const r = what.getBoundingClientRect();
        return { text: what.textContent, top: r.top, height: r.height };
      });
      const head = await rect(board + '.outgoing-head');
      assert.ok(said.height > 0 && said.top - head.bottom < 60, where + ': ' + label + ' says what it found next to it ' +
        JSON.stringify({ said, head }));
    }

    // Search with no account says why beside the search box.
    await page.fill(board + 'input[name="q"]', 'invoice');
    await page.press(board + 'input[name="q"]', 'Enter');
    await page.waitForFunction((want) => document.querySelector('[data-testid="transmit-status"]').textContent === want,
      await shown(SEARCH_NEEDS_ACCOUNT));
    const [form, status] = [await rect(board + '.transmit-search'), await rect(board + '[data-testid="transmit-status"]')];
    assert.ok(status.top - form.bottom < 24 && status.bottom <= height, where + ': the reason is under the box ' +
      JSON.stringify({ form, status }));
    await shot(page, `everyday-local-mail-${lang}-${width}x${height}.png`);
    await page.fill(board + 'input[name="q"]', '');
  });
});

// Past the greeting into the realm as an owner gets there: when the greeting says the House is not ready
// yet (its check can run out of time on a loaded machine), Continue is pressed again. Should the realm not
// open, the failure says what the page shows instead.
async function enterTheRealm() {
  const seen = () => page.evaluate(() => ({
    views: [...document.querySelectorAll('[id^="view-"]')].filter((v) => !v.hidden).map((v) => v.id),
    pill: document.getElementById('conn').textContent,
    greeting: (document.querySelector('#first-contact [role="status"]') || {}).textContent,
  }));
  try {
    await eventually(async () => {
      const now = await seen();
      if (now.views.includes('view-realm')) return true;
      if (now.greeting === 'Your House is not ready yet. Try again in a moment.' &&
          await page.isEnabled('#first-contact-continue')) await page.click('#first-contact-continue');
      return false;
    }, 'the realm opens');
  } catch (e) {
    throw new Error(e.message + ' ' + JSON.stringify(await seen()));
  }
}

// Every line the House status pill shows, with a reason where a line carries one.
const PILL = ['Starting', 'Not paired', 'Waiting for approval', 'Pairing needs a fresh code', 'Connecting', 'Checking House',
  'House ready', 'House offline', 'House degraded', 'House data stale', 'House data unavailable', 'Workspace not connected',
  'House stream renewed', "This device's access was revoked.", 'Pairing needs repair.', 'This is not your House.'];

test('the realm: the top bar keeps the status pill whole, the side columns scroll on their own, clocks search', async () => {
  // Pairing with the House on this computer, then the realm.
  await page.click('#btn-local-mail-pair');
  await page.waitForSelector('#view-pair:not([hidden])');
  await page.click('#btn-local-house');
  await page.click('#btn-ask');
  await page.waitForSelector('#pair-who:not([hidden])');
  await page.click('#btn-pair');
  await page.waitForSelector('#pair-wait:not([hidden])');
  await world.house.poll('Approved');
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue, #view-realm:not([hidden])');
  if (await page.isVisible('#first-contact-continue')) {
    await page.fill('#first-contact-owner', 'Ada');
    await page.click('#first-contact-continue');
  }
  await enterTheRealm();
  await page.waitForFunction(() => document.getElementById('conn').textContent === 'House ready');

  // The weather glance as it reads with the longest place name the gazetteer holds, as the weather card
  // keeps it for a label (40 characters).
  const label = Array.from(longestPlace()).slice(0, 40).join('');
  await page.evaluate((l) => {
    const el = document.getElementById('topline-weather');
    el.textContent = window.TolvaProfileWeather.glance({ enabled: true, place: { label: l }, snapshot: { temp: -12.4 } });
  }, label);

  await everywhere(async (lang, width, height, where) => {
    await page.click('#context-today');
    for (const state of PILL) {
      await page.evaluate((s) => window.TolvaBus.emit('tolva:conn', { label: s, bad: true }), state);
      await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
      const pill = await page.evaluate(() => {
        const el = document.getElementById('conn');
        const r = el.getBoundingClientRect();
        return { text: el.textContent, right: r.right, left: r.left, whole: el.scrollWidth <= el.clientWidth + 1 };
      });
      assert.ok(pill.left >= 0 && pill.right <= width && pill.whole, where + ': the pill "' + pill.text + '" is whole ' + JSON.stringify(pill));
      const bar = await page.evaluate(() => {
        const items = [...document.querySelectorAll('#topbar > *, #topbar .topbar-end > *')]
          .map((e) => e.getBoundingClientRect()).filter((r) => r.width && r.height);
        return { spread: Math.max(...items.map((r) => r.top)) - Math.min(...items.map((r) => r.top)),
          right: Math.max(...items.map((r) => r.right)) };
      });
      assert.ok(bar.spread <= 24 && bar.right <= width, where + ': one row that fits, with "' + pill.text + '" ' + JSON.stringify(bar));
    }
    // The conversation search shows its placeholder whole where it shows: its words, written into the box
    // as the engine lays out the box's text (with whatever room it keeps beside it), do not scroll.
    const search = await page.evaluate(() => {
      const input = document.getElementById('global-search');
      if (!input.getClientRects().length) return null;
      input.value = input.placeholder;
      const fit = { placeholder: input.placeholder, need: input.scrollWidth, room: input.clientWidth };
      input.value = '';
      return fit;
    });
    if (width >= 1280) assert.ok(search, where + ': the search shows in the wide bar');
    if (search) assert.ok(search.need <= search.room, where + ': the search placeholder is whole ' + JSON.stringify(search));
    await page.evaluate(() => window.TolvaBus.emit('tolva:conn', { label: 'House ready', bad: false, good: true }));
    await shot(page, `everyday-top-bar-${lang}-${width}x${height}.png`);

    // The side columns: scrolling the long Life panel leaves them where they are; each scrolls itself.
    await page.click('#context-life');
    await page.waitForSelector('#brask-family [data-family="accounts"]', { state: 'attached' });
    // Every Life card keeps to the panel's column, and what it holds keeps to the card: a long line in
    // one card must not widen them all under the rail.
    const spill = await page.evaluate(() => {
      const column = document.getElementById('panel-life').getBoundingClientRect();
      const out = [];
      for (const card of document.querySelectorAll('#panel-life > .card')) {
        const c = card.getBoundingClientRect();
        if (!c.width) continue;
        if (c.left < column.left - 1 || c.right > column.right + 1) out.push(card.id + ' ' + Math.round(c.left) + '..' + Math.round(c.right));
        for (const e of card.querySelectorAll('*')) {
          const r = e.getBoundingClientRect();
          if (r.width && (r.left < c.left - 1 || r.right > c.right + 1)) {
            out.push(card.id + ' holds ' + e.tagName.toLowerCase() + '.' + e.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
          }
        }
      }
      return { column: [Math.round(column.left), Math.round(column.right)], out };
    });
    assert.deepEqual(spill.out, [], where + ': the Life cards keep to the panel ' + JSON.stringify(spill.column));
    const before = { left: await rect('#left-pane'), rail: await rect('#activity-rail') };
    const scrolled = await page.evaluate(() => {
      const panels = document.getElementById('panels');
      panels.scrollTop = panels.scrollHeight;
      const stage = document.getElementById('stage');
      return { panels: panels.scrollTop, stage: stage.scrollTop, page: document.scrollingElement.scrollTop };
    });
    assert.ok(scrolled.panels > 0 && scrolled.stage === 0 && scrolled.page === 0, where + ': the panel scrolls alone ' +
      JSON.stringify(scrolled));
    const after = { left: await rect('#left-pane'), rail: await rect('#activity-rail') };
    assert.deepEqual(after, before, where + ': the side columns stay in view');
    const footer = await rect('#status-footer');
    for (const id of ['left-pane', 'activity-rail']) {
      const own = await page.evaluate((i) => {
        const el = document.getElementById(i);
        const panels = document.getElementById('panels');
        const overflow = getComputedStyle(el).overflowY;
        const at = panels.scrollTop;
        el.scrollTop = el.scrollHeight;
        return { overflow, scrolls: el.scrollHeight > el.clientHeight, moved: el.scrollTop > 0, panelsStill: panels.scrollTop === at };
      }, id);
      assert.ok(['auto', 'scroll'].includes(own.overflow) && (!own.scrolls || own.moved) && own.panelsStill,
        where + ': ' + id + ' scrolls on its own ' + JSON.stringify(own));
      assert.ok((await rect('#' + id)).bottom <= footer.top + 1, where + ': ' + id + ' ends above the footer');
    }
    await shot(page, `everyday-columns-${lang}-${width}x${height}.png`);
    await page.evaluate(() => ['panels', 'left-pane', 'activity-rail'].forEach((i) => { document.getElementById(i).scrollTop = 0; }));

    // World clocks: accented names find their zone; a name that is no zone says so beside the box.
    await page.click('#context-home');
    await page.waitForSelector('#panel-home .tl-clocks');
    await page.click('#panel-home .tl-clocks-add');
    const search2 = '#panel-home .tl-clocks-search';
    for (const [query, zone] of [['São Paulo', 'America/Sao_Paulo'], ['Zürich', 'Europe/Zurich'], ['SAO PAULO', 'America/Sao_Paulo']]) {
      await page.fill(search2, query);
      const found = await page.$$eval('#panel-home .tl-clocks-result', (list) => list.map((b) => b.title));
      assert.ok(found.includes(zone), where + ': "' + query + '" finds ' + zone + ': ' + JSON.stringify(found));
      assert.equal(await page.isVisible('#panel-home .tl-clocks-message'), false, where);
    }
    await page.fill(search2, 'Kraków');
    assert.equal(await page.locator('#panel-home .tl-clocks-result').count(), 0, where);
    await page.waitForSelector('#panel-home .tl-clocks-message:not(:empty)');
    assert.equal(await page.textContent('#panel-home .tl-clocks-message'), await shown(NO_ZONE), where);
    const [box, message] = [await rect(search2), await rect('#panel-home .tl-clocks-message')];
    assert.ok(message.top - box.bottom < 24, where + ': the line is under the box ' + JSON.stringify({ box, message }));
    await page.$eval('#panel-home .tl-clocks-message', (e) => e.scrollIntoView({ block: 'nearest' }));
    await shot(page, `everyday-clocks-${lang}-${width}x${height}.png`);
    // The picker holds the keyboard and the pointer while open: Done lets the other contexts be reached.
    await page.click('#panel-home .tl-clocks-close');
  });
  assert.deepEqual(errors.filter((e) => !e.includes('status of 4')), []);
});
