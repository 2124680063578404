'use strict';
// The page in every language, walked as a new owner walks it on a fresh profile against the fake House:
// core setup, onboarding (every screen), local mail, pairing (ask, pair, waiting), first contact and the
// realm's panels (Today, Home with the calendar and the world clocks, Work, Life with the local profile,
// family, records and the module cards, Tolva). On each screen the page is shown in Chinese, Hindi,
// Spanish and Arabic, and any English sentence left on screen fails the test; only names and codes stay.
// One screenshot per language of the Life panel is kept in the test output.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, shot, useHouseWorld } = require('./support/page');
const { englishLeft } = require('./support/languages');

const CODE = '482913';
// The fixtures' own names, shown as written.
const NAMES = ['Ada', 'fake', 'desktop'];

const world = useHouseWorld(test, { env: { HOSTNAME: 'page-languages-desktop' } });

test('every screen of a first walk shows no English in zh, hi, es and ar', async () => {
  const { page, errors } = await openPage(world.browser, world.bridge);
  await page.setViewportSize({ width: 1440, height: 1800 });
  const left = {};
  async function look(screen, options) {
    const found = await englishLeft(page, { names: NAMES, ...options });
    if (Object.keys(found).length) left[screen] = found;
  }

  // Core setup, step by step.
  await page.waitForSelector('#tolva-core-root[data-open="true"] #core-check-machine');
  await look('core setup: welcome');
  await page.click('#core-check-machine');
  await page.waitForSelector('#core-configure');
  await look('core setup: this computer');
  await page.click('#core-configure');
  await page.waitForSelector('#core-prepare');
  await look('core setup: plan');
  await page.click('#core-prepare');
  await page.waitForSelector('#core-ack');
  await look('core setup: disclosures');
  await page.check('#core-ack');
  await page.click('#core-accept');
  await page.waitForSelector('#core-complete');
  await look('core setup: done');
  await page.click('#core-complete');

  // Onboarding: every screen of the walk, with its choices.
  await page.waitForSelector('#tolva-onboarding-root:not([hidden]) .onboarding');
  for (let step = 1; ; step++) {
    await page.waitForFunction((n) => {
      const s = document.querySelector('.onboarding-step');
      const machine = document.getElementById('onboarding-machine');
      return s && s.textContent.startsWith('Step ' + n + ' ') && (!machine || machine.textContent !== 'Checking this computer\u2026');
    }, step);
    await look('onboarding: step ' + step);
    if (!(await page.isVisible('#onboarding-next'))) break;
    await page.click('#onboarding-next');
  }
  await page.click('#tolva-onboarding-root .onboarding-close');
  await page.waitForSelector('#view-local-mail:not([hidden])');
  await look('local mail');

  // Pairing: the view, the House's identity, the waiting code.
  await page.click('#btn-local-mail-pair');
  await page.waitForSelector('#view-pair:not([hidden]):not([inert])');
  await look('pairing');
  await page.click('#btn-local-house');
  await page.click('#btn-ask');
  await page.waitForSelector('#pair-who:not([hidden])');
  await look('pairing: the House');
  await page.click('#btn-pair');
  await page.waitForSelector('#pair-wait:not([hidden])');
  assert.equal(await page.textContent('#pair-code'), CODE);
  await look('pairing: waiting');

  // First contact, then the realm's panels.
  await world.house.poll('Approved');
  await page.waitForSelector('#view-first-contact:not([hidden]) #first-contact-continue');
  await look('first contact');
  await page.fill('#first-contact-owner', 'Ada');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.waitForFunction(() => document.getElementById('conn').textContent !== 'Connecting');
  for (const context of ['today', 'home', 'work', 'life', 'tolva']) {
    await page.click('#context-' + context);
    await page.waitForSelector('#panel-' + context + ':not([hidden])');
    if (context === 'home') await page.waitForSelector('#panel-home .tl-clocks, #panel-home [data-tolva-module-slot] *', { state: 'attached' });
    if (context === 'life') await page.waitForSelector('#brask-family [data-family="accounts"]', { state: 'attached' });
    const options = context === 'life' ? { shot: (lang) => shot(page, `page-languages-life-${lang}.png`) } : {};
    await look('realm: ' + context, options);
  }

  assert.deepEqual(left, {}, 'English left on screen:\n' + JSON.stringify(left, null, 2));
  assert.deepEqual(errors, []);
  await page.close();
});
