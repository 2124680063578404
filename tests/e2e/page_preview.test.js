'use strict';
// The page in preview mode (?preview=q59): synthetic data, no native call at all, the banner, the
// realm's views, the read-only refusals, the decision pane, the stop switch's one-second hold, the
// summaries of what the page holds (the day's activity, the Home activity, the presence, the
// conversation's days and times), and a page script that did not load.

const test = require('node:test');
const assert = require('node:assert/strict');
const { useBridgeAndBrowser } = require('./support/harness');
const { openPage, shot } = require('./support/page');
const { eventually } = require('./support/poll');

const app = useBridgeAndBrowser(test);

async function enterPreview(query = 'preview=q59', before) {
  const opened = await openPage(app.browser, app.bridge, { query, before });
  const { page } = opened;
  await page.waitForSelector('#first-contact-continue');
  await page.click('#first-contact-continue');
  await page.waitForSelector('#view-realm:not([hidden])');
  await page.waitForFunction(() => document.getElementById('conn').dataset.source === 'Synthetic preview');
  return opened;
}

test('preview mode runs on synthetic data and never calls the native side', async () => {
  const { page, names, errors } = await enterPreview();
  assert.equal(await page.isVisible('#preview-banner'), true);
  assert.equal(await page.textContent('#preview-banner'), 'Synthetic preview · no House connection');
  assert.equal(await page.isHidden('#tolva-core-root'), true, 'core setup is never mounted');
  assert.equal(await page.isDisabled('#input'), true, 'the composer is off');
  await page.waitForSelector('#thread-list button[data-thread-id]');
  await page.waitForSelector('.decision-card');
  await shot(page, 'page-preview-today.png');

  const answers = await page.evaluate(async () => {
    const P = window.TolvaPreview;
    const settle = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
    return {
      appState: await settle(P.invoke('app_state', {})),
      saveDraft: await settle(P.invoke('save_draft', { text: 'hello' })),
      focus: await settle(P.invoke('open_mirell_approval', { proposalId: 'x' })),
      other: await settle(P.invoke('tolva_gmail', { request: {} })),
      page: await settle(P.invoke('thread_page', { threadId: 'nope', before: null, limit: 50 })),
    };
  });
  assert.equal(answers.appState.resolved.conn, 'Connected');
  assert.deepEqual(answers.appState.resolved.drafts, []);
  assert.deepEqual(answers.saveDraft, { rejected: 'Synthetic preview is read-only.' });
  assert.deepEqual(answers.focus, { rejected: 'Synthetic preview cannot open a decision surface.' });
  assert.deepEqual(answers.other, { rejected: 'Unavailable in synthetic preview.' });
  assert.deepEqual(answers.page, { rejected: 'No synthetic page for that thread.' });

  await page.click('#context-tolva');
  await page.waitForSelector('#thread .msg-owner');
  await shot(page, 'page-preview-conversation.png');
  // House text arrives as text nodes, never as markup.
  const markup = await page.evaluate(() => document.querySelectorAll('#thread .msg-body *').length);
  assert.equal(markup, 0);
  assert.deepEqual(names(), [], 'no native command was sent');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the query context chooses the first panel', async () => {
  const cases = [['work', '#panel-work'], ['life', '#panel-life'], ['tolva', '#panel-tolva'], ['realm', '#panel-today']];
  for (const [context, panel] of cases) {
    const { page } = await enterPreview('preview=q59&context=' + context);
    assert.equal(await page.isVisible(panel), true, context);
    await page.close();
  }
});

test('NOT NOW in preview reaches only the adapter, which refuses it', async () => {
  const { page, names } = await enterPreview();
  await page.waitForSelector('.decision-card .decision-decline');
  await page.fill('.decision-card .decision-note', 'not this week');
  await page.click('.decision-card .decision-decline');
  await page.waitForFunction(() => document.querySelector('.decision-result').textContent.length > 0);
  assert.equal(await page.textContent('.decision-result'), 'Unavailable in synthetic preview.');
  // A click the page makes itself is not a pointer click and declines nothing.
  await page.evaluate(() => document.querySelector('.decision-decline').click());
  assert.deepEqual(names(), []);
  await page.close();
});

test('the stop switch fires only after a continuous 1,000 ms hold', async () => {
  const { page, names } = await enterPreview('preview=q59', (p) => p.clock.install());
  const status = () => page.textContent('#tolva-kill-status');
  // Input reaches the page asynchronously: the hold is timed from the moment the switch is armed.
  const armed = () => page.waitForSelector('#tolva-kill[data-holding="true"]', { state: 'attached' });
  const released = () => page.waitForSelector('#tolva-kill:not([data-holding])', { state: 'attached' });
  // The installed clock also flows with real time; pausing it leaves only runFor to move it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const box = await page.locator('#tolva-kill').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);

  await page.mouse.down();
  await armed();
  await page.clock.runFor(999);
  await page.mouse.up();
  await released();
  await page.clock.runFor(2000);
  assert.equal(await status(), '', 'a release at 999 ms sends nothing');

  await page.mouse.down();
  await armed();
  await page.clock.runFor(600);
  await page.mouse.move(box.x - 40, box.y + box.height / 2);  // leaving disarms
  await released();
  await page.clock.runFor(600);
  assert.equal(await status(), '');
  await page.mouse.up();

  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await armed();
  await page.clock.runFor(1000);
  assert.equal(await status(), 'Preview: no stop command was sent.');
  await page.mouse.up();

  await page.evaluate(() => { document.getElementById('tolva-kill-status').textContent = ''; });
  await page.focus('#tolva-kill');
  await page.keyboard.down('Space');
  await armed();
  await page.clock.runFor(500);
  await page.keyboard.press('Escape');
  await released();
  await page.clock.runFor(1000);
  await page.keyboard.up('Space');
  assert.equal(await status(), '', 'Escape disarms');
  assert.deepEqual(names(), []);
  await page.close();
});

test('any other preview parameter: the stop switch refuses presses, the rest runs natively', async () => {
  const { page, names } = await openPage(app.browser, app.bridge, { query: 'preview=1', before: (p) => p.clock.install() });
  await page.waitForSelector('#view-pair:not([hidden])');
  assert.equal(await page.isVisible('#preview-banner'), false);
  assert.ok(names().includes('app_state'), 'the page talks to the native side');
  await page.focus('#tolva-kill');
  await page.keyboard.down('Enter');
  await page.waitForSelector('#tolva-kill[data-holding="true"]', { state: 'attached' });
  await page.clock.runFor(1000);
  await page.keyboard.up('Enter');
  assert.equal(await page.textContent('#tolva-kill-status'), 'Preview: no stop command was sent.');
  assert.ok(!names().includes('brask_kill') && !names().includes('brask_kill_ready'));
  await page.close();
});

test('the day, the Home panel, the presence and the conversation summarise what the page holds', async () => {
  // Midday, so the synthetic exchange of the last minutes falls on today whatever the hour of the run.
  // The clock belongs to the browser context, which an earlier test may have left paused: it flows again.
  const noon = new Date();
  noon.setHours(12, 0, 0, 0);
  const { page, names, errors } = await enterPreview('preview=q59', async (p) => {
    await p.clock.install({ time: noon });
    await p.clock.setSystemTime(noon);
    await p.clock.resume();
  });
  const stat = (panel, attr, key) => page.textContent(`${panel} .stat[${attr}="${key}"] strong`);

  await page.waitForSelector('#today-activity .activity-entry');
  await page.waitForFunction(() => {
    const n = document.querySelector('#today-activity .stat[data-stat="waiting"] strong');
    return n && n.textContent === '1';
  });
  assert.equal(await stat('#today-activity', 'data-stat', 'messages'), '4');
  assert.equal(await stat('#today-activity', 'data-stat', 'decisions'), '1');
  assert.equal(await stat('#today-activity', 'data-stat', 'drafts'), '0');
  const entries = await page.$$eval('#today-activity .activity-entry', (list) => list.map((li) => ({
    kind: li.dataset.kind, label: li.querySelector('.activity-label').textContent,
    text: li.querySelector('.activity-text').textContent, time: li.querySelector('.activity-time').textContent,
  })));
  assert.deepEqual(entries.map((e) => e.kind), ['proposed', 'tolva', 'owner', 'tolva', 'owner']);
  assert.deepEqual(entries[0], { kind: 'proposed', label: 'Decision proposed',
    text: 'Send the school a reply about Friday pick-up.', time: entries[0].time });
  assert.equal(entries[1].text, 'Done. I will remind you at 9:30.');
  for (const e of entries) assert.match(e.time, /\d/);
  assert.equal(await page.textContent('#presence .presence-work [data-work="decisions"] strong'), '1');
  assert.equal(await page.locator('#presence .presence-work [data-work="drafts"]').count(), 0, 'no drafts: no drafts part');
  await shot(page, 'page-preview-today-activity.png');

  // House text in a snapshot is shown as text, never as markup.
  const injected = await page.evaluate(() => {
    const markup = '<img src="x"><b>bold</b>';
    window.dispatchEvent(new CustomEvent('tolva:activity', { detail: {
      events: [{ seq: 1, type: 'user.message.committed', at: Date.now() / 1000, text: markup }],
      drafts: [{}], proposals: null, home: [{ kind: 'todos', title: markup }], thread: [],
    } }));
    const box = document.getElementById('today-activity');
    return { text: box.querySelector('.activity-text').textContent, elements: box.querySelectorAll('img, b').length,
      drafts: document.querySelector('#presence .presence-work [data-work="drafts"] strong').textContent };
  });
  assert.deepEqual(injected, { text: '<img src="x"><b>bold</b>', elements: 0, drafts: '1' });
  // The page sends a new snapshot only when what it holds changed: after the made-up one above, it is
  // told of a change so that its own snapshot is shown again.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('tolva:activity-changed')));

  await page.click('#context-home');
  await page.waitForSelector('#tolva-home-activity .stat');
  assert.equal(await stat('#tolva-home-activity', 'data-kind', 'reminders'), '1');
  assert.equal(await page.textContent('#tolva-home-activity .stat[data-kind="reminders"] span'), 'Reminders');
  assert.equal(await page.locator('#tolva-home-activity .stat').count(), 1, 'only the kinds the board holds');

  await page.click('#context-tolva');
  await page.waitForSelector('#thread .msg-time');
  const thread = await page.evaluate(() => ({
    separators: [...document.querySelectorAll('#thread > .day-separator')].map((li) => li.textContent),
    first: document.querySelector('#thread > li').className,
    messages: document.querySelectorAll('#thread > .msg').length,
    times: [...document.querySelectorAll('#thread > .msg > time.msg-time')].map((t) => t.textContent),
  }));
  assert.deepEqual(thread.separators, ['Today']);
  assert.equal(thread.first, 'day-separator');
  assert.equal(thread.times.length, thread.messages);
  for (const t of thread.times) assert.match(t, /\d/);

  // The motion slider and the orb set the same level.
  await page.fill('#presence .motion-slider input', '0');
  assert.equal(await page.getAttribute('#presence-orb', 'data-motion'), 'still');
  assert.equal(await page.textContent('#presence .motion-slider output'), 'Still');
  await page.click('#presence-orb');
  await page.waitForFunction(() => document.querySelector('#presence .motion-slider input').value === '1');
  assert.equal(await page.textContent('#presence .motion-slider output'), 'Calm');

  // The summaries' words follow the language; the House's text does not.
  await page.evaluate(() => window.TolvaI18n.setLanguage('es'));
  await page.waitForFunction(() => document.querySelector('#thread > .day-separator').textContent === 'Hoy');
  await page.click('#context-today');
  assert.equal(await page.textContent('#today-activity .stat[data-stat="messages"] span'), 'Mensajes de hoy');
  assert.equal(await page.textContent('#today-activity .activity-entry[data-kind="proposed"] .activity-label'), 'Decisión propuesta');
  assert.equal(await page.textContent('#today-activity .activity-entry[data-kind="proposed"] .activity-text'),
    'Send the school a reply about Friday pick-up.');
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  assert.deepEqual(names(), [], 'no native command was sent');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a page script that did not load is reported, never skipped', async () => {
  const cases = [
    // Scripts the realm only tells things to: the start names them and shows its problem line.
    { script: 'trace-dock.js', error: /Page scripts did not load: trace-dock$/, problem: true },
    { script: 'morning-wake.js', error: /Page scripts did not load: morning-wake$/, problem: true },
    // A script the realm is built on: the realm does not start at all.
    { script: 'first-contact.js', error: /The page script that defines TolvaFirstContact did not load/, problem: false },
  ];
  // The served page joins its scripts (bundles/): there the file's part is cut short at its first line, which
  // leaves the page as a file that never arrived does; a file served alone gets a 404.
  const withoutScript = (script) => (p) => p.route('**/*.js', async (route) => {
    if (route.request().url().endsWith('/' + script)) return route.fulfill({ status: 404, body: '' });
    const response = await route.fetch();
    const body = await response.text();
    const part = '// ' + script + '\ntry {\n';
    if (!body.includes(part)) return route.fulfill({ response, body });
    return route.fulfill({ response, body: body.replace(part, part + "throw new Error('" + script + " was cut short');\n") });
  });
  for (const c of cases) {
    const { page, errors } = await openPage(app.browser, app.bridge, { query: 'preview=q59', before: withoutScript(c.script) });
    await eventually(() => errors.some((e) => c.error.test(e)), c.script + ': the error is reported');
    if (c.problem) {
      await page.waitForSelector('#boot-problem:not([hidden])');
      assert.equal(await page.textContent('#boot-problem'),
        'Tolva startup could not complete. Close and reopen the app to try again.', c.script);
    } else {
      assert.equal(await page.evaluate(() => window.TolvaRealm), undefined, c.script);
    }
    await page.close();
  }
});
