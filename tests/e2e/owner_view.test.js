'use strict';
// The owner's scroll and focus stay where the owner put them, with real key and wheel events, in both
// engines (Debian's chromium through Playwright, and WebKitGTK, the engine of the app's window, through
// WebKitWebDriver), in English and in Arabic. One desktop paired to the fake House, its weather and clocks
// modules started, the conversation long enough to scroll:
// - while the realm's panels scroll their own content, the page area beneath them never scrolls: with each
//   panel shown its scroll height is its height (nothing positioned inside a panel, such as the composer's
//   visually hidden label, makes it taller than it looks), at 960x640 and 1280x820;
// - PageUp with the focus in the composer pages the conversation, not the page area; PageDown and a key
//   typed into the composer bring the composer back into view;
// - the thread the owner wheeled up to read stays where the owner put it while House messages arrive, and
//   the focus stays in the composer; a key typed into it brings it back, and at the foot of the thread the
//   composer then stays in view as messages arrive;
// - the foot is followed by where the owner left the view, whatever holds the focus (the composer, or
//   nothing after a click on a message): at the foot House messages keep it in view, one wheel
//   notch up (120 px, the composer still showing in part) they leave the view where the owner put it;
// - the thread wheeled three notches up from the composer with its text, then a House message: a key that
//   moves the caret in the composer (an arrow, Home or End, with or without Ctrl, also where the caret
//   cannot move) brings the composer whole into view, and the next House message keeps it there;
// - the thread read from its top, the focus left in the composer: the window changes size (960x640 to
//   1280x820 and back) and a key typed at once brings the composer whole into view, though the engine may
//   tell the page of the new size only after the key, and the next House message keeps it there;
// - a dialog the owner scrolled away (the world clocks' picker, the weather sheet) stays where the owner
//   put it while what stands above it grows and while the window changes size (the window's engine brings
//   the field with the focus into view on its own as the field changes width); the focus stays in it; the
//   owner's wheel back to it and a key typed into it bring it back, and closed it gives the focus back to
//   its button;
// - the weather sheet, taller than its view at 960x640 and read a little further down, stays where the
//   owner read while what stands above it grows, and a wheel notch further takes the view on;
// - "Off" and "Forget this place" pressed with the keyboard in the weather sheet leave the focus, once the
//   module is quiet and the card gone, on the next control of Home after the card's slot (the world
//   clocks' button), never on the body.
// In chromium alone, through its real input method composition: Ctrl+Enter while an input method composes
// in the composer sends nothing (the composed text, once committed, is what Ctrl+Enter sends), and Enter
// while it composes in the conversation search opens no conversation.
// Each engine's walk notes every fault and goes on, so one fault hides no other.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useModuleWorld } = require('./support/module_world');
const { engines, soft, check, until, expectFocus, keyTo, toRealm, inView, wholeInView, growHome } = require('./support/engines');
const { press, compose } = require('./support/keyboard');
const { eventually } = require('./support/poll');

const LANGS = ['en', 'ar'];
const SIZES = [[960, 640], [1280, 820]];
const CONTEXTS = ['today', 'home', 'work', 'life', 'tolva'];
const CARD = '[data-tl-weather-slot="home"]';
const BERLIN = { action: 'set', label: 'Berlin', latitude: 52.52, longitude: 13.405, units: 'celsius', consent: true };

const world = useModuleWorld(test, {
  hostname: 'owner-view-desktop', ready: true, webkit: true, messages: 16,
});

const ENGINES = engines(world);

// Runs in the page: how far the page area and the conversation's panels are scrolled, and how far they can be.
function scrolled() {
  const stage = document.getElementById('stage');
  const panels = document.getElementById('panels');
  return {
    stage: { top: Math.round(stage.scrollTop), height: stage.scrollHeight, seen: stage.clientHeight },
    panels: { top: Math.round(panels.scrollTop), height: panels.scrollHeight, seen: panels.clientHeight },
  };
}

// The House says `count` messages; the newest shows in the thread.
async function houseSaysShown(d, count, where) {
  const seq = await world.houseSays(count);
  await until(d, (n) => !!document.querySelector(`#thread li[data-seq="${n}"]`), seq, `${where}: message ${seq} shows`);
}

// With each panel of the realm shown, at each size, the page area is exactly as tall as it looks.
async function pageAreaStill(d, where, problems) {
  for (const [width, height] of SIZES) {
    await d.setViewport(width, height);
    for (const context of CONTEXTS) {
      await d.evaluate((c) => document.getElementById('context-' + c).click(), context);
      await until(d, (c) => !document.getElementById('panel-' + c).hidden, context, `${where}: the ${context} panel`);
      await d.frames();
      const at = await d.evaluate(scrolled);
      soft(problems, () => assert.deepEqual([at.stage.height, at.stage.top], [at.stage.seen, 0],
        `${where} at ${width}x${height}, ${context} shown: the page area scrolls (${JSON.stringify(at.stage)})`));
    }
  }
}

// The composer in view, with the focus, once `what` is done: whole, or (`caret`) as far as the engines bring
// a field into view for a key typed into it, the line being written.
async function composerBack(d, where, what, { caret = false } = {}) {
  let at = null;
  await eventually(async () => {
    at = await d.evaluate(inView, '#composer');
    return caret ? at.top < at.to - 16 && at.bottom > at.from + 16 : wholeInView(at);
  }, () => `${where}: the composer is not back in view after ${what}: ${JSON.stringify(at)}`);
  await expectFocus(d, '#input', `${where}, after ${what}`);
}

// The owner types `key` into the composer: it comes whole into view, with the focus.
async function typedInComposer(d, where, key) {
  await d.evaluate(() => document.getElementById('input').focus());
  await d.type(key);
  await composerBack(d, where, 'a key typed');
}

// PageUp in the composer pages the panels, never the page area; PageDown and a typed key bring it back.
async function pageUpInComposer(d, where, problems) {
  await typedInComposer(d, where, 'a');
  await d.press('PageUp');
  await d.frames();
  const up = await d.evaluate(scrolled);
  soft(problems, () => assert.equal(up.stage.top, 0, `${where}: PageUp in the composer scrolled the page area: ${JSON.stringify(up)}`));
  await d.press('PageDown');
  await d.type('b');
  await check(problems, () => composerBack(d, where, 'PageUp, PageDown and a key typed', { caret: true }));
  const after = await d.evaluate(scrolled);
  soft(problems, () => assert.equal(after.stage.top, 0, `${where}: the page area stays where it was: ${JSON.stringify(after)}`));
}

// The mouse wheel turned by `deltaY` over the panels. The wheel may glide: the view the owner chose is the
// one it comes to rest at, once `moved(at)` holds (it may be async). Answers where the panels rest.
async function wheelToRest(d, where, deltaY, moved) {
  await d.wheel('#panels', deltaY);
  let was = null;
  await eventually(async () => {
    const now = await d.evaluate(scrolled);
    await d.frames();
    was = await d.evaluate(scrolled);
    return now.panels.top === was.panels.top && await moved(was);
  }, () => `${where}: the wheel (${deltaY}) scrolled the panels: ${JSON.stringify(was)}`);
  return was;
}

// The owner wheels the thread up to read; House messages arrive; the view stays, the focus in the composer.
async function readingBack(d, where, problems) {
  await typedInComposer(d, where, 'c');
  const foot = await d.evaluate(scrolled);
  const was = await wheelToRest(d, where, -Math.round(foot.panels.seen * 0.8),
    (at) => at.panels.top < foot.panels.top - foot.panels.seen / 2);
  await houseSaysShown(d, 2, where);
  await d.frames();
  const now = await d.evaluate(scrolled);
  soft(problems, () => assert.equal(now.panels.top, was.panels.top,
    `${where}: a House message moved the thread the owner scrolled up (${was.panels.top} to ${now.panels.top} of ${now.panels.height - now.panels.seen})`));
  await check(problems, () => expectFocus(d, '#input', `${where}, after a House message`));
  await d.type('d');
  await check(problems, () => composerBack(d, where, 'the owner scrolled up and typed a key', { caret: true }));
  // Back at the foot, the composer stays in view as the House goes on.
  await houseSaysShown(d, 2, where);
  await check(problems, () => composerBack(d, where, 'House messages at the foot of the thread'));
}

// How far from the foot of the panels the view still counts as at the foot.
const FOOT = 2;
const atTheFoot = (at) => at.panels.top >= at.panels.height - at.panels.seen - FOOT;

// Where the owner left the view, not the focus, says whether House messages take it along: the owner at the
// foot, with the focus in the composer (a key typed) or outside it (a click on a message), then one wheel
// notch up or not.
const FOOT_CASES = [
  { focus: 'composer', notch: false }, { focus: 'composer', notch: true },
  { focus: 'a message', notch: false }, { focus: 'a message', notch: true },
];

async function footFollowed(d, where, problems) {
  for (const { focus, notch } of FOOT_CASES) {
    const at = `${where}, the focus on ${focus}${notch ? ', one notch up' : ''}`;
    await atFoot(d);
    if (focus === 'composer') {
      await typedInComposer(d, at, 'e');
    } else {
      await d.click('#thread li:last-child');
      await eventually(async () => atTheFoot(await d.evaluate(scrolled)), `${at}: the panels at their foot once a message is clicked`);
    }
    const foot = await d.evaluate(scrolled);
    const was = notch ? await wheelToRest(d, at, -120, (now) => now.panels.top < foot.panels.top) : foot;
    const focused = await d.evaluate(() => document.activeElement.id || document.activeElement.tagName);
    await houseSaysShown(d, 1, at);
    await d.frames();
    if (notch) {
      const now = await d.evaluate(scrolled);
      soft(problems, () => assert.equal(now.panels.top, was.panels.top,
        `${at}: a House message moved the view (${was.panels.top} to ${now.panels.top} of ${now.panels.height - now.panels.seen})`));
    } else {
      let now = null;
      await check(problems, () => eventually(async () => {
        now = await d.evaluate(scrolled);
        return atTheFoot(now);
      }, () => `${at}: a House message left the foot out of view: ${JSON.stringify(now)}`));
    }
    const still = await d.evaluate(() => document.activeElement.id || document.activeElement.tagName);
    soft(problems, () => assert.equal(still, focused, `${at}: the focus moved as the House spoke`));
    if (focus !== 'composer' || !notch) continue;
    // The owner goes on: a key typed brings the composer back whole, and the foot follows the House again.
    await d.type('f');
    await check(problems, () => composerBack(d, at, 'a key typed'));
    await houseSaysShown(d, 1, at);
    await check(problems, () => composerBack(d, at, 'a House message once the owner typed on'));
  }
}

// The keys that move the caret in the composer, each at one of the sizes, pressed one after the other from
// the end of the text typed: at 960x640 Control+End and End, where the caret cannot move, Home, which moves
// it, then Control+Home and ArrowUp at the start of the text, where they cannot; at 1280x820 ArrowDown at
// the end of the text, where it cannot, then ArrowLeft, Control+ArrowLeft and ArrowRight, which move it.
const CARET_KEYS = [
  [[960, 640], ['Control+End', 'End', 'Home', 'Control+Home', 'ArrowUp']],
  [[1280, 820], ['ArrowDown', 'ArrowLeft', 'Control+ArrowLeft', 'ArrowRight']],
];

// The owner wheels three notches up from the composer with its text, a House message comes, and the owner
// presses a key that moves the caret: the composer comes back whole, and the foot is followed from there,
// where the next key's round starts.
async function caretKeys(d, where, engine, problems) {
  for (const [[width, height], keys] of CARET_KEYS) {
    await d.setViewport(width, height);
    await atFoot(d);
    const sized = `${where} at ${width}x${height}`;
    await check(problems, () => typedInComposer(d, sized, 'g'));
    for (const key of keys) {
      const at = `${sized}, ${key} in the composer`;
      const foot = await d.evaluate(scrolled);
      await wheelToRest(d, at, -360, (now) => now.panels.top < foot.panels.top - 240);
      await houseSaysShown(d, 1, at);
      await d.frames();
      await d.press(key);
      await check(problems, () => composerBack(d, at, key));
      await houseSaysShown(d, 1, at);
      await check(problems, () => composerBack(d, at, `${key} and a House message`));
    }
  }
}

// The owner reads the thread from its top, the focus left in the composer with its text; the window changes
// size and the owner types on at once: the composer comes whole into view and stays there as House messages
// arrive. The engines tell the page of the new size at their next frame, which may come after the key.
async function resizedAndTyped(d, where, problems) {
  await typedInComposer(d, where, 'h');
  const foot = await d.evaluate(scrolled);
  await wheelToRest(d, where, -foot.panels.height, (now) => now.panels.top === 0);
  const [width, height] = await d.evaluate(() => [window.innerWidth, window.innerHeight]);
  const [w, h] = SIZES.find(([other]) => other !== width);
  const at = `${where}, the window then at ${w}x${h}`;
  await d.setViewport(w, h);
  await d.type('i');
  await check(problems, () => composerBack(d, at, 'a key typed at once'));
  await houseSaysShown(d, 1, at);
  await check(problems, () => composerBack(d, at, 'a House message'));
  await d.setViewport(width, height);
}

async function weatherOn() {
  const set = await world.bridge.call('tolva_weather', { request: BERLIN });
  assert.equal(set.outcome, 'resolve', 'set: ' + JSON.stringify(set.value));
}

// Off and Forget this place, pressed with the keyboard in the sheet opened from the card's settings button.
async function weatherOff(d, where, problems) {
  for (const [action, button] of [['off', '.tl-weather-off'], ['forget', '.tl-weather-forget']]) {
    const at = `${where}, ${action}`;
    // The page's card takes the place as it mounts: before the page opened, and again as the module comes
    // back from quiet.
    if (action !== 'off') await weatherOn();
    await d.evaluate(() => document.getElementById('context-home').click());
    await until(d, (c) => {
      const place = document.querySelector(c + ' .tl-weather-place');
      return !!place && place.textContent === 'Berlin' && !!document.querySelector('#panel-home .tl-clocks-add');
    }, CARD, at + ': the weather card with its place, and the clocks');
    await d.evaluate((c) => document.querySelector(c + ' .tl-weather-settings').focus(), CARD);
    await d.press('Enter');
    await until(d, (s) => !!document.querySelector(s), CARD + ' .tl-weather-sheet ' + button, at + ': the sheet');
    await keyTo(d, 'Tab', CARD + ' ' + button, at);
    await d.press('Enter');
    await until(d, (c) => !document.querySelector(c + ' .tl-weather-card'), CARD, at + ': the module goes quiet and the card goes');
    await check(problems, () => expectFocus(d, '#panel-home .tl-clocks-add', at + ', once the card is gone'));
    // The owner goes on from there: the clocks' button opens its picker, and closing it gives the focus back.
    await d.press('Enter');
    await check(problems, () => until(d, (s) => !!document.querySelector(s), '#panel-home .tl-clocks-picker',
      at + ': the clocks picker opens from where the focus landed'));
    await d.press('Escape');
    await until(d, (s) => !document.querySelector(s), '#panel-home .tl-clocks-picker', at + ': the picker closes');
    await check(problems, () => expectFocus(d, '#panel-home .tl-clocks-add', at + ', once the picker closed'));
  }
}

// The dialogs of Home, each opened from its button, each with the focus in its search field once open.
const SHEET = { name: 'the weather sheet', opener: CARD + ' .tl-weather-settings', dialog: CARD + ' .tl-weather-sheet' };
const DIALOGS = [
  { name: 'the clocks picker', opener: '#panel-home .tl-clocks-add', dialog: '#panel-home .tl-clocks-picker' }, SHEET,
];

// Runs in the page: whether the element `selector` lies wholly outside what the panels show.
function away(selector) {
  const r = document.querySelector(selector).getBoundingClientRect();
  const box = document.getElementById('panels').getBoundingClientRect();
  return r.top >= box.bottom || r.bottom <= box.top;
}

// Home at 960x640 with room above its dialogs, so that the owner can scroll them out of view, and with
// `walk` run on each of `dialogs` opened from its button; each is closed again, and the room taken away,
// whatever the walk found, so one fault leaves the walks after it alone.
async function eachDialog(d, where, problems, walk, dialogs = DIALOGS) {
  await d.setViewport(960, 640);
  await d.evaluate(() => document.getElementById('context-home').click());
  await until(d, (c) => !!document.querySelector('#panel-home .tl-clocks-add') && !!document.querySelector(c + ' .tl-weather-settings'),
    CARD, `${where}: the clocks and the weather card`);
  await d.evaluate(growHome, { name: 'test-room', height: 1200 });
  try {
    for (const { name, opener, dialog } of dialogs) {
      const at = `${where}, ${name}`;
      await d.setViewport(960, 640);
      await d.evaluate((s) => document.querySelector(s).focus(), opener);
      await d.press('Enter');
      await until(d, (s) => !!document.querySelector(s), dialog, `${at}: it opens`);
      // The window's engine scrolls on a thread of its own: the dialog's own scroll into view, once drawn,
      // is done with before the owner's wheel, which it would otherwise undo.
      await d.frames();
      await d.frames();
      try {
        await check(problems, () => walk(d, at, problems, dialog));
      } finally {
        if (await d.evaluate((s) => !!document.querySelector(s), dialog)) {
          await d.press('Escape');
          await until(d, (s) => !document.querySelector(s), dialog, `${at}: it closes`);
          await check(problems, () => expectFocus(d, opener, `${at}, closed`));
        }
        await d.evaluate(() => document.querySelectorAll('#panel-home .test-grown').forEach((e) => e.remove()));
      }
    }
  } finally {
    await d.evaluate(() => document.querySelectorAll('#panel-home .test-room, #panel-home .test-grown').forEach((e) => e.remove()));
  }
}

// A dialog the owner scrolled away stays where the owner put it while what stands above it grows (as a card
// does when its answer arrives) and while the window changes size, there and back; the focus stays in it.
async function leftAway(d, where, problems, dialog) {
  const was = await wheelToRest(d, where, -2000, () => d.evaluate(away, dialog));
  await d.evaluate(growHome, { name: 'test-grown', height: 400, after: '#panel-home .test-room' });
  await d.frames();
  await d.frames();
  const now = await d.evaluate(scrolled);
  soft(problems, () => assert.equal(now.panels.top, was.panels.top,
    `${where}: what grew above the dialog the owner scrolled away moved the view (${was.panels.top} to ${now.panels.top})`));
  for (const [width, height] of [[1280, 820], [960, 640]]) {
    await d.setViewport(width, height);
    await d.frames();
    await d.frames();
    const then = await d.evaluate(scrolled);
    const gone = await d.evaluate(away, dialog);
    soft(problems, () => assert.ok(then.panels.top === was.panels.top && gone,
      `${where}: the window at ${width}x${height} moved the view the owner left (${was.panels.top} to ${then.panels.top}, the dialog ${gone ? 'away' : 'back'})`));
  }
  await check(problems, () => expectFocus(d, dialog + ' *', `${where}, the dialog scrolled away`));
  // The owner goes on: wheels back down to the dialog, which stays where the wheel brought it, and types
  // into its field, which stays in view.
  const back = await d.evaluate(belowPanelsTop, dialog);
  const rest = await wheelToRest(d, where, back - 20, async () => !(await d.evaluate(away, dialog)));
  await d.frames();
  await d.frames();
  const read = await d.evaluate(scrolled);
  soft(problems, () => assert.equal(read.panels.top, rest.panels.top,
    `${where}: the view the owner wheeled back to the dialog moved (${rest.panels.top} to ${read.panels.top})`));
  await d.type('a');
  await check(problems, () => until(d, (s) => {
    const field = document.activeElement.getBoundingClientRect();
    const box = document.getElementById('panels').getBoundingClientRect();
    return document.querySelector(s).contains(document.activeElement) && field.top >= box.top && field.bottom <= box.bottom;
  }, dialog, `${where}: the field the owner typed into shows`));
}

// Runs in the page: how far the top of `selector` stands below the top of what the panels show.
function belowPanelsTop(selector) {
  const panels = document.getElementById('panels');
  return Math.round(document.querySelector(selector).getBoundingClientRect().top - panels.getBoundingClientRect().top - panels.clientTop);
}

// The weather sheet, taller than its view at 960x640, read a little further down (less than a wheel
// notch): what stands above it grows, and the sheet stays where the owner read, the focus in it.
async function readInSheet(d, where, problems, dialog) {
  const opened = await d.evaluate(scrolled);
  const tall = await d.evaluate((s) => document.querySelector(s).getBoundingClientRect().height, dialog);
  assert.ok(tall > opened.panels.seen, `${where}: the sheet (${tall} px) is taller than its view (${opened.panels.seen} px)`);
  await wheelToRest(d, where, 50, (at) => at.panels.top > opened.panels.top);
  const read = await d.evaluate(belowPanelsTop, dialog);
  await d.evaluate(growHome, { name: 'test-grown', height: 100 });
  await d.frames();
  await d.frames();
  const now = await d.evaluate(belowPanelsTop, dialog);
  soft(problems, () => assert.ok(Math.abs(now - read) <= 1,
    `${where}: what grew above the sheet moved it from where the owner read (its top ${read} to ${now} px below the view's)`));
  await check(problems, () => expectFocus(d, dialog + ' *', `${where}, read further down`));
  // The owner goes on reading, a wheel notch further: the view goes where the wheel takes it.
  const grown = await d.evaluate(scrolled);
  const more = await wheelToRest(d, where, 120, (at) => at.panels.top > grown.panels.top);
  await d.frames();
  const after = await d.evaluate(scrolled);
  soft(problems, () => assert.equal(after.panels.top, more.panels.top,
    `${where}: the sheet read a notch further moved back (${more.panels.top} to ${after.panels.top})`));
}

// Chromium's input method: what it composes is its own until it commits it.
async function inputMethodKeys(d, where, problems) {
  const page = d.page;
  await d.evaluate(() => document.getElementById('context-tolva').click());
  await d.evaluate(() => document.getElementById('input').focus());
  await press(page, ['Control+A', 'Backspace', compose('nihao'), 'Control+Enter'], where);
  await page.keyboard.insertText('\u4f60\u597d');
  await press(page, ['Control+Enter'], where);
  await eventually(() => d.calls.some((c) => c.name === 'save_draft'), `${where}: Ctrl+Enter sends the committed text`);
  const sent = d.calls.filter((c) => c.name === 'save_draft').map((c) => JSON.parse(c.body).text);
  soft(problems, () => assert.deepEqual(sent, ['\u4f60\u597d'], `${where}: what Ctrl+Enter sent while the input method composed, then once it committed: ${JSON.stringify(sent)}`));

  // The conversation search in the top bar: Enter while composing opens nothing.
  await d.setViewport(1600, 900);
  await d.evaluate(() => document.getElementById('context-home').click());
  await until(d, () => !!document.getElementById('global-search').offsetParent, undefined, `${where}: the top bar's search`);
  await d.evaluate(() => document.getElementById('global-search').focus());
  await press(page, [compose('tolva'), 'Enter'], where);
  await d.frames();
  const home = await d.evaluate(() => !document.getElementById('panel-home').hidden);
  soft(problems, () => assert.ok(home, `${where}: Enter while the input method composes in the search opened a conversation`));
  await press(page, [compose(''), 'Enter'], where);
  await until(d, () => !document.getElementById('panel-tolva').hidden, undefined, `${where}: Enter opens the first match`);
}

// The thread back at its foot and the page area at its top, so that one walk starts as the last left it
// whatever a fault did to the view.
async function atFoot(d) {
  await d.evaluate(() => {
    document.getElementById('context-tolva').click();
    document.getElementById('stage').scrollTop = 0;
    const panels = document.getElementById('panels');
    panels.scrollTop = panels.scrollHeight;
  });
  await until(d, () => !document.getElementById('panel-tolva').hidden, undefined, `${d.name}: the conversation`);
}

// The conversation: the page area beneath the panels, PageUp, reading back, the foot and a key typed as the
// window changes size; in chromium, the input method's keys.
async function conversation(d, where, engine, problems) {
  await check(problems, () => pageAreaStill(d, where, problems));
  for (const [width, height] of SIZES) {
    await d.setViewport(width, height);
    for (const item of [pageUpInComposer, readingBack, footFollowed, resizedAndTyped]) {
      await atFoot(d);
      await check(problems, () => item(d, `${where} at ${width}x${height}`, problems));
    }
  }
  await d.setViewport(1280, 820);
  if (engine === 'chromium') await check(problems, () => inputMethodKeys(d, where, problems));
}

// Home: its dialogs scrolled away and read further down, then Off and Forget this place.
async function home(d, where, engine, problems) {
  await check(problems, () => eachDialog(d, where, problems, leftAway));
  await check(problems, () => eachDialog(d, where, problems, readInSheet, [SHEET]));
  await d.setViewport(1280, 820);
  await check(problems, () => weatherOff(d, where, problems));
}

// One engine's walk of `part`, on a page opened in each language with weather on.
async function walk(engine, part) {
  const problems = [];
  for (const lang of LANGS) {
    const where = `${engine} in ${lang}`;
    await weatherOn();
    const d = await ENGINES[engine](lang);
    await d.setViewport(1280, 820);
    await toRealm(d, lang, 'tolva');
    await part(d, where, engine, problems);
    assert.deepEqual(d.errors.filter((e) => !e.includes('status of 4')), [], where);
    await d.close();
  }
  assert.deepEqual(problems, []);
}

test('the conversation stays where the owner put it in the browser, in each language', () => walk('chromium', conversation));

test('a key that moves the caret brings the composer back whole in the browser, in each language', () => walk('chromium', caretKeys));

test('Home\'s dialogs stay where the owner put them in the browser, in each language', () => walk('chromium', home));

test('the conversation stays where the owner put it in the window\'s engine, in each language', () => walk('webkit', conversation));

test('a key that moves the caret brings the composer back whole in the window\'s engine, in each language', () => walk('webkit', caretKeys));

test('Home\'s dialogs stay where the owner put them in the window\'s engine, in each language', () => walk('webkit', home));
