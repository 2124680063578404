// Postal table of CA for the place search: a small sample in the table's format
// ({cc, admins, rows: [code, place, index into admins, latitude, longitude]}). Data only; never sent anywhere.
(function (root) {
  'use strict';
  var postal = root.GAZETTEER_POSTAL = root.GAZETTEER_POSTAL || {};
  postal.CA = {
    cc: 'CA',
    admins: ["Ontario", "Quebec", "British Columbia", "Alberta", "Nova Scotia"],
    rows: [
    ["M5V", "Toronto (Downtown)", 0, 43.643, -79.397],
    ["M4C", "Toronto (East York)", 0, 43.686, -79.310],
    ["K1A", "Ottawa (Parliament Hill)", 0, 45.424, -75.699],
    ["H2X", "Montr\u00e9al (Plateau)", 1, 45.513, -73.570],
    ["G1R", "Qu\u00e9bec (Vieux-Qu\u00e9bec)", 1, 46.812, -71.215],
    ["V6B", "Vancouver (Downtown)", 2, 49.280, -123.115],
    ["T2P", "Calgary (Downtown)", 3, 51.048, -114.073],
    ["T5J", "Edmonton (Downtown)", 3, 53.542, -113.496],
    ["B3H", "Halifax (South End)", 4, 44.637, -63.583]
    ]
  };
})(typeof window !== 'undefined' ? window : globalThis);
