// Place search of the weather card: finds places in the gazetteer (GAZETTEER) and in the postal tables
// (GAZETTEER_POSTAL) that the card has loaded. Pure and local: nothing the owner types leaves the page.
// Publishes `TolvaPlaceSearch`; under node the same object is the module's export, for the tests.
(function (root) {
  'use strict';

  var LIMIT = 8;
  var PREFIX_LIMIT = 40;
  var COUNTRY_CANDIDATES = 401;
  var POSTAL_ORDER = ['US', 'CA', 'GB', 'AU', 'DE', 'FR'];
  var ALIASES = {
    usa: 'US', us: 'US', america: 'US',
    uk: 'GB', gb: 'GB', britain: 'GB', england: 'GB',
    uae: 'AE', deutschland: 'DE'
  };
  var FAHRENHEIT = { US: true, BS: true, BZ: true, KY: true, PW: true, LR: true };
  // Countries whose short labels carry the state, province or territory code.
  var REGION_IN_SHORT = { US: true, CA: true, AU: true };

  // Names folded for comparison: in plain lower-case letters (web/modules/plain-letters.js, which the build
  // writes in here in place of this line's reading of it under node), any run of other signs one space.
  // The place data's generator folds its names with this same function.
  var plainLetters = typeof module === 'object' && module.require('../../plain-letters.js');
  function fold(text) {
    return plainLetters(text).replace(/[^a-z0-9]+/g, ' ').trim();
  }

  function unitsFor(cc) {
    return FAHRENHEIT[cc] ? 'fahrenheit' : 'celsius';
  }

  // Folded names and lookups, built once per gazetteer object.
  var prepared = typeof WeakMap === 'function' ? new WeakMap() : null;
  function prepare(gazetteer) {
    var cached = prepared && prepared.get(gazetteer);
    if (cached) return cached;
    var countries = {};
    (gazetteer.countries || []).forEach(function (row) {
      var folded = fold(row[1]);
      countries[row[0]] = { name: row[1], folded: folded, words: folded ? folded.split(' ') : [] };
    });
    var regions = {};
    var regionTable = gazetteer.regions || {};
    Object.keys(regionTable).forEach(function (cc) {
      var table = regionTable[cc] || {};
      regions[cc] = {};
      Object.keys(table).forEach(function (code) {
        var folded = fold(table[code]);
        regions[cc][code] = { name: table[code], words: folded ? folded.split(' ') : [], code: fold(code) };
      });
    });
    var cities = (gazetteer.cities || []).map(function (row) {
      var folded = fold(row[0]);
      return { row: row, folded: folded, words: folded ? folded.split(' ') : [] };
    });
    var result = { countries: countries, regions: regions, cities: cities };
    if (prepared) prepared.set(gazetteer, result);
    return result;
  }

  // A query word names the country when it equals the folded name, starts a word of the name (3 or
  // more characters), or is one of the aliases.
  function countryMatchesWord(country, cc, word) {
    if (ALIASES[word] === cc) return true;
    if (!country) return false;
    if (word === country.folded) return true;
    if (word.length < 3) return false;
    for (var i = 0; i < country.words.length; i++) {
      if (country.words[i].indexOf(word) === 0) return true;
    }
    return false;
  }

  function wholeCountry(index, folded) {
    if (ALIASES[folded]) return ALIASES[folded];
    var codes = Object.keys(index.countries);
    for (var i = 0; i < codes.length; i++) {
      if (index.countries[codes[i]].folded === folded) return codes[i];
    }
    return null;
  }

  function compactQuery(query) {
    return String(query == null ? '' : query).replace(/\s+/g, '').toUpperCase();
  }

  // The key a code is looked up by in one country's table.
  function postalKey(cc, code) {
    if (cc === 'CA') return code.slice(0, 3);
    if (cc === 'GB') return code.length > 4 ? code.slice(0, code.length - 3) : code;
    return code.slice(0, 5);
  }

  // The countries a query could be a postal code of, each with its lookup key; empty when it looks like
  // no postal code. These are the postal tables worth loading for it.
  function classifyPostal(query) {
    var code = compactQuery(query);
    if (/^[0-9]{3,5}(-[0-9]{0,4})?$/.test(code)) {
      return ['US', 'DE', 'FR', 'AU'].map(function (cc) { return { cc: cc, key: postalKey(cc, code) }; });
    }
    var found = [];
    if (/^[A-Z][0-9][A-Z]([0-9][A-Z][0-9])?$/.test(code)) found.push({ cc: 'CA', key: postalKey('CA', code) });
    if (/^[A-Z]{1,2}[0-9][A-Z0-9]*$/.test(code)) found.push({ cc: 'GB', key: postalKey('GB', code) });
    return found;
  }

  function regionCodeOfAdmin(index, cc, admin) {
    var regions = index.regions[cc];
    if (!regions || !admin) return '';
    if (regions[admin]) return admin;
    var codes = Object.keys(regions);
    for (var i = 0; i < codes.length; i++) {
      if (regions[codes[i]].name === admin) return codes[i];
    }
    return '';
  }

  function countryName(index, cc) {
    return index.countries[cc] ? index.countries[cc].name : cc;
  }

  function postalResult(index, table, row) {
    var cc = table.cc;
    var place = String(row[1]);
    var cut = place.indexOf(' (');
    if (cut >= 0) place = place.slice(0, cut);
    var admin = (table.admins || [])[row[2]] || '';
    var label = row[0] + ' \u00b7 ' + place + (admin ? ', ' + admin : '') + ', ' + countryName(index, cc);
    var regionCode = REGION_IN_SHORT[cc] ? regionCodeOfAdmin(index, cc, admin) : '';
    return {
      label: label,
      short: place + (regionCode && regionCode.length <= 3 ? ', ' + regionCode : ''),
      latitude: row[3],
      longitude: row[4],
      cc: cc,
      units: unitsFor(cc),
      code: row[0]
    };
  }

  function searchPostal(query, gazetteer, tables, limit) {
    var code = compactQuery(query);
    if (!classifyPostal(code).length) return [];
    var digits = /^[0-9]/.test(code);
    var index = prepare(gazetteer || {});
    var exact = [];
    var prefix = [];
    POSTAL_ORDER.forEach(function (cc) {
      var table = tables && tables[cc];
      if (!table || !Array.isArray(table.rows)) return;
      if (digits ? cc === 'CA' : cc !== 'CA' && cc !== 'GB') return;
      var key = postalKey(cc, code);
      var taken = 0;
      table.rows.forEach(function (row) {
        var rowCode = String(row[0]);
        if (rowCode === key) exact.push(postalResult(index, table, row));
        else if (key.length >= 3 && taken < PREFIX_LIMIT && rowCode.indexOf(key) === 0) {
          taken++;
          prefix.push(postalResult(index, table, row));
        }
      });
    });
    return exact.concat(prefix).slice(0, limit || LIMIT);
  }

  function cityResult(index, row) {
    var cc = row[1];
    var regions = index.regions[cc] || {};
    var region = regions[row[2]];
    var parts = [row[0]];
    if (region && region.name !== row[0]) parts.push(region.name);
    parts.push(countryName(index, cc));
    var regionCode = REGION_IN_SHORT[cc] && region ? String(row[2]) : '';
    return {
      label: parts.join(', '),
      short: row[0] + (regionCode && regionCode.length <= 3 ? ', ' + regionCode : ''),
      latitude: row[3],
      longitude: row[4],
      cc: cc,
      units: unitsFor(cc)
    };
  }

  function popScore(row) {
    return Math.log10((Number(row[5]) || 0) + 1);
  }

  // The score of a city for the query words, or null when a word matches nothing about it.
  function scoreCity(index, city, words) {
    var row = city.row;
    var region = (index.regions[row[1]] || {})[row[2]];
    var country = index.countries[row[1]];
    var score = 0;
    var byName = [];
    for (var i = 0; i < words.length; i++) {
      var word = words[i];
      if (city.folded.indexOf(word) === 0 || city.words.some(function (w) { return w.indexOf(word) === 0; })) {
        score += i === 0 ? 6 : 2;
        byName.push(word);
      } else if (region && (region.words.some(function (w) { return w.indexOf(word) === 0; }) ||
                            word === region.code)) {
        score += 2;
      } else if (countryMatchesWord(country, row[1], word)) {
        score += 2;
      } else {
        return null;
      }
    }
    var joined = byName.join(' ');
    if (joined === city.folded) score += 5;
    else if (city.folded.indexOf(joined) === 0) score += 2;
    return score + 1.2 * popScore(row);
  }

  function searchText(query, gazetteer) {
    var folded = fold(query);
    if (folded.length < 2) return [];
    var index = prepare(gazetteer || {});
    var scored = [];
    var cc = wholeCountry(index, folded);
    if (cc) {
      for (var i = 0; i < index.cities.length && scored.length < COUNTRY_CANDIDATES; i++) {
        var row = index.cities[i].row;
        if (row[1] === cc) scored.push({ row: row, score: popScore(row) });
      }
    } else {
      var words = folded.split(' ');
      index.cities.forEach(function (city) {
        var score = scoreCity(index, city, words);
        if (score !== null) scored.push({ row: city.row, score: score });
      });
    }
    // Array sort is stable, so equal scores keep the population order of the list.
    scored.sort(function (a, b) { return b.score - a.score; });
    return scored.map(function (entry) { return cityResult(index, entry.row); });
  }

  function search(query, gazetteer, tables, limit) {
    var cap = limit || LIMIT;
    var postal = searchPostal(query, gazetteer, tables, cap);
    var startsWithDigit = /^[0-9]/.test(String(query == null ? '' : query).trim());
    var text = startsWithDigit && postal.length ? [] : searchText(query, gazetteer);
    var seen = {};
    var results = [];
    postal.concat(text).forEach(function (result) {
      if (results.length >= cap || seen[result.label]) return;
      seen[result.label] = true;
      results.push(result);
    });
    return results;
  }

  // Places of one country (and region, when given) for the picker, sorted by their short label.
  function placesOf(gazetteer, cc, regionCode, max) {
    var index = prepare(gazetteer || {});
    var list = [];
    index.cities.forEach(function (city) {
      var row = city.row;
      if (row[1] !== cc || (regionCode && row[2] !== regionCode)) return;
      list.push(cityResult(index, row));
    });
    list.sort(function (a, b) { return a.short < b.short ? -1 : a.short > b.short ? 1 : 0; });
    return list.slice(0, max || 300);
  }

  var api = {
    LIMIT: LIMIT,
    fold: fold,
    unitsFor: unitsFor,
    classifyPostal: classifyPostal,
    postalKey: postalKey,
    searchPostal: searchPostal,
    searchText: searchText,
    search: search,
    placesOf: placesOf
  };
  root.TolvaPlaceSearch = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
