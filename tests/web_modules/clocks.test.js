'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { source, built, builtDir } = require('./support.js');

// Local time is UTC for every case below.
process.env.TZ = 'UTC';

const clocks = source('tolva.clocks', 'clocks.js');

const zones = [
  ['JP', 'Asia/Tokyo', 'Tokyo', 'Japan'],
  ['GB', 'Europe/London', 'London', 'Britain (UK)'],
  ['US', 'America/New_York', 'New York', 'United States'],
  ['US', 'America/Los_Angeles', 'Los Angeles', 'United States'],
  ['DE', 'Europe/Berlin', 'Berlin', 'Germany'],
  ['IN', 'Asia/Kolkata', 'Kolkata', 'India'],
  ['AU', 'Australia/Sydney', 'Sydney', 'Australia'],
  ['BR', 'America/Sao_Paulo', 'Sao Paulo', 'Brazil'],
  ['FR', 'Europe/Paris', 'Paris', 'France'],
  ['ZA', 'Africa/Johannesburg', 'Johannesburg', 'South Africa']
];

test('ISO weeks start on Monday and week 1 holds the first Thursday', () => {
  const cases = [
    ['2005-01-01', 53, 2004], ['2005-01-02', 53, 2004], ['2005-12-31', 52, 2005],
    ['2007-01-01', 1, 2007], ['2007-12-30', 52, 2007], ['2007-12-31', 1, 2008],
    ['2008-12-28', 52, 2008], ['2008-12-29', 1, 2009], ['2009-12-31', 53, 2009],
    ['2010-01-03', 53, 2009], ['2010-01-04', 1, 2010], ['2024-12-30', 1, 2025],
    ['2026-06-15', 25, 2026]
  ];
  for (const [text, week, year] of cases) {
    const [y, m, d] = text.split('-').map(Number);
    assert.deepEqual(clocks.isoWeek(new Date(y, m - 1, d, 12)), { week, year }, text);
  }
  assert.equal(clocks.weekLine(new Date(2008, 11, 29), false), 'Week 1');
  assert.equal(clocks.weekLine(new Date(2008, 11, 29), true), 'Week 1 of 2009');
  // Midnight and the last minute of a day belong to that day's week.
  assert.deepEqual(clocks.isoWeek(new Date(2010, 0, 3, 23, 59)), { week: 53, year: 2009 });
  assert.deepEqual(clocks.isoWeek(new Date(2010, 0, 4, 0, 0)), { week: 1, year: 2010 });
});

test('the stored clock list keeps at most six distinct known zones in order', () => {
  const seven = JSON.stringify(zones.slice(0, 7).map((z) => z[1]));
  const cases = [
    ['seven zones', seven, zones.slice(0, 6).map((z) => z[1])],
    ['repeats and unknowns dropped before the cap',
      JSON.stringify(['Asia/Tokyo', 'Mars/Olympus', 'Asia/Tokyo', 'Europe/London', 7, null]),
      ['Asia/Tokyo', 'Europe/London']],
    ['surplus after repeats', JSON.stringify(['Asia/Tokyo', 'Asia/Tokyo', ...zones.slice(1, 9).map((z) => z[1])]),
      ['Asia/Tokyo', ...zones.slice(1, 6).map((z) => z[1])]],
    ['not an array', '{"zones":["Asia/Tokyo"]}', []],
    ['not JSON', 'Asia/Tokyo', []],
    ['empty array', '[]', []]
  ];
  for (const [name, text, want] of cases) assert.deepEqual(clocks.parseClockList(text, zones), want, name);
});

test('a seventh clock is refused and a repeated one changes nothing', () => {
  const six = zones.slice(0, 6).map((z) => z[1]);
  assert.deepEqual(clocks.addClock(six, 'Europe/Paris'),
    { list: six, error: 'Six clocks at most. Remove one to add another.' });
  assert.deepEqual(clocks.addClock(six, 'Asia/Tokyo'), { list: six });
  assert.deepEqual(clocks.addClock(['Asia/Tokyo'], 'Europe/Paris'), { list: ['Asia/Tokyo', 'Europe/Paris'] });
});

test('the picker searches city, country and zone names from two characters, up to eight', () => {
  const ids = (query, list = zones) => clocks.searchZones(query, list).map((z) => z[1]);
  assert.deepEqual(ids('t'), []);
  assert.deepEqual(ids('tok'), ['Asia/Tokyo']);
  assert.deepEqual(ids('united'), ['America/New_York', 'America/Los_Angeles']);
  assert.deepEqual(ids('australia/'), ['Australia/Sydney']);
  assert.deepEqual(ids('SYD'), ['Australia/Sydney']);
  const many = Array.from({ length: 20 }, (_, i) => ['XX', `Etc/Zone${i}`, `Zone ${i}`, 'Nowhere']);
  assert.equal(ids('zone', many).length, 8);
});

test('the zone search folds accents, case and the letters without marks as the place search does', () => {
  const ids = (query) => clocks.searchZones(query, zones.concat([['CH', 'Europe/Zurich', 'Zurich', 'Switzerland'],
    ['PL', 'Europe/Warsaw', 'Warsaw', 'Poland'], ['DK', 'Europe/Copenhagen', 'Copenhagen', 'Denmark']])).map((z) => z[1]);
  const cases = [
    ['São Paulo', ['America/Sao_Paulo']], ['SÃO PAULO', ['America/Sao_Paulo']], ['sao_paulo', ['America/Sao_Paulo']],
    ['Zürich', ['Europe/Zurich']], ['ZU\u0308RICH', ['Europe/Zurich']], ['america/sao', ['America/Sao_Paulo']],
    ['Warszawa', []], ['Polska', []], ['Kraków', []], ['Łódź', []], ['Köbenhavn', []],
    ['Frankreich', []], ['fránce', ['Europe/Paris']], ['Søuth Africa', ['Africa/Johannesburg']],
  ];
  for (const [query, want] of cases) assert.deepEqual(ids(query), want, query);
  const folded = [['Łódź', 'lodz'], ['Straße', 'strasse'], ['Ærøskøbing', 'aeroskobing'], ['Diyarbakır', 'diyarbakir'],
    ['Þórshöfn', 'thorshofn'], ['  Kraków  ', 'krakow'], ['北京', '北京']];
  for (const [text, want] of folded) assert.equal(clocks.fold(text), want, text);
});

test('a clock shows the day difference to the local calendar day', () => {
  const cases = [
    ['2024-01-01T23:30:00Z', 'Asia/Tokyo', '+1d'],
    ['2024-01-01T01:00:00Z', 'America/Los_Angeles', '-1d'],
    ['2024-01-01T12:00:00Z', 'Europe/London', ''],
    ['2024-12-31T23:00:00Z', 'Australia/Sydney', '+1d']
  ];
  for (const [instant, zone, want] of cases) {
    assert.equal(clocks.dayOffset(new Date(instant), zone), want, `${zone} at ${instant}`);
  }
});

test('the redraws fall on the quarter minutes of the wall clock, a few milliseconds past the mark', () => {
  const minute = Date.UTC(2026, 2, 4, 10, 7);
  const cases = [
    ['just past the minute, as each redraw runs', minute + 5, 15000],
    ['on the mark', minute, 15005],
    ['mid-quarter (a page that opens at :12)', minute + 12000, 3005],
    ['a hair before the next mark (a timer that fired early)', minute + 14999, 6],
    ['the last quarter', minute + 45005, 15000],
  ];
  for (const [name, now, want] of cases) {
    assert.equal(clocks.untilNextRedraw(now), want, name);
    assert.equal((now + want) % 15000, 5, name + ': lands on a quarter minute');
  }
});

test('a zone the runtime does not know is neither offered nor read back', () => {
  const zones = [
    ['JP', 'Asia/Tokyo', 'Tokyo', 'Japan'],
    ['XX', 'Mars/Olympus_Mons', 'Olympus Mons', 'Mars'],
    ['FR', 'Europe/Paris', 'Paris', 'France'],
  ];
  const drawable = clocks.drawableZones(zones);
  assert.deepEqual(drawable.map((z) => z[1]), ['Asia/Tokyo', 'Europe/Paris']);
  assert.deepEqual(clocks.parseClockList('["Mars/Olympus_Mons","Europe/Paris"]', drawable), ['Europe/Paris']);
  assert.deepEqual(clocks.searchZones('mars', drawable), []);
});

test('flags are built from the country code', () => {
  assert.equal(clocks.flag('DE'), '\u{1F1E9}\u{1F1EA}');
  assert.equal(clocks.flag('de'), '');
  assert.equal(clocks.flag(''), '');
});

test('the generated clock zones are the zones of tzdata', { skip: !builtDir }, () => {
  const data = require(built('tolva.clocks', 'clocks-data.js'));
  const rows = fs.readFileSync('/usr/share/zoneinfo/zone.tab', 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#')).map((line) => line.split('\t'));
  assert.equal(data.length, rows.length);
  assert.deepEqual(data.map((z) => z[1]), rows.map((r) => r[2]));
  const tokyo = data.find((z) => z[1] === 'Asia/Tokyo');
  assert.deepEqual(tokyo, ['JP', 'Asia/Tokyo', 'Tokyo', 'Japan']);
  assert.deepEqual(data.find((z) => z[1] === 'America/Argentina/Buenos_Aires').slice(2), ['Buenos Aires', 'Argentina']);
  // Every zone offered is one this runtime can draw; tzdata may name zones newer than its own data.
  const drawable = clocks.drawableZones(data);
  assert.ok(drawable.length > data.length - 10, 'only a few zones can be newer than the runtime');
  for (const zone of drawable) assert.doesNotThrow(() => clocks.dayOffset(new Date(0), zone[1]), zone[1]);
  // A list stored with seven real zones reads back as the first six.
  const seven = data.slice(0, 7).map((z) => z[1]);
  assert.deepEqual(clocks.parseClockList(JSON.stringify(seven), data), seven.slice(0, 6));
});
