'use strict';
// Where the owner reads, held through every change that is not the owner's, in one engine and language: a
// table of where the owner reads (set by the owner's own moves) crossed with what changes. Each case reads
// the item the owner sees first before the change and after it, and fails when it is another item, when the
// line read moved by more than a line, or when the panel shows none of what it holds. A change the owner
// makes (a wheel notch, a caret key) names where it leads instead.
//
// Where the owner reads, in the conversation (the focus left in the composer, as after writing and reading
// back): the thread's top, its middle, one and three wheel notches above the foot, the foot itself, and, once
// a message was clicked (the focus on none of the page's fields), one notch above the foot and one line above
// it by the arrow key; in the narrow layout, a notch past the foot towards the activity rail; in Home,
// the rows above the world clocks' picker, whose one-line field holds the focus, scrolled out of view.
// What changes: the window widened, narrowed, into the narrow layout (where the page area scrolls the
// panels) and out of it, several sizes one after another, House messages arriving (also in the narrow
// layout, past the foot), another context shown and this one again (also both before the engine draws
// again), a wheel notch right after a resize (the engine may still have the focused field to bring into
// view), a key that moves the caret in the composer or in the picker's field (End, with the focus on none
// of them: the foot).

const assert = require('node:assert/strict');
const { until, stillHolds, toRealm, wholeInView, inView } = require('./engines');
const { eventually } = require('./poll');

const WIDE = [1280, 820];
const REGULAR = [960, 640];
const NARROW = [800, 600];
const NOTCH = 120;
const ROWS = 24;

// Runs in the page: what the owner reads in the panel shown. `box` is what scrolls it (the panels, or the
// page area in a narrow window). The item read is the first message, composer, row or dialog that shows at
// least a pixel below the top of the view; for a message read from its middle, the line read is the first
// character of its text whose line reaches below the top (a message whose text lies above the view gives
// way to the next). `offset` is how far the item's top, or the line's, stands from the view's top; `named`
// is where the item and line `read` ({item, char}) stand now. `foot` is how far the end of the panel's
// content (the composer, in the conversation) stands below the view, `rest` how far the box can still
// scroll down, `scrolled` how far it is scrolled.
function reading(read) {
  const panel = document.querySelector('#panels > .panel:not([hidden])');
  let box = panel.parentElement;
  while (box && !['auto', 'scroll'].includes(getComputedStyle(box).overflowY)) box = box.parentElement;
  const top = box.getBoundingClientRect().top + box.clientTop;
  const bottom = Math.min(top + box.clientHeight, document.getElementById('status-footer').getBoundingClientRect().top);
  const nameOf = (e) => (e.dataset.seq ? 'message ' + e.dataset.seq : e.dataset.row ? 'row ' + e.dataset.row : e.id || e.className);
  const items = [...panel.querySelectorAll('#thread > li, #composer, .test-row, .tl-clocks-picker')];
  const seen = items.filter((e) => {
    const r = e.getBoundingClientRect();
    return r.height > 0 && r.bottom > top + 1 && r.top < bottom - 1;
  });
  const range = document.createRange();
  const textOf = (e) => {
    const p = e.querySelector('.msg-body, .msg-event');
    return p && p.firstChild && p.firstChild.nodeType === 3 ? p.firstChild : null;
  };
  const charTop = (t, i) => {
    range.setStart(t, i);
    range.setEnd(t, i + 1);
    return range.getBoundingClientRect();
  };
  // The first character whose line reaches below the top, by a walk down the text's lines.
  const lineRead = (e) => {
    const t = textOf(e);
    if (!t) return null;
    for (let i = 0; i < t.data.length; i++) {
      const r = charTop(t, i);
      if (r.height && r.bottom > top) return i;
    }
    return null;
  };
  let first = null;
  for (const e of seen) {
    const r = e.getBoundingClientRect();
    if (r.top >= top) { first = { item: nameOf(e), char: null, offset: Math.round(r.top - top) }; break; }
    const i = lineRead(e);
    if (i !== null) { first = { item: nameOf(e), char: i, offset: Math.round(charTop(textOf(e), i).top - top) }; break; }
  }
  let named = null;
  const e = read ? items.find((x) => nameOf(x) === read.item) : null;
  if (e) {
    const r = read.char === null ? e.getBoundingClientRect() : charTop(textOf(e), read.char);
    named = { item: read.item, char: read.char, offset: Math.round(r.top - top), height: Math.round(r.height) };
  }
  const end = Math.max(...[...panel.children].filter((c) => c.getClientRects().length).map((c) => c.getBoundingClientRect().bottom));
  const body = document.querySelector('#thread .msg-body');
  return {
    size: `${innerWidth}x${innerHeight}`, box: box.id, shown: seen.length, ...(first || { item: null, char: null, offset: null }), named,
    line: body ? parseFloat(getComputedStyle(body).lineHeight) || 24 : 24,
    foot: Math.round(end - bottom), scrolled: Math.round(box.scrollTop), room: Math.round(bottom - top),
    rest: Math.round(box.scrollHeight - box.clientHeight - box.scrollTop),
  };
}

// Whether the item and line read before stand where they did, within a line, or `by` further down the view
// (a wheel notch up). Where the view cannot go that far (the item's place lies above the content's start or
// past its end once it wrapped), the view stands at that start or end instead, the item still in view.
function sameLine(before, after, by = 0) {
  const now = after.named;
  if (!now) return false;
  const want = before.offset + by;
  if (Math.abs(now.offset - want) <= after.line) return true;
  const inView = now.offset + (now.height || 0) > 0 && now.offset < after.room;
  return inView && ((after.scrolled <= 1 && now.offset < want) || (after.rest <= 1 && now.offset > want));
}

const atFootNow = (at) => at.foot <= 2;

// The box that scrolls what the owner reads, as a selector for the wheel.
const boxOf = (at) => '#' + at.box;

// Runs in the page: the rows the test puts at the top of Home, so that the owner can read above a dialog.
function roomAbove(rows) {
  const panel = document.getElementById('panel-home');
  if (panel.querySelector('.test-room')) return;
  const room = document.createElement('div');
  room.className = 'test-room';
  for (let i = 1; i <= rows; i++) {
    const row = document.createElement('p');
    row.className = 'test-row';
    row.dataset.row = String(i);
    row.textContent = 'Row ' + i;
    row.style.cssText = 'height: 56px; margin: 0;';
    room.appendChild(row);
  }
  panel.insertBefore(room, panel.firstChild);
}

function walker(world, d, where, problems) {
  const note = (message) => problems.push(message);
  const now = (read) => d.evaluate(reading, read);

  // The thread at its foot with the focus in the composer: a key typed there brings it whole.
  async function footInComposer() {
    await d.evaluate(() => {
      const input = document.getElementById('input');
      input.value = '';
      input.focus({ preventScroll: true });
    });
    await d.type('a');
    let at = null;
    let traced = null;
    await eventually(async () => {
      at = await now();
      traced = await d.evaluate(() => window.TolvaPlace && window.TolvaPlace.traced().slice(-8));
      return atFootNow(at);
    }, () => `${where}: the foot once a key is typed in the composer: ${JSON.stringify(at)} ${JSON.stringify(traced)}`);
  }

  // The foot, then a message clicked: the focus on none of the page's fields.
  async function messageClicked() {
    await footInComposer();
    await d.click('#thread li:last-child');
    await until(d, () => document.activeElement === document.body, undefined, `${where}: the focus leaves the composer`);
  }

  // The owner's small move from the foot, up (-1) or down (1), moves the view at least a line that way.
  async function leavesFoot(what, way, move) {
    const foot = await now();
    await move();
    await d.frames();
    const moved = await now();
    if ((moved.scrolled - foot.scrolled) * way < foot.line) {
      note(`${where}: ${what} left the foot by less than a line: ${JSON.stringify([foot, moved])}`);
    }
  }

  async function wheelBy(deltaY) {
    const at = await now();
    await d.wheel(boxOf(at), deltaY);
    await d.frames();
  }

  // Where the owner reads in the conversation, each reached from the foot by the owner's wheel.
  const CONVERSATION = [
    { name: 'the thread\'s top', async go() { await footInComposer(); await wheelBy(-100000); } },
    {
      name: 'the thread\'s middle',
      async go() {
        await footInComposer();
        await wheelBy(-100000);
        await wheelBy(Math.round((await now()).rest / 2) + 37);
      },
    },
    { name: 'one notch above the foot', async go() { await footInComposer(); await wheelBy(-NOTCH); } },
    { name: 'three notches above the foot', async go() { await footInComposer(); for (let i = 0; i < 3; i++) await wheelBy(-NOTCH); } },
    { name: 'one notch above the foot, a message clicked', async go() { await messageClicked(); await wheelBy(-NOTCH); } },
    {
      // Less than the room below the composer: the end still shows, yet the owner reads back.
      name: 'a line above the foot by the arrow key, a message clicked',
      async go() {
        await messageClicked();
        await leavesFoot('the arrow key', -1, () => d.press('ArrowUp'));
      },
    },
    { name: 'the foot, the focus in the composer', foot: true, go: footInComposer },
    {
      // The narrow layout stacks the activity rail below the conversation: a notch down from the foot reads
      // on past it.
      name: 'a notch past the foot in the narrow layout, towards the activity rail', narrow: true,
      async go() {
        await footInComposer();
        await leavesFoot('the wheel', 1, () => wheelBy(NOTCH));
      },
    },
  ];

  // Home with rows above the clocks picker, opened from its button with the focus in its field, the rows
  // read and the picker scrolled out of view below them.
  const ABOVE_PICKER = {
    name: 'the rows above the clocks picker, its field focused and out of view',
    dialog: true,
    async go() {
      await d.evaluate(() => document.getElementById('context-home').click());
      await until(d, () => !!document.querySelector('#panel-home .tl-clocks-add, #panel-home .tl-clocks-picker'), undefined, `${where}: the clocks`);
      await d.evaluate(roomAbove, ROWS);
      if (!(await d.evaluate(() => !!document.querySelector('#panel-home .tl-clocks-picker')))) {
        await d.evaluate(() => document.querySelector('#panel-home .tl-clocks-add').focus());
        await d.press('Enter');
        await until(d, () => !!document.querySelector('#panel-home .tl-clocks-picker'), undefined, `${where}: the picker opens`);
      }
      await d.evaluate(() => document.querySelector('#panel-home .tl-clocks-search').focus());
      await d.frames();
      // Up until the picker lies below the view, the view on the rows.
      await wheelBy(-100000);
      await wheelBy(ROWS * 56 / 2);
      const away = await d.evaluate(() => {
        const picker = document.querySelector('#panel-home .tl-clocks-picker').getBoundingClientRect();
        return picker.top > document.getElementById('status-footer').getBoundingClientRect().top;
      });
      assert.ok(away, `${where}: the picker is out of view below the rows`);
    },
  };

  const houseSays = async (count) => {
    const seq = await world.houseSays(count);
    await until(d, (n) => !!document.querySelector(`#thread li[data-seq="${n}"]`), seq, `${where}: message ${seq} shows`);
  };

  // What changes; `from` is the size the owner reads at before it. A change that is the owner's own move says
  // where it leads: `by` moves the line read (a wheel notch up moves it down the view), `whole` brings the
  // composer, or the picker, whole into view.
  const CHANGES = [
    { name: 'widened', from: REGULAR, run: () => d.setViewport(...WIDE) },
    { name: 'narrowed', from: WIDE, run: () => d.setViewport(...REGULAR) },
    { name: 'into the narrow layout', from: REGULAR, run: () => d.setViewport(...NARROW) },
    { name: 'out of the narrow layout', from: NARROW, run: () => d.setViewport(...WIDE) },
    {
      name: 'several quick resizes', from: WIDE,
      async run() { for (const size of [REGULAR, NARROW, WIDE, REGULAR, WIDE]) await d.setViewport(...size); },
    },
    { name: 'House messages arriving', from: REGULAR, run: () => houseSays(3) },
    { name: 'House messages arriving in the narrow layout', from: NARROW, narrow: true, run: () => houseSays(3) },
    {
      name: 'another context and back', from: WIDE, conversation: true,
      async run() {
        await d.click('#context-home');
        await until(d, () => !document.getElementById('panel-home').hidden, undefined, `${where}: Home`);
        await d.click('#context-tolva');
        await until(d, () => !document.getElementById('panel-tolva').hidden, undefined, `${where}: the conversation`);
      },
    },
    {
      // Both presses before the engine draws again, as on a busy machine: Home's shorter content clamps the
      // view as the second press is placed on the page, and nothing of a size has changed by the time the
      // conversation shows again.
      name: 'another context and back between two frames', from: WIDE, conversation: true,
      run: () => d.evaluate(() => {
        document.getElementById('context-home').click();
        document.getElementById('context-tolva').getBoundingClientRect();
        document.getElementById('context-tolva').click();
      }),
    },
    {
      name: 'a wheel notch right after a resize', from: WIDE, by: NOTCH,
      async run() {
        await d.setViewport(...REGULAR, { atOnce: true });
        await d.wheel('#panels', -NOTCH);
      },
    },
    {
      name: 'End (in the composer, a key that moves the caret), or ArrowLeft in the picker\'s field', from: REGULAR, whole: true,
      async run(read) {
        await d.press(read.dialog ? 'ArrowLeft' : 'End');
      },
    },
  ];

  // After the change, where the owner reads holds, and still holds a few frames later (the window's engine
  // brings a focused field into view some frames after a change of width).
  async function holds(what, expect, read) {
    const { held, at } = await stillHolds(d, () => now(read), expect);
    if (!held) note(`${what}: ${JSON.stringify(at)}`);
    return held;
  }

  async function oneCase(read, change) {
    const what = `${where}, ${read.name}, ${change.name}`;
    await d.setViewport(...change.from);
    await read.go();
    await d.frames();
    const before = await now();
    await change.run(read);
    if (change.whole) {
      if (read.dialog) {
        await holds(`${what}: the picker is not whole in view (before ${JSON.stringify(before)})`,
          async () => wholeInView(await d.evaluate(inView, '#panel-home .tl-clocks-picker')));
        return;
      }
      await holds(`${what}: the composer is not whole in view at the foot (before ${JSON.stringify(before)})`,
        (at) => atFootNow(at));
      await houseSays(1);
      await holds(`${what}: a House message left the foot (before ${JSON.stringify(before)})`, (at) => atFootNow(at));
      return;
    }
    if (read.foot) {
      const by = change.by || 0;
      await holds(`${what}: the view left the foot (before ${JSON.stringify(before)})`,
        (at) => at.shown > 0 && (by ? Math.abs(at.rest - by) <= at.line : atFootNow(at)));
      return;
    }
    await holds(`${what}: another item or line is read than before, ${JSON.stringify(before)}, or none`,
      (at) => at.shown > 0 && sameLine(before, at, change.by || 0), { item: before.item, char: before.char });
  }

  return { CONVERSATION, ABOVE_PICKER, CHANGES, oneCase, now, footInComposer, houseSays };
}

// A walk's start: the page of one engine in one language, at the wide size in the conversation, every
// scroll it makes traced.
async function startWalk(world, open, engine, lang) {
  const problems = [];
  const d = await open(lang);
  const where = `${engine} in ${lang}`;
  await d.setViewport(...WIDE);
  await toRealm(d, lang, 'tolva');
  await d.evaluate(() => window.TolvaPlace && window.TolvaPlace.trace(true));
  return { d, where, problems, walk: walker(world, d, where, problems) };
}

// Runs in the page: a drop-down list and a range below the rows at the top of Home, the owner's controls
// inside the box that scrolls Home (as the mail's lists, the weather sheet's, Family's and the motion
// slider are).
function controlsInHome() {
  const panel = document.getElementById('panel-home');
  if (panel.querySelector('.test-controls')) return;
  const controls = document.createElement('div');
  controls.className = 'test-controls';
  const select = document.createElement('select');
  select.id = 'test-select';
  select.setAttribute('aria-label', 'Choice');
  for (let i = 0; i < 30; i++) select.add(new Option('Choice ' + (i + 1), String(i)));
  const slider = document.createElement('input');
  slider.id = 'test-range';
  slider.type = 'range';
  slider.min = '0';
  slider.max = '100';
  slider.setAttribute('aria-label', 'Level');
  controls.append(select, slider);
  panel.querySelector('.test-room').after(controls);
}

// Runs in the page: the control's value, where it stands in the view, and how far the box around it is
// scrolled.
function controlAt(id) {
  const e = document.getElementById(id);
  let box = e.parentElement;
  while (box && !['auto', 'scroll'].includes(getComputedStyle(box).overflowY)) box = box.parentElement;
  return { value: e.value, focused: document.activeElement === e, scrolled: Math.round(box.scrollTop),
    top: Math.round(e.getBoundingClientRect().top - box.getBoundingClientRect().top) };
}

// The keys a focused control takes are its own, and a key that moves the caret in the composer keeps the
// composer whole at the foot: at each size, a drop-down list and a range in Home, each focused below rows
// that scroll, take PageDown and PageUp (their value moves, the view does not); the composer, with more
// lines typed than it shows, takes PageUp and PageDown at the foot and the view stays at the foot, the
// thread's end in view, also as House messages arrive.
async function readingKeys(world, open, engine, lang) {
  const { d, where, problems, walk } = await startWalk(world, open, engine, lang);
  const { now, footInComposer, houseSays } = walk;
  const traced = () => d.evaluate(() => window.TolvaPlace && window.TolvaPlace.traced().slice(-8));
  for (const size of [NARROW, REGULAR, WIDE]) {
    const at = `${where} at ${size.join('×')}`;
    await d.setViewport(...size);
    await d.evaluate(() => document.getElementById('context-home').click());
    await until(d, () => !document.getElementById('panel-home').hidden, undefined, `${at}: Home`);
    await d.evaluate(roomAbove, ROWS);
    await d.evaluate(controlsInHome);
    for (const [id, key, start] of [['test-select', 'PageDown', '0'], ['test-select', 'PageUp', '15'],
      ['test-range', 'PageUp', '50'], ['test-range', 'PageDown', '50']]) {
      // The control focused, the engine bringing it into view below the rows: the box can move either way.
      await d.evaluate(({ id, start }) => {
        const e = document.getElementById(id);
        e.value = start;
        e.focus();
      }, { id, start });
      await d.frames();
      const before = await d.evaluate(controlAt, id);
      await d.press(key);
      await d.frames();
      await d.frames();
      const after = await d.evaluate(controlAt, id);
      if (after.value === before.value || Math.abs(after.scrolled - before.scrolled) > 1 || !after.focused) {
        problems.push(`${at}: ${key} in #${id} is not the control's (its value should move, the view stay): ` +
          `${JSON.stringify([before, after])} ${JSON.stringify(await traced())}`);
      }
    }
    await d.evaluate(() => document.activeElement && document.activeElement.blur());
    await d.evaluate(() => document.getElementById('context-tolva').click());
    await until(d, () => !document.getElementById('panel-tolva').hidden, undefined, `${at}: the conversation`);
    // More lines than the composer shows, the caret at their end, at the foot.
    await footInComposer();
    await d.evaluate(() => {
      const input = document.getElementById('input');
      input.value = Array.from({ length: 12 }, (_, i) => 'Line ' + (i + 1) + ' of what the owner writes').join('\n');
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.setSelectionRange(input.value.length, input.value.length);
    });
    await d.frames();
    const composerHolds = async (what) => {
      const look = async () => ({ at: await now(), composer: await d.evaluate(inView, '#composer'),
        end: await d.evaluate(inView, '#thread > li:last-child') });
      const { held, at: last } = await stillHolds(d, look,
        (x) => atFootNow(x.at) && wholeInView(x.composer) && x.end.bottom > x.end.from);
      if (!held) problems.push(`${at}: ${what}: the composer is not whole at the foot with the thread's end in view: ${JSON.stringify(last)} ${JSON.stringify(await traced())}`);
    };
    await composerHolds('the composer with more lines than it shows');
    for (const key of ['PageUp', 'PageDown', 'PageUp']) {
      await d.press(key);
      await d.frames();
      await composerHolds(`${key} in the composer`);
    }
    await houseSays(1);
    await composerHolds('a House message after PageUp in the composer');
    await d.evaluate(() => { const input = document.getElementById('input'); input.value = ''; input.dispatchEvent(new Event('input', { bubbles: true })); });
  }
  assert.deepEqual(d.errors.filter((e) => !e.includes('status of 4')), [], where);
  await d.close();
  assert.deepEqual(problems, []);
}

// The walk of one engine's page in one language: `part` "conversation" crosses each place read in the
// conversation with each change, "dialog" the rows above the picker with each change that can come while
// the picker holds the keyboard (its context controls are out of reach).
async function readingPlace(world, open, engine, lang, part) {
  const { d, where, problems, walk } = await startWalk(world, open, engine, lang);
  const { CONVERSATION, ABOVE_PICKER, CHANGES, oneCase } = walk;
  const reads = part === 'dialog' ? [ABOVE_PICKER] : CONVERSATION;
  for (const read of reads) {
    for (const change of CHANGES) {
      if (read.dialog && change.conversation) continue;
      // A place read past the foot exists only in the narrow layout, and a change made there is a case of it.
      if (read.narrow ? change.from !== NARROW : change.narrow) continue;
      const before = problems.length;
      await oneCase(read, change);
      if (problems.length > before) {
        const traced = await d.evaluate(() => window.TolvaPlace && window.TolvaPlace.traced().slice(-12));
        problems.push('  the page\'s last scrolls: ' + JSON.stringify(traced));
      }
    }
  }
  if (part === 'dialog') {
    await d.press('Escape');
    await until(d, () => !document.querySelector('#panel-home .tl-clocks-picker'), undefined, `${where}: the picker closes`);
  }
  assert.deepEqual(d.errors.filter((e) => !e.includes('status of 4')), [], where);
  await d.close();
  assert.deepEqual(problems, []);
}

module.exports = { readingPlace, readingKeys, sameLine, WIDE, REGULAR, NARROW, NOTCH };
