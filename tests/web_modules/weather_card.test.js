'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { source } = require('./support.js');

const card = source('tolva.weather', 'weather-card.js');

test('the reason shown for each recorded failure', () => {
  const cases = [
    ['request', 'The weather service could not be reached. It tries again soon.'],
    ['status:503', 'The weather service answered with an error (503). It tries again soon.'],
    ['response', 'The weather service\'s answer could not be used. It tries again soon.'],
    ['place', 'The saved place could not be used. Open Settings and save it again.'],
    ['host', 'The saved place could not be used. Open Settings and save it again.'],
    ['storage', 'The weather record could not be written on this device.'],
    ['consent', ''],
    [null, ''],
    [undefined, '']
  ];
  for (const [error, want] of cases) assert.equal(card.reasonFor(error), want, String(error));
});

test('temperatures are rounded with a degree sign, a dash when missing', () => {
  const cases = [[21, '21°'], [-0.5, '-1°'], [0.5, '1°'], [-0.4, '0°'], [72.49, '72°'],
    [null, '\u2014'], [undefined, '\u2014'], [NaN, '\u2014'], ['20', '\u2014']];
  for (const [value, want] of cases) assert.equal(card.formatTemp(value), want, String(value));
});

test('hours and weekdays come from the place\'s own time texts', () => {
  assert.equal(card.hourLabel('2026-03-01T15:00'), '15:00');
  assert.equal(card.hourLabel('2026-03-01 15:00'), '');
  const days = [['2026-03-01', 'Sun'], ['2026-03-02', 'Mon'], ['2024-02-29', 'Thu'], ['2026-12-31', 'Thu'], ['bad', '']];
  for (const [date, want] of days) assert.equal(card.weekdayLabel(date), want, date);
});

test('the card label follows the service\'s label rule', () => {
  const cases = [
    ['', true], ['Home', true], ['a'.repeat(40), true], ['a'.repeat(41), false],
    ['Home ', false], [' Home', false], ['Ho<me', false], ['Ho>me', false], ['Ho\u0007me', false],
    ['Ho\u0085me', false], ['Zürich Büro', true], ['🌦'.repeat(40), true], [null, false]
  ];
  for (const [label, want] of cases) assert.equal(card.validLabel(label), want, JSON.stringify(label));
});

test('typed coordinates must lie on the globe and are shown to two decimals', () => {
  const cases = [
    [['52.525', '13.405'], 'Weather for the point 52.53, 13.41 (about 1 km).'],
    [['-33.8688', '151.2093'], 'Weather for the point -33.87, 151.21 (about 1 km).'],
    [['90', '-180'], 'Weather for the point 90.00, -180.00 (about 1 km).'],
    [['91', '0'], null], [['0', '180.5'], null], [['abc', '1'], null], [['', ''], null], [['1e2', '0'], null]
  ];
  for (const [[lat, lon], want] of cases) {
    const point = card.coordinatesOf(lat, lon);
    assert.equal(point ? card.pointText(point) : null, want, `${lat},${lon}`);
  }
});

test('without the place search thirty large cities answer, in fahrenheit', () => {
  assert.equal(card.FALLBACK_CITIES.length, 30);
  const found = card.fallbackSearch('on');
  assert.ok(found.length <= 8 && found.length > 0);
  assert.ok(found.some((place) => place.label === 'London'));
  for (const place of found) assert.equal(place.units, 'fahrenheit');
  assert.deepEqual(card.fallbackSearch('o'), []);
  assert.deepEqual(card.fallbackSearch('BERLIN').map((place) => [place.label, place.latitude, place.longitude]),
    [['Berlin', 52.52, 13.405]]);
  const wide = card.fallbackSearch('an');
  assert.ok(wide.length <= 8);
  for (const place of wide) assert.ok(place.label.toLowerCase().includes('an'), place.label);
});
