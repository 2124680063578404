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

for (const engine of ['chromium', 'webkit']) {
  for (const lang of ['en', 'ar']) {
    test(`the conversation is read where the owner left it in ${engine}, in ${lang}`,
      () => readingPlace(world, ENGINES[engine], engine, lang, 'conversation'));
    test(`Home is read above a dialog where the owner left it in ${engine}, in ${lang}`,
      () => readingPlace(world, ENGINES[engine], engine, lang, 'dialog'));
  }
}
