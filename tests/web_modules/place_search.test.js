'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { source, built, builtDir } = require('./support.js');

const search = source('tolva.weather', 'place-search.js');
// The postal tables register themselves on the global GAZETTEER_POSTAL: the shipped sample tables, and
// small tables in place of the generated ones.
for (const cc of ['GB', 'DE']) source('tolva.weather', `gazetteer-postal-${cc}.js`);
for (const cc of ['US', 'CA', 'AU', 'FR']) require(`./fixtures/postal-${cc}.js`);
const postal = globalThis.GAZETTEER_POSTAL;

// A small gazetteer in the core file's format, most populous first.
const gazetteer = {
  countries: [['CA', 'Canada'], ['DE', 'Germany'], ['FR', 'France'], ['GB', 'United Kingdom'],
    ['PL', 'Poland'], ['NO', 'Norway'], ['TR', 'Turkey'], ['IS', 'Iceland'],
    ['US', 'United States'], ['AU', 'Australia'], ['BS', 'Bahamas']],
  regions: {
    US: { IL: 'Illinois', MA: 'Massachusetts', TX: 'Texas', NY: 'New York' },
    DE: { BE: 'Berlin' },
    CA: { ON: 'Ontario' },
    AU: { NSW: 'New South Wales' },
    GB: { ENG: 'England' },
    FR: { IDF: 'Île-de-France' }
  },
  cities: [
    ['New York', 'US', 'NY', 40.713, -74.006, 8804190],
    ['Berlin', 'DE', 'BE', 52.524, 13.411, 3426354],
    ['Paris', 'FR', 'IDF', 48.853, 2.349, 2138551],
    ['York', 'GB', 'ENG', 53.958, -1.082, 153717],
    ['Springfield', 'US', 'MA', 42.101, -72.590, 155929],
    ['Springfield', 'US', 'IL', 39.802, -89.644, 116250],
    ['Paris', 'US', 'TX', 33.661, -95.556, 24171],
    ['Nassau', 'BS', '', 25.058, -77.343, 227940],
    ['Parisot', 'FR', '', 44.266, 1.857, 500],
    ['Toronto', 'CA', 'ON', 43.651, -79.347, 2600000],
    ['Sydney', 'AU', 'NSW', -33.868, 151.207, 4627345],
    ['\u0141\u00f3d\u017a', 'PL', '', 51.759, 19.456, 768755],
    ['Wroc\u0142aw', 'PL', '', 51.100, 17.033, 634893],
    ['Bia\u0142ystok', 'PL', '', 53.133, 23.164, 291855],
    ['Troms\u00f8', 'NO', '', 69.649, 18.955, 52436],
    ['Gie\u00dfen', 'DE', '', 50.584, 8.678, 72364],
    ['Diyarbak\u0131r', 'TR', '', 37.914, 40.218, 644763],
    ['\u015eanl\u0131urfa', 'TR', '', 37.167, 38.796, 449549],
    ['Akureyri', 'IS', '', 65.684, -18.088, 16563],
    ['\u00deorl\u00e1ksh\u00f6fn', 'IS', '', 63.856, -21.383, 1530]
  ]
};

test('folding drops marks and case and turns every other run into one space', () => {
  const cases = [
    ['São Paulo', 'sao paulo'],
    ['  Saint-Étienne  ', 'saint etienne'],
    ['ZÜRICH', 'zurich'],
    ['New   York!!', 'new york'],
    ['Straße', 'strasse'],
    // Letters that do not decompose are spelt out, not dropped.
    ['Łódź', 'lodz'],
    ['Wrocław', 'wroclaw'],
    ['Tromsø', 'tromso'],
    ['GIESSEN', 'giessen'],
    ['Gießen', 'giessen'],
    ['Diyarbakır', 'diyarbakir'],
    ['Şanlıurfa', 'sanliurfa'],
    ['Þórshöfn', 'thorshofn'],
    ['Æbeltoft', 'aebeltoft'],
    ['Đà Nẵng', 'da nang'],
    ['Œuilly', 'oeuilly'],
    ['Gəncə', 'gence'],
    ['Hawaiʻi', 'hawaii'],
    ['Île-de-France', 'ile de france'],
    ['北京', ''],
    ['', ''],
    ['10115 Berlin', '10115 berlin']
  ];
  for (const [input, want] of cases) assert.equal(search.fold(input), want, input);
});

test('plain and accented spellings find the same city', () => {
  const cases = [
    ['Lodz', 'Łódź'], ['Łódź', 'Łódź'], ['lódz', 'Łódź'],
    ['Wroclaw', 'Wrocław'], ['Wrocław', 'Wrocław'],
    ['Bialystok', 'Białystok'], ['Białystok', 'Białystok'],
    ['Tromso', 'Tromsø'], ['Tromsø', 'Tromsø'],
    ['Giessen', 'Gießen'], ['Gießen', 'Gießen'], ['giessen germany', 'Gießen'],
    ['Diyarbakir', 'Diyarbakır'], ['Diyarbakır', 'Diyarbakır'], ['DIYARBAKIR', 'Diyarbakır'],
    ['Sanliurfa', 'Şanlıurfa'], ['Şanlıurfa', 'Şanlıurfa'],
    ['Thorlakshofn', 'Þorlákshöfn'], ['Þorlákshöfn', 'Þorlákshöfn']
  ];
  for (const [query, want] of cases) {
    const found = search.search(query, gazetteer, {});
    assert.equal(found.length && found[0].short, want, query);
  }
});

test('postal classification names the countries a code could belong to, with their keys', () => {
  const cases = [
    ['SW1A 1AA', [{ cc: 'GB', key: 'SW1A' }]],
    ['sw1a1aa', [{ cc: 'GB', key: 'SW1A' }]],
    ['M1 1AE', [{ cc: 'GB', key: 'M1' }]],
    ['EC1A', [{ cc: 'GB', key: 'EC1A' }]],
    ['10115', [{ cc: 'US', key: '10115' }, { cc: 'DE', key: '10115' }, { cc: 'FR', key: '10115' }, { cc: 'AU', key: '10115' }]],
    ['12345-6789', ['US', 'DE', 'FR', 'AU'].map((cc) => ({ cc, key: '12345' }))],
    ['2000', ['US', 'DE', 'FR', 'AU'].map((cc) => ({ cc, key: '2000' }))],
    ['K1A 0B1', [{ cc: 'CA', key: 'K1A' }, { cc: 'GB', key: 'K1A' }]],
    ['m5v', [{ cc: 'CA', key: 'M5V' }, { cc: 'GB', key: 'M5V' }]],
    ['12', []],
    ['123456', []],
    ['paris', []],
    ['', []]
  ];
  for (const [query, want] of cases) assert.deepEqual(search.classifyPostal(query), want, query);
});

test('a digit code is looked up in every loaded table but Canada, exact matches first', () => {
  const results = search.search('10115', gazetteer, postal);
  assert.deepEqual(results.map((r) => [r.cc, r.code, r.label, r.short, r.units]), [
    ['US', '10115', '10115 · New York, New York, United States', 'New York, NY', 'fahrenheit'],
    ['DE', '10115', '10115 · Berlin, Berlin, Germany', 'Berlin', 'celsius']
  ]);
  // A prefix of three or more characters lists the codes that start with it after the exact ones.
  const prefix = search.search('1011', gazetteer, postal);
  assert.deepEqual(prefix.map((r) => [r.cc, r.code]), [['US', '10115'], ['DE', '10115'], ['DE', '10117']]);
});

test('British and Canadian codes are found by their own keys', () => {
  const gb = search.search('SW1A 1AA', gazetteer, postal);
  assert.equal(gb[0].label, 'SW1A · London, England, United Kingdom');
  assert.equal(gb[0].short, 'London');
  assert.equal(gb[0].units, 'celsius');
  const ca = search.search('M5V 2T6', gazetteer, postal);
  // The place name is cut before its parenthesis; the province code joins the short label.
  assert.equal(ca[0].label, 'M5V · Toronto, Ontario, Canada');
  assert.equal(ca[0].short, 'Toronto, ON');
  const au = search.search('2000', gazetteer, postal);
  assert.deepEqual(au.map((r) => r.short), ['Sydney, NSW']);
});

test('postal prefix matches stop at forty per table', () => {
  const rows = [];
  for (let i = 0; i < 60; i++) rows.push([`900${String(i).padStart(2, '0')}`, `Place ${i}`, 0, 1, 1]);
  const tables = { US: { cc: 'US', admins: ['California'], rows } };
  const found = search.searchPostal('900', gazetteer, tables, 100);
  assert.equal(found.length, 40);
  // A key shorter than three characters never lists prefixes.
  assert.deepEqual(search.searchPostal('90', gazetteer, tables, 100), []);
});

test('text search scores name, region and country words', () => {
  const labels = (query) => search.search(query, gazetteer, {}).map((r) => r.label);
  // The whole name earns more than a name word: York before New York despite the population.
  assert.deepEqual(labels('york').slice(0, 2), ['York, England, United Kingdom', 'New York, United States']);
  // Same name: population decides; a name that only begins with the query comes after.
  assert.deepEqual(labels('paris'), ['Paris, Île-de-France, France', 'Paris, Texas, United States', 'Parisot, France']);
  // Every word must match: the region narrows the two Springfields to one.
  assert.deepEqual(labels('springfield massachusetts'), ['Springfield, Massachusetts, United States']);
  assert.deepEqual(labels('springfield il'), ['Springfield, Illinois, United States']);
  assert.deepEqual(labels('paris united'), ['Paris, Texas, United States']);
  assert.deepEqual(labels('zzz'), []);
  assert.deepEqual(labels('p'), []);
});

test('a whole country name or alias lists that country in population order', () => {
  const labels = (query) => search.search(query, gazetteer, {}).map((r) => r.short);
  assert.deepEqual(labels('France'), ['Paris', 'Parisot']);
  assert.deepEqual(labels('usa'), ['New York, NY', 'Springfield, MA', 'Springfield, IL', 'Paris, TX']);
  assert.deepEqual(labels('deutschland'), ['Berlin', 'Gießen']);
});

test('results carry a label without a repeated region, a short label and the units of the country', () => {
  const [berlin] = search.search('berlin', gazetteer, {});
  assert.equal(berlin.label, 'Berlin, Germany');
  assert.equal(berlin.short, 'Berlin');
  assert.deepEqual([berlin.latitude, berlin.longitude, berlin.cc, berlin.units], [52.524, 13.411, 'DE', 'celsius']);
  const [nassau] = search.search('nassau', gazetteer, {});
  assert.equal(nassau.units, 'fahrenheit');
  for (const cc of ['US', 'BS', 'BZ', 'KY', 'PW', 'LR']) assert.equal(search.unitsFor(cc), 'fahrenheit', cc);
  for (const cc of ['CA', 'GB', 'DE', 'MX']) assert.equal(search.unitsFor(cc), 'celsius', cc);
});

test('at most eight results, postal ones first, repeated labels dropped', () => {
  const many = { countries: [['FR', 'France']], regions: {}, cities: [] };
  for (let i = 0; i < 20; i++) many.cities.push([`Paris ${i}`, 'FR', '', 0, 0, 100 - i]);
  many.cities.push(['Paris 1', 'FR', '', 0, 0, 1]);
  const results = search.search('paris', many, {});
  assert.equal(results.length, 8);
  assert.equal(new Set(results.map((r) => r.label)).size, 8);
});

test('the picker lists the places of a country and region sorted by short label', () => {
  assert.deepEqual(search.placesOf(gazetteer, 'US', '', 300).map((p) => p.short),
    ['New York, NY', 'Paris, TX', 'Springfield, IL', 'Springfield, MA']);
  assert.deepEqual(search.placesOf(gazetteer, 'US', 'IL', 300).map((p) => p.short), ['Springfield, IL']);
});

// The postal tables of every country, as the page loads them from the built module folder.
function builtPostal() {
  const tables = {};
  const saved = globalThis.GAZETTEER_POSTAL;
  globalThis.GAZETTEER_POSTAL = tables;
  for (const cc of ['US', 'CA', 'GB', 'AU', 'DE', 'FR']) {
    // Each file registers itself when it runs: run it again even when an earlier test loaded it.
    const file = built('tolva.weather', `gazetteer-postal-${cc}.js`);
    delete require.cache[require.resolve(file)];
    require(file);
  }
  globalThis.GAZETTEER_POSTAL = saved;
  return tables;
}

test('the generated place data finds cities, several of one name by population, and regions', { skip: !builtDir }, () => {
  const core = require(built('tolva.weather', 'gazetteer-core.js'));
  const tables = builtPostal();
  const tab = fs.readFileSync('/usr/share/zoneinfo/iso3166.tab', 'utf8').split('\n')
    .filter((line) => line && !line.startsWith('#'));
  assert.equal(core.countries.length, tab.length);
  assert.ok(core.cities.length > 20000, 'cities of 15,000 people or more: ' + core.cities.length);
  for (let i = 0; i < core.cities.length; i++) {
    const row = core.cities[i];
    assert.equal(row.length, 6);
    assert.ok(Math.abs(row[3]) <= 90 && Math.abs(row[4]) <= 180, row[0]);
    if (i) assert.ok(core.cities[i - 1][5] >= row[5], 'most populous first at ' + row[0]);
    if (row[2]) assert.equal(typeof core.regions[row[1]][row[2]], 'string', row[0] + ' has a named region');
  }

  const first = (q) => search.search(q, core, tables)[0];
  assert.equal(first('Boston').label, 'Boston, Massachusetts, United States');
  assert.equal(first('Boston').short, 'Boston, MA');
  assert.equal(first('Munich').label, 'Munich, Bavaria, Germany');
  assert.equal(first('Munich').units, 'celsius');
  assert.equal(first('los angeles').units, 'fahrenheit');

  const countryName = new Map(core.countries);
  const population = new Map(core.cities.filter((r) => r[0] === 'Springfield' && r[2])
    .map((r) => [`Springfield, ${core.regions[r[1]][r[2]]}, ${countryName.get(r[1])}`, r[5]]));
  const springfields = search.search('Springfield', core, tables);
  assert.ok(springfields.length >= 5, 'several Springfields');
  assert.ok(springfields.every((r) => r.label.startsWith('Springfield, ')), JSON.stringify(springfields.map((r) => r.label)));
  const sizes = springfields.map((r) => population.get(r.label));
  assert.ok(sizes.every((n) => n > 0), JSON.stringify(springfields.map((r) => r.label)));
  for (let i = 1; i < sizes.length; i++) assert.ok(sizes[i - 1] >= sizes[i], 'by population: ' + sizes.join(', '));

  // A state is found as a region: its cities, by their region name.
  const texas = search.search('Texas', core, tables);
  assert.equal(texas.length, 8);
  assert.ok(texas.every((r) => r.cc === 'US' && / Texas, United States$/.test(r.label)), JSON.stringify(texas.map((r) => r.label)));

  // The picker's regions: a country's regions by name, each with its cities.
  assert.equal(core.regions.US.TX, 'Texas');
  assert.equal(Object.keys(core.regions.US).length, 51);
  for (const [cc, want] of [['DE', 'BY'], ['CA', 'ON'], ['AU', 'NSW'], ['FR', 'IDF'], ['GB', 'ENG']]) {
    assert.ok(core.regions[cc][want], cc + ' ' + want);
    assert.ok(search.placesOf(core, cc, want, 300).length > 0, cc + ' ' + want + ' has cities');
  }
  assert.ok(search.placesOf(core, 'US', 'TX', 300).some((p) => p.short === 'Houston, TX'));

  // ZIP codes: every one of the US table, with its place and state.
  assert.ok(tables.US.rows.length > 30000, 'US ZIP codes: ' + tables.US.rows.length);
  const zip = search.search('02134', core, tables)[0];
  assert.match(zip.label, /^02134 · .+, Massachusetts, United States$/);
});

// What owners typed and what they must find in the generated data: plain and accented spellings of
// one city, ZIP codes near a state line labelled inside their own state, Canadian areas written as
// people write them, and the United Kingdom by that name.
const GENERATED_CASES = [
  ['Lodz', /^Łódź, .*Poland$/], ['Łódź', /^Łódź, .*Poland$/],
  ['Wroclaw', /^Wrocław, .*Poland$/], ['Wrocław', /^Wrocław, .*Poland$/],
  ['Bialystok', /^Białystok, .*Poland$/],
  ['Tromso', /^Tromsø, .*Norway$/], ['Tromsø', /^Tromsø, .*Norway$/],
  ['Giessen', /^Gießen, Hesse, Germany$/], ['Gießen', /^Gießen, Hesse, Germany$/],
  ['Diyarbakir', /^Diyarbakır, .*Turkey$/], ['Diyarbakır', /^Diyarbakır, .*Turkey$/],
  ['Sanliurfa', /^Şanlıurfa, .*Turkey$/], ['Şanlıurfa', /^Şanlıurfa, .*Turkey$/],
  ['London', /^London, England, United Kingdom$/],
  ['05055', /^05055 · .+, Vermont, United States$/],
  ['03755', /^03755 · .+, New Hampshire, United States$/],
  ['97635', /^97635 · .+, Oregon, United States$/],
  ['H2X', /^H2X · Plateau Mont-Royal Southeast, Montréal, Quebec, Canada$/],
  ['H7A', /^H7A · .+, Laval, Quebec, Canada$/],
  ['G8Y', /^G8Y · Trois-Rivières Central, Quebec, Canada$/],
  ['T0A', /^T0A · St\. Paul, Alberta, Canada$/],
  ['M5V', /^M5V · Downtown Toronto, Ontario, Canada$/]
];

test('the generated data finds what owners type and labels it as people write it', { skip: !builtDir }, () => {
  const core = require(built('tolva.weather', 'gazetteer-core.js'));
  const tables = builtPostal();
  const wrong = [];
  for (const [query, want] of GENERATED_CASES) {
    const label = (search.search(query, core, tables)[0] || {}).label || '(nothing)';
    if (!want.test(label)) wrong.push(`${query}: ${label}`);
  }
  assert.deepEqual(wrong, []);
  // No country keeps tzdata's comment form, no Canadian name keeps the lower case after a hyphen,
  // bracket or slash or a lost letter, and every ZIP code of Vermont's ranges lies in Vermont.
  assert.deepEqual(core.countries.filter(([, name]) => /\((UK|US|South|North)\)/.test(name)), []);
  const oddCanadian = tables.CA.rows.map((r) => r[1]).filter((name) => /[-(/] ?[a-z]{3,}|\ufffd/.test(name) &&
    !/-(de|des|du|la|le|les|sur|aux)-/.test(name));
  assert.deepEqual(oddCanadian, []);
  const vermont = tables.US.rows.filter((r) => /^05[0-46-9]/.test(r[0]));
  assert.ok(vermont.length > 200);
  assert.deepEqual(vermont.filter((r) => tables.US.admins[r[2]] !== 'Vermont').map((r) => r[0]), []);
});

// Labels as a person writes them, from the generated data: a ZIP code's town or city (not a neighbourhood
// or the town next door, and the post-office-box and single-organisation codes too), one spelling per
// Canadian city with its boroughs beside it, French names spelt out and with their accents, a provincial
// government's codes as its city, Australian Mc names and abbreviations as written, France's regions by
// their French names, and no country said twice.
const LABEL_CASES = [
  ['10001', 'US', /^10001 · New York( \([^)]+\))?, New York, United States$/],
  ['20001', 'US', /^20001 · Washington( \([^)]+\))?, District of Columbia, United States$/],
  ['94105', 'US', /^94105 · San Francisco( \([^)]+\))?, California, United States$/],
  ['58501', 'US', /^58501 · Bismarck, North Dakota, United States$/],
  ['75501', 'US', /^75501 · Texarkana, Texas, United States$/],
  ['96910', 'US', /^96910 · Hagåtña, Guam, United States$/],
  ['96799', 'US', /^96799 · Pago Pago, American Samoa, United States$/],
  ['73301', 'US', /^73301 · Austin, Texas, United States$/],
  ['00501', 'US', /^00501 · Holtsville, New York, United States$/],
  ['22101', 'US', /^22101 · McLean, Virginia, United States$/],
  ['27101', 'US', /^27101 · Winston-Salem, North Carolina, United States$/],
  ['H2Y', 'CA', /^H2Y · Old Montréal, Quebec, Canada$/],
  ['H3A', 'CA', /^H3A · Downtown Montréal North, Quebec, Canada$/],
  ['H1G', 'CA', /^H1G · Montréal-Nord North, Quebec, Canada$/],
  ['H1B', 'CA', /^H1B · Montréal-Est, Quebec, Canada$/],
  ['G1R', 'CA', /^G1R · Québec East, Quebec, Canada$/],
  ['G1A', 'CA', /^G1A · Québec, Quebec, Canada$/],
  ['H4A', 'CA', /^H4A · Notre-Dame-de-Grâce Northeast, Montréal, Quebec, Canada$/],
  ['H1P', 'CA', /^H1P · Saint-Léonard North, Montréal, Quebec, Canada$/],
  ['H4R', 'CA', /^H4R · Saint-Laurent Central, Montréal, Quebec, Canada$/],
  ['H2A', 'CA', /^H2A · Saint-Michel East, Montréal, Quebec, Canada$/],
  ['J8X', 'CA', /^J8X · Hull Southeast, Gatineau, Quebec, Canada$/],
  ['E4X', 'CA', /^E4X · Saint-Louis-de-Kent, New Brunswick, Canada$/],
  ['G3A', 'CA', /^G3A · Saint-Augustin-de-Desmaures, Quebec, Canada$/],
  ['G6J', 'CA', /^G6J · Saint-Étienne-de-Lauzon, Quebec, Canada$/],
  ['C1A', 'CA', /^C1A · Charlottetown, Prince Edward Island, Canada$/],
  ['E3B', 'CA', /^E3B · Fredericton, New Brunswick, Canada$/],
  ['V8W', 'CA', /^V8W · Victoria, British Columbia, Canada$/],
  ['2060', 'AU', /^2060 · .+, New South Wales, Australia$/, 'McMahons Point'],
  ['6000', 'AU', /^6000 · .+, Western Australia, Australia$/, 'Perth GPO'],
  ['2052', 'AU', /^2052 · .+, New South Wales, Australia$/, 'UNSW Sydney'],
  ['0820', 'AU', /^0820 · .+, Northern Territory, Australia$/, 'RAAF Base Darwin'],
  ['0820', 'AU', /^0820 · .+, Northern Territory, Australia$/, 'Darwin DC'],
  ['5000', 'AU', /^5000 · .+, South Australia, Australia$/, 'Adelaide BC'],
  ['33000', 'FR', /^33000 · Bordeaux, Nouvelle-Aquitaine, France$/],
  ['Bordeaux', 'FR', /^Bordeaux, Nouvelle-Aquitaine, France$/],
  ['Villa Presidente Frei', 'CL', /^Villa Presidente Frei, Ñuñoa, Santiago Metropolitan, Chile$/]
];

test('the generated labels read as a person writes the place', { skip: !builtDir }, () => {
  const core = require(built('tolva.weather', 'gazetteer-core.js'));
  const tables = builtPostal();
  const wrong = [];
  for (const [query, cc, want, place] of LABEL_CASES) {
    const found = search.search(query, core, tables).filter((r) => r.cc === cc);
    if (place) {
      // A postcode of several localities: the one named is among its rows, written so.
      const table = tables[cc];
      const places = table.rows.filter((r) => r[0] === query).map((r) => r[1]);
      if (!places.includes(place)) wrong.push(`${query} (${cc}): ${place} not in ${JSON.stringify(places)}`);
      if (!found.length || !want.test(found[0].label)) wrong.push(`${query} (${cc}): ${(found[0] || {}).label}`);
      continue;
    }
    const label = (found[0] || {}).label || '(nothing)';
    if (!want.test(label)) wrong.push(`${query} (${cc}): ${label}`);
  }
  assert.deepEqual(wrong, []);
  // No US ZIP label is a neighbourhood alone: the ZIP codes of New York City's boroughs name their borough's
  // post office town; no Canadian label keeps the English Montreal or Quebec City, a "St-" or a provincial
  // government; no Australian one a title-cased Mc name or abbreviation; no city repeats its country.
  const names = (cc) => tables[cc].rows.map((r) => r[1]);
  assert.deepEqual(tables.US.rows.filter((r) => /^100[0-2]/.test(r[0]) && !/^New York\b/.test(r[1])).map((r) => r[0] + ' ' + r[1]), []);
  assert.deepEqual(names('CA').filter((n) => /Montreal|Quebec|\bSte?-|Provincial Government/.test(n)), []);
  assert.deepEqual(names('AU').filter((n) => /\bMc[a-z]|\b(Gpo|Unsw|Raaf|Hmas|Dc|Bc|Mc)\b/.test(n)), []);
  const countryName = new Map(core.countries);
  assert.deepEqual(core.cities.filter((r) => r[0].endsWith(', ' + countryName.get(r[1]))).map((r) => r[0]), []);
});

// Well-known cities with their first-level region, written from general knowledge; several names are
// accepted where a region is commonly written more than one way. A `near` point picks one of several
// places of a name.
const KNOWN_CITY_REGIONS = [
  ['Porto', 'PT', ['Porto']],
  ['Lisbon', 'PT', ['Lisboa', 'Lisbon']],
  ['Braga', 'PT', ['Braga']],
  ['Faro', 'PT', ['Faro']],
  ['Coimbra', 'PT', ['Coimbra']],
  ['Tokyo', 'JP', ['Tokyo', 'Tōkyō']],
  ['Osaka', 'JP', ['Osaka', 'Ōsaka']],
  ['Sapporo', 'JP', ['Hokkaido', 'Hokkaidō']],
  ['Bangkok', 'TH', ['Bangkok', 'Krung Thep Maha Nakhon']],
  ['Chiang Mai', 'TH', ['Chiang Mai']],
  ['Munich', 'DE', ['Bavaria', 'Bayern']],
  ['Hamburg', 'DE', ['Hamburg']],
  ['Dresden', 'DE', ['Saxony', 'Sachsen']],
  ['Stuttgart', 'DE', ['Baden-Württemberg', 'Baden-Wurttemberg']],
  ['Springfield', 'US', ['Illinois'], [39.80, -89.64]],
  ['Houston', 'US', ['Texas']],
  ['Seattle', 'US', ['Washington']],
  ['Toronto', 'CA', ['Ontario']],
  ['Vancouver', 'CA', ['British Columbia']],
  ['Calgary', 'CA', ['Alberta']],
  ['Sydney', 'AU', ['New South Wales']],
  ['Melbourne', 'AU', ['Victoria']],
  ['Brisbane', 'AU', ['Queensland']],
  ['Lyon', 'FR', ['Auvergne-Rhône-Alpes']],
  ['Marseille', 'FR', ['Provence-Alpes-Côte d\'Azur']],
  ['Lille', 'FR', ['Hauts-de-France']],
  ['Manchester', 'GB', ['England']],
  ['Edinburgh', 'GB', ['Scotland']],
  ['Cardiff', 'GB', ['Wales']],
  ['Belfast', 'GB', ['Northern Ireland']],
  ['Barcelona', 'ES', ['Catalonia', 'Catalunya', 'Cataluña']],
  ['Sevilla', 'ES', ['Andalusia', 'Andalucía']],
  ['Milan', 'IT', ['Lombardy', 'Lombardia']],
  ['Naples', 'IT', ['Campania']],
  ['Florence', 'IT', ['Tuscany', 'Toscana']],
  ['Mumbai', 'IN', ['Maharashtra']],
  ['Chennai', 'IN', ['Tamil Nadu']],
  ['Salvador', 'BR', ['Bahia']],
  ['Guadalajara', 'MX', ['Jalisco']],
  ['Monterrey', 'MX', ['Nuevo León', 'Nuevo Leon']],
  ['Guangzhou', 'CN', ['Guangdong']],
  ['Chengdu', 'CN', ['Sichuan']],
  ['Busan', 'KR', ['Busan']],
  ['Rotterdam', 'NL', ['South Holland', 'Zuid-Holland']],
  ['Zurich', 'CH', ['Zurich', 'Zürich']],
  ['Graz', 'AT', ['Styria', 'Steiermark']],
  ['Kraków', 'PL', ['Lesser Poland', 'Małopolskie', 'Lesser Poland Voivodeship']],
  ['Cape Town', 'ZA', ['Western Cape']],
  ['Durban', 'ZA', ['KwaZulu-Natal']],
  ['Novosibirsk', 'RU', ['Novosibirsk', 'Novosibirsk Oblast']],
  ['Surabaya', 'ID', ['East Java', 'Jawa Timur']],
  ['Córdoba', 'AR', ['Córdoba', 'Cordoba']]
];

test('well-known cities show their real first-level region', { skip: !builtDir }, () => {
  const core = require(built('tolva.weather', 'gazetteer-core.js'));
  const wrong = [];
  for (const [name, cc, want, near] of KNOWN_CITY_REGIONS) {
    // Found as an owner finds it: by its name in the search, the first result of its country (or the one
    // nearest the given point), then its row in the gazetteer.
    let found = search.search(name, core, {}).filter((r) => r.cc === cc);
    if (near) found.sort((a, b) => Math.hypot(a.latitude - near[0], a.longitude - near[1]) - Math.hypot(b.latitude - near[0], b.longitude - near[1]));
    const result = found[0];
    const row = result && core.cities.find((r) => r[1] === cc && r[3] === result.latitude && r[4] === result.longitude);
    const region = row && row[2] ? core.regions[cc][row[2]] : '(none)';
    if (!want.includes(region)) wrong.push(`${name} (${cc}): ${region}`);
  }
  assert.deepEqual(wrong, []);
  // Every region shown is named; countries whose codes cannot be named show none rather than a wrong one.
  for (const row of core.cities) if (row[2]) assert.equal(typeof core.regions[row[1]][row[2]], 'string', row[0]);
  assert.ok(Object.keys(core.regions).length > 200, 'countries with regions: ' + Object.keys(core.regions).length);
});

test('real postal codes of every table find their place', { skip: !builtDir }, (t) => {
  const core = require(built('tolva.weather', 'gazetteer-core.js'));
  const tables = builtPostal();
  const cases = [
    ['90210', 'US', /^90210 · Beverly Hills, California, United States$/],
    ['10001', 'US', /^10001 · .+, New York, United States$/],
    ['M5V 3L9', 'CA', /^M5V · .*Toronto, Ontario, Canada$/],
    ['T2P', 'CA', /^T2P · Calgary, Alberta, Canada$/],
    ['K1A 0B1', 'CA', /^K1A · .*Ottawa.*, Ontario, Canada$/],
    ['SW1A 1AA', 'GB', /^SW1A · London, England, United Kingdom$/],
    ['2000', 'AU', /^2000 · Sydney, New South Wales, Australia$/],
    ['3000', 'AU', /^3000 · Melbourne, Victoria, Australia$/],
    ['4000', 'AU', /^4000 · Brisbane.*, Queensland, Australia$/],
    ['10115', 'DE', /^10115 · Berlin, .+, Germany$/],
    ['75001', 'FR', /^75001 · Paris, Île-de-France, France$/],
    ['13001', 'FR', /^13001 · Marseille, Provence-Alpes-Côte d'Azur, France$/],
    ['69001', 'FR', /^69001 · Lyon, Auvergne-Rhône-Alpes, France$/],
    ['67000', 'FR', /^67000 · Strasbourg, Grand Est, France$/]
  ];
  for (const [code, cc, want] of cases) {
    const result = search.search(code, core, tables).find((r) => r.cc === cc);
    assert.ok(result, `${code} (${cc}) is found`);
    assert.match(result.label, want, code);
  }
  // The short label carries the province or state code where the page shows one.
  assert.equal(search.search('M5V', core, tables).find((r) => r.cc === 'CA').short, 'Downtown Toronto, ON');
  assert.equal(search.search('2000', core, tables).find((r) => r.cc === 'AU').short, 'Sydney, NSW');
  // Filled tables, not samples.
  for (const [cc, least] of [['CA', 1500], ['AU', 15000], ['FR', 8000]]) {
    assert.ok(tables[cc].rows.length > least, `${cc} postal codes: ${tables[cc].rows.length}`);
  }

  // What the page loads and how long a 5-character query takes on it (reported, not asserted).
  let bytes = 0;
  for (const file of ['gazetteer-core.js', 'gazetteer-postal-US.js', 'gazetteer-postal-CA.js', 'gazetteer-postal-GB.js',
    'gazetteer-postal-AU.js', 'gazetteer-postal-DE.js', 'gazetteer-postal-FR.js', 'place-search.js']) {
    bytes += fs.statSync(built('tolva.weather', file)).size;
  }
  const fresh = { countries: core.countries, regions: core.regions, cities: core.cities.slice() };
  const time = (run) => {
    const started = process.hrtime.bigint();
    run();
    return Number(process.hrtime.bigint() - started) / 1e6;
  };
  const first = time(() => search.search('lisbo', fresh, tables));
  const runs = 20;
  const later = time(() => { for (let i = 0; i < runs; i++) search.search('lisbo', fresh, tables); }) / runs;
  t.diagnostic(`place data ${Math.round(bytes / 1024)} KiB in all; a 5-character query takes ` +
    `${first.toFixed(1)} ms the first time (with the index), ${later.toFixed(1)} ms after`);
});
