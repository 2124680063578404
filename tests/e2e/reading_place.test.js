'use strict';
// Where the owner reads holds through every change that is not the owner's, in both engines (Debian's
// chromium through Playwright, and WebKitGTK, the engine of the app's window, through WebKitWebDriver), in
// English and in Arabic: the table of support/reading_place.js, one desktop paired to the fake House with a
// conversation long enough to scroll at every size, its weather and clocks modules started.

const test = require('node:test');
const { useModuleWorld } = require('./support/module_world');
const { engines } = require('./support/engines');
const { readingPlace } = require('./support/reading_place');

const world = useModuleWorld(test, { hostname: 'reading-place-desktop', ready: true, webkit: true, messages: 60 });
const ENGINES = engines(world);

const walk = (engine, lang, part) => readingPlace(world, ENGINES[engine], engine, lang, part);

test('the conversation is read where the owner left it in chromium, in en', () => walk('chromium', 'en', 'conversation'));
test('Home is read above a dialog where the owner left it in chromium, in en', () => walk('chromium', 'en', 'dialog'));
test('the conversation is read where the owner left it in chromium, in ar', () => walk('chromium', 'ar', 'conversation'));
test('Home is read above a dialog where the owner left it in chromium, in ar', () => walk('chromium', 'ar', 'dialog'));
test('the conversation is read where the owner left it in webkit, in en', () => walk('webkit', 'en', 'conversation'));
test('Home is read above a dialog where the owner left it in webkit, in en', () => walk('webkit', 'en', 'dialog'));
test('the conversation is read where the owner left it in webkit, in ar', () => walk('webkit', 'ar', 'conversation'));
test('Home is read above a dialog where the owner left it in webkit, in ar', () => walk('webkit', 'ar', 'dialog'));
