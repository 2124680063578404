'use strict';
// Where the focus goes when what holds it goes away, driven with the keyboard only, in English and Arabic,
// against the fake House on 127.0.0.1:7433 and an app whose setup is complete:
// - "Pair with this House" hides its section: the focus goes to the line that shows the code; refused,
//   the waiting section goes and the focus goes to the line that says why; approved, the pairing view
//   gives way to first contact, whose heading takes the focus;
// - Continue on first contact opens the realm: the focus goes to the heading of the panel in view, as
//   after a closed dialog, also when the House was not ready at the first try;
// - the language list closed by Escape, or by a choice, with a language in focus: the focus goes back to
//   the language button.
// A focus that fell to the page body would start a keyboard user again from the top.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, endEach } = require('./support/harness');
const { startFakeHouse, holdOnboarding, inEachLanguage: eachLanguage, continueToRealm } = require('./support/page');
const { tabTo, backTo, expectFocus, press } = require('./support/keyboard');

const LANGS = ['en', 'ar'];

let house;
let browser;

test.before(async () => {
  house = await startFakeHouse();
  await house.reply('GET', '/house/status', 200,
    { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true });
  await house.reply('GET', '/tolva/thread', 200, { head: 0, events: [] });
  browser = await launchBrowser();
});

test.after(() => endEach(
  () => browser && browser.close(),
  () => house && house.stop(),
));

// Runs `step(page, lang)` on a page in each language, each against an app of its own that has not paired.
function inEachLanguage(step) {
  return eachLanguage(browser, { langs: LANGS, hostname: 'keyboard-focus-desktop', before: holdOnboarding }, step);
}

test('pairing and first contact hand the focus on, in each language', async () => {
  await inEachLanguage(async (page, lang) => {
    await page.waitForSelector('#view-pair:not([hidden]) #house-url');
    await page.focus('#house-url');
    await press(page, [tabTo('#btn-local-house'), 'Enter', backTo('#house-url'), 'Enter'], lang + ', asking');
    await page.waitForSelector('#pair-who:not([hidden]) #btn-pair');
    await press(page, [tabTo('#btn-pair'), 'Enter'], lang + ', pairing');
    await page.waitForSelector('#pair-wait:not([hidden])');
    await expectFocus(page, '#pair-code-row', lang + ', after "Pair with this House"');

    await house.poll('Refused');
    await page.waitForSelector('#pair-wait', { state: 'hidden' });
    await expectFocus(page, '#pair-problem', lang + ', after a refused pairing');
    await press(page, [backTo('#btn-ask'), 'Enter'], lang + ', asking again');
    await page.waitForSelector('#pair-who:not([hidden]) #btn-pair');
    await press(page, [tabTo('#btn-pair'), 'Enter'], lang + ', pairing again');
    await page.waitForSelector('#pair-wait:not([hidden])');
    await expectFocus(page, '#pair-code-row', lang + ', after pairing again');

    await house.poll('Approved');
    await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue');
    await expectFocus(page, '#view-first-contact h1', lang + ', once approved');
    await continueToRealm(page, lang + ', first contact');
    await expectFocus(page, '#view-realm .panel:not([hidden]) :is(h1, h2)', lang + ', after Continue');
  });
});

test('the language list gives the focus back to its button, in each language', async () => {
  await inEachLanguage(async (page, lang) => {
    const current = '#tolva-language-picker .language-current';
    const choice = `#tolva-language-picker .language-choice[data-lang="${lang}"]`;
    await page.waitForSelector(current);
    await page.focus(current);
    for (const [closed, keys] of [['Escape', ['Escape']], ['a choice', ['Enter']]]) {
      await press(page, ['Enter', tabTo(choice)], `${lang}, before ${closed}`);
      await press(page, keys, `${lang}, ${closed}`);
      await page.waitForSelector('#tolva-language-picker .language-list', { state: 'hidden' });
      await expectFocus(page, current, `${lang}, after ${closed}`);
    }
    assert.equal(await page.getAttribute('html', 'data-tolva-lang'), lang, 'the language chosen is the one shown');
  });
});
