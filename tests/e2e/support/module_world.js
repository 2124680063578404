'use strict';
// For a test file of the pages that show the built-in modules: before its tests, the fake House answering its
// status (`thread(house)` gives it a conversation, or `messages` that many messages of a conversation that
// `world.houseSays(count)` grows, support/page.js `houseThread`), the fake forecast server, a copy of the
// program with the built-in modules (support/module_install.js) and, unless `bridge` is false, that copy
// through the bridge as `hostname`, with core setup complete and paired with the House (`paired`) and both
// built-in modules READY (`ready`), then what `prepare(world)` does; then a browser and, with `webkit`, the
// window's engine. (A second top-level before hook would run beside this one, not after it.) After its tests
// every one of them is ended, each also when one before it failed. Tests reach them as `world.house`,
// `.forecast`, `.install`, `.bridge` (which a test may also start and set itself), `.browser` and `.webkit`.

const assert = require('node:assert/strict');
const { startBridge, launchBrowser, stopCleanly, endEach } = require('./harness');
const { startFakeHouse, pairDesktop, houseThread } = require('./page');
const { makeModuleInstall, startForecast, completeCoreSetup } = require('./module_install');
const { launchWebKit } = require('./webkit');

const STATUS = { desktop_decision_context: 'right-pane.v1', mirell_detail: { open_proposals: 0 }, ok: true };
const BUILT_IN = ['tolva.weather', 'tolva.clocks'];

function useModuleWorld(test, {
  hostname, thread = async () => {}, messages = 0, bridge = true, paired = false, ready = false, prepare = async () => {},
  webkit = false,
} = {}) {
  const world = { house: null, forecast: null, install: null, bridge: null, browser: null, webkit: null };
  test.before(async () => {
    world.house = await startFakeHouse();
    await world.house.reply('GET', '/house/status', 200, STATUS);
    await thread(world.house);
    if (messages) {
      world.houseSays = houseThread(world.house).says;
      await world.houseSays(messages);
    }
    world.forecast = await startForecast();
    world.install = makeModuleInstall({ forecastPort: world.forecast.port });
    if (bridge) {
      world.bridge = await startBridge({ app: world.install.app, env: { ...world.install.env, HOSTNAME: hostname } });
      if (paired || ready) {
        await completeCoreSetup(world.bridge);
        await pairDesktop(world.bridge, world.house);
      }
      for (const id of ready ? BUILT_IN : []) {
        const moved = await world.bridge.call('tolva_module_transition', { moduleId: id, state: 'READY' });
        assert.equal(moved.outcome, 'resolve', JSON.stringify(moved.value));
      }
    }
    await prepare(world);
    world.browser = await launchBrowser();
    if (webkit) world.webkit = await launchWebKit();
  });
  test.after(() => endEach(
    () => world.webkit && world.webkit.close(),
    () => world.browser && world.browser.close(),
    () => stopCleanly(world.bridge),
    () => world.install && world.install.cleanup(),
    () => world.forecast && world.forecast.stop(),
    () => world.house && world.house.stop(),
  ));
  return world;
}

module.exports = { useModuleWorld };
