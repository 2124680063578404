'use strict';
// The keys a focused control takes are its own, in both engines (Debian's chromium through Playwright, and
// WebKitGTK, the engine of the app's window, through WebKitWebDriver), in English and in Arabic, at three
// sizes: support/reading_place.js's readingKeys, on one desktop paired to the fake House with a conversation
// long enough to scroll, its weather and clocks modules started.

const test = require('node:test');
const { useModuleWorld } = require('./support/module_world');
const { engines } = require('./support/engines');
const { readingKeys } = require('./support/reading_place');

const world = useModuleWorld(test, { hostname: 'reading-keys-desktop', ready: true, webkit: true, messages: 60 });
const ENGINES = engines(world);

const keys = (engine, lang) => readingKeys(world, ENGINES[engine], engine, lang);

test('the keys of a focused control are its own in chromium, in en', () => keys('chromium', 'en'));
test('the keys of a focused control are its own in chromium, in ar', () => keys('chromium', 'ar'));
test('the keys of a focused control are its own in webkit, in en', () => keys('webkit', 'en'));
test('the keys of a focused control are its own in webkit, in ar', () => keys('webkit', 'ar'));
