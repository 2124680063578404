'use strict';
// The pairing view and the local mail entry, driven with the keyboard only, in English and Arabic, against
// the fake House on 127.0.0.1:7433 and an app whose setup is complete:
// - local mail is offered only while the device is unpaired: not while a pairing waits, again once the
//   House refused it, not once paired nor after a revocation; Preferences closed after pairing leaves the
//   realm on its Home panel instead of opening "Local Mail · House not paired";
// - "Ask the House who it is" and "Pair with this House" keep the focus while the House answers (its
//   answers are held until the test lets them go); an owner who went back to the address meanwhile keeps
//   the focus there, and what they type;
// - a refused or expired pairing hides the waiting box, the status says "Not paired", and typing in the
//   address keeps the line that says why; a problem with the address itself ends with the next key.

const test = require('node:test');
const assert = require('node:assert/strict');
const util = require('node:util');
const { launchBrowser, endEach } = require('./support/harness');
const { startFakeHouse, holdOnboarding, inEachLanguage: eachLanguage, continueToRealm } = require('./support/page');
const { tabTo, backTo, type, focusIs, expectFocus, press } = require('./support/keyboard');
const { eventually } = require('./support/poll');
const { shown } = require('./support/languages');

const LANGS = ['en', 'ar'];
const THREAD = { head: 0, events: [] };

let house;
let browser;

test.before(async () => {
  house = await startFakeHouse();
  await house.reply('GET', '/house/status', 200,
    { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true });
  await house.reply('GET', '/tolva/thread', 200, THREAD);
  browser = await launchBrowser();
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => house && house.stop(),
));

// Runs `step(page, lang)` on a page in each language, each against an app of its own that has not paired;
// `before` runs on the page before it loads.
function inEachLanguage(step, before) {
  return eachLanguage(browser, { langs: LANGS, hostname: 'pairing-view-desktop', before }, step);
}

// The checks of one walk, noted as they come, so that one run tells every one that failed:
// note(what, value or its promise, what it should be); failed() lists [what, seen, wanted].
function checks() {
  const seen = [];
  return {
    note: async (what, value, want) => { seen.push([what, await value, want]); },
    failed: () => seen.filter(([, value, want]) => !util.isDeepStrictEqual(value, want)),
  };
}

// Whether the local mail entry is offered: shown, its button enabled.
function localMailOffered(page) {
  return page.evaluate(() => !document.getElementById('local-mail-entry').hidden &&
    !document.getElementById('btn-open-local-mail').disabled);
}

// Ask the House on this computer who it is, from the address field or a control after it.
async function ask(page, where) {
  await press(page, [tabTo('#btn-local-house'), 'Enter', backTo('#btn-ask'), 'Enter'], where);
  await page.waitForSelector('#pair-who:not([hidden]) #btn-pair');
}

test('local mail is offered only while unpaired, and Preferences after pairing stays in the realm, in each language', async () => {
  await inEachLanguage(async (page, lang) => {
    // The hand-off after setup opens "Make Tolva yours"; closed, it opens local mail (nothing is paired).
    await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding[data-screen]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#view-local-mail:not([hidden])');
    await page.focus('#btn-local-mail-pair');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#view-pair:not([hidden]) #house-url');
    assert.equal(await localMailOffered(page), true, lang + ': offered before pairing');

    await page.focus('#house-url');
    const { note, failed } = checks();
    for (const [answer, shows] of [['Refused', '#pair-problem:not([hidden])'], ['Approved', '#view-first-contact:not([hidden])']]) {
      await ask(page, `${lang}, asking before ${answer}`);
      await press(page, [tabTo('#btn-pair'), 'Enter'], `${lang}, pairing before ${answer}`);
      await page.waitForSelector('#pair-wait:not([hidden])');
      await note(`offered while waiting, before ${answer}`, localMailOffered(page), false);
      await house.poll(answer);
      await page.waitForSelector(shows);
      // A refusal leaves the device unpaired: the entry is looked at again, once the app said so.
      if (answer === 'Refused') {
        await eventually(() => localMailOffered(page), lang + ': offered again after a refusal');
        await press(page, [backTo('#house-url')], lang + ', back to the address');
      }
    }

    await continueToRealm(page, lang + ', first contact');
    await page.waitForSelector('#view-realm:not([hidden]) #panel-home', { state: 'attached' });
    await page.focus('#tolva-onboarding-open');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding[data-screen]');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#tolva-onboarding-root', { state: 'hidden' });
    await note('after Preferences closed', page.evaluate(() => ({
      localMail: !document.getElementById('view-local-mail').hidden,
      realm: !document.getElementById('view-realm').hidden,
      home: !document.getElementById('panel-home').hidden,
    })), { localMail: false, realm: true, home: true });
    await expectFocus(page, '#tolva-onboarding-open', lang + ', after Preferences closed');

    // The House revokes this desktop: "Pair again" leads to a pairing view without local mail.
    await house.reply('GET', '/tolva/thread', 401, { error: 'REVOKED' });
    try {
      await page.waitForSelector('#view-alarm:not([hidden]) #btn-repair');
      await page.focus('#btn-repair');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#view-pair:not([hidden])');
      await note('offered after a revocation', localMailOffered(page), false);
    } finally {
      await house.reply('GET', '/tolva/thread', 200, THREAD);
    }
    assert.deepEqual(failed(), [], lang);
  });
});

// Where the focus is, as a test names it.
function focusName(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    return e.id ? '#' + e.id : e.tagName.toLowerCase();
  });
}

test('the pairing view keeps the focus and the line that says why, in each language', async () => {
  await inEachLanguage(async (page, lang) => {
    const NOT_PAIRED = await shown(page, 'Not paired');
    const EXPIRED = await shown(page, 'This code expired. Ask the House who it is to start a fresh pairing.');
    const { note, failed } = checks();
    const status = () => page.evaluate(() => [document.getElementById('pair-status').textContent,
      document.getElementById('conn').textContent]);
    const problemLine = () => page.evaluate(() => {
      const e = document.getElementById('pair-problem');
      return e.hidden ? null : e.textContent;
    });

    await page.waitForSelector('#view-pair:not([hidden]) #house-url');
    await page.focus('#house-url');

    // Asked with Enter on its button, which stays in reach while the House answers.
    await house.hold('GET', '/hello');
    await press(page, [tabTo('#btn-local-house'), 'Enter', backTo('#btn-ask'), 'Enter'], lang + ', asking');
    await eventually(async () => await house.held() > 0, lang + ': the House is asked');
    await note('asking', focusName(page), '#btn-ask');
    await note('asking, the button', page.textContent('#btn-ask'), await shown(page, 'Asking the House…'));
    await house.letGo();
    await page.waitForSelector('#pair-who:not([hidden]) #btn-pair');
    await note('the House shown', focusName(page), '#btn-ask');

    // "Pair with this House" stays in reach too; answered, its section goes and the focus with it.
    await house.hold('POST', '/session/pair');
    await press(page, [tabTo('#btn-pair'), 'Enter'], lang + ', pairing');
    await eventually(async () => await house.held() > 0, lang + ': the House is asked to pair');
    await note('pairing', focusName(page), '#btn-pair');
    await house.letGo();
    await page.waitForSelector('#pair-wait:not([hidden])');
    await note('the code shown', focusName(page), '#pair-code-row');
    await house.poll('Refused');
    await page.waitForSelector('#pair-wait', { state: 'hidden' });

    // The owner goes back to the address while the House answers: the focus stays there, and what is typed.
    await ask(page, lang + ', asking again');
    await house.hold('POST', '/session/pair');
    await press(page, [tabTo('#btn-pair'), 'Enter'], lang + ', pairing again');
    await eventually(async () => await house.held() > 0, lang + ': the House is asked to pair again');
    await press(page, [backTo('#house-url'), 'End', type('x')], lang + ', back to the address');
    await house.letGo();
    await page.waitForSelector('#pair-wait:not([hidden])');
    await note('the code shown, the owner at the address', focusName(page), '#house-url');
    await press(page, [type('y')], lang + ', typing on');
    await note('typed at the address', page.inputValue('#house-url'), 'http://127.0.0.1:7433xy');

    // The wait ends, with the owner at the address: refused, then (paired again) expired.
    for (const [answer, line] of [['Refused', null], ['Expired', EXPIRED]]) {
      if (answer !== 'Refused') {
        await press(page, ['Control+A', 'Backspace'], `${lang}, before ${answer}`);
        await ask(page, `${lang}, asking before ${answer}`);
        await press(page, [tabTo('#btn-pair'), 'Enter'], `${lang}, pairing before ${answer}`);
        await page.waitForSelector('#pair-wait:not([hidden])');
      }
      await press(page, [backTo('#house-url')], `${lang}, at the address before ${answer}`);
      await house.poll(answer);
      await page.waitForSelector('#pair-wait', { state: 'hidden' });
      const why = await problemLine();
      if (line !== null) await note(`${answer}: the line`, why, line);
      assert.ok(why, `${lang}: ${answer} says why`);
      await note(`${answer}: the status`, status(), [NOT_PAIRED, NOT_PAIRED]);
      await note(`${answer}: the focus`, focusName(page), '#house-url');
      await press(page, [type('z')], `${lang}, typing after ${answer}`);
      await note(`${answer}: the line after a key`, problemLine(), why);
    }

    // A problem with the address itself ends with the next key.
    await press(page, ['Control+A', 'Backspace', 'Enter'], lang + ', an empty address');
    const empty = await shown(page, 'Enter your House address, or choose “Use the House on this computer”.');
    await page.waitForFunction((want) => document.getElementById('pair-problem').textContent === want, empty);
    await press(page, [type('h')], lang + ', typing an address');
    await note('an address problem after a key', problemLine(), null);

    assert.deepEqual(failed(), [], lang);
  }, holdOnboarding);
});
