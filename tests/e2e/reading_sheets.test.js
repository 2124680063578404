'use strict';
// Where the owner reads in a dialog's sheet that holds the keyboard holds through resizes, in both engines
// (Debian's chromium through Playwright, and WebKitGTK, the engine of the app's window, through
// WebKitWebDriver), in English and in Arabic: the table of support/reading_sheets.js. The weather sheet is
// read in one desktop paired to the fake House, its weather and clocks modules started; core setup in an app
// of its own, before its setup.

const test = require('node:test');
const { useModuleWorld } = require('./support/module_world');
const { startBridge, stopCleanly } = require('./support/harness');
const { engines } = require('./support/engines');
const { readingSheets } = require('./support/reading_sheets');

const world = useModuleWorld(test, {
  hostname: 'reading-sheets-desktop', ready: true, webkit: true, messages: 3,
  prepare: async (w) => { w.core = await startBridge(); },
});
test.after(() => stopCleanly(world.core));

const walk = (engine, lang, part) => readingSheets({
  open: engines(world)[engine], core: engines({ ...world, bridge: world.core })[engine],
}, engine, lang, part);

test('the weather sheet is read whole or where the owner read it in chromium, in en', () => walk('chromium', 'en', 'weather'));
test('core setup is read where the owner read it in chromium, in en', () => walk('chromium', 'en', 'core'));
test('the weather sheet is read whole or where the owner read it in chromium, in ar', () => walk('chromium', 'ar', 'weather'));
test('core setup is read where the owner read it in chromium, in ar', () => walk('chromium', 'ar', 'core'));
test('the weather sheet is read whole or where the owner read it in webkit, in en', () => walk('webkit', 'en', 'weather'));
test('core setup is read where the owner read it in webkit, in en', () => walk('webkit', 'en', 'core'));
test('the weather sheet is read whole or where the owner read it in webkit, in ar', () => walk('webkit', 'ar', 'weather'));
test('core setup is read where the owner read it in webkit, in ar', () => walk('webkit', 'ar', 'core'));
