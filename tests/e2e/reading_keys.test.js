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

for (const engine of ['chromium', 'webkit']) {
  for (const lang of ['en', 'ar']) {
    test(`the keys of a focused control are its own in ${engine}, in ${lang}`, () => readingKeys(world, ENGINES[engine], engine, lang));
  }
}
