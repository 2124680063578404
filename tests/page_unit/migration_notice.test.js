'use strict';
// The lite channel's notice about moving the owner's data from the free channel: which start-up states
// it shows, with which words, and that anything else leaves it hidden.

const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPage } = require('./load');

function mount(notice) {
  const element = { hidden: true, textContent: '', attributes: {}, setAttribute(n, v) { this.attributes[n] = v; } };
  const { TolvaI18n } = loadPage(['tolva-i18n.js']);
  const window = notice === undefined ? { TolvaI18n } : { TolvaI18n, __tolvaMigrationNotice: notice };
  const document = { readyState: 'complete', getElementById: (id) => (id === 'migration-notice' ? element : null) };
  loadPage(['migration-notice.js'], { window, document });
  return { element, api: window.TolvaMigrationNotice };
}

test('a parked or stopped move is shown with its reason; nothing else is', () => {
  const cases = [
    { name: 'parked', notice: { status: 'RECOVERY_REQUIRED', reason: 'TYPED_STORE_IMPORT_REQUIRED' },
      shown: /^Moving your data from Tolva Free is parked .* Reason: TYPED_STORE_IMPORT_REQUIRED$/ },
    { name: 'stopped, retried', notice: { status: 'IN_PROGRESS', reason: 'TWIN_TYPED_TIMEOUT' },
      shown: /not finished\. It continues at the next start\. Reason: TWIN_TYPED_TIMEOUT$/ },
    { name: 'parked without a recorded reason', notice: { status: 'RECOVERY_REQUIRED', reason: '' }, shown: /Reason: not recorded$/ },
    { name: 'no notice', notice: undefined, shown: null },
    { name: 'a status of its own', notice: { status: 'COMPLETE', reason: 'x' }, shown: null },
    { name: 'a reason that is no text', notice: { status: 'IN_PROGRESS', reason: 7 }, shown: null },
    { name: 'not an object', notice: 'RECOVERY_REQUIRED', shown: null },
  ];
  for (const c of cases) {
    const { element } = mount(c.notice);
    if (c.shown) {
      assert.equal(element.hidden, false, c.name);
      assert.match(element.textContent, c.shown, c.name);
      assert.equal(element.attributes['data-status'], c.notice.status, c.name);
    } else {
      assert.equal(element.hidden, true, c.name);
      assert.equal(element.textContent, '', c.name);
    }
  }
});
