// Postal table of DE for the place search: a small sample in the table's format
// ({cc, admins, rows: [code, place, index into admins, latitude, longitude]}). Data only; never sent anywhere.
(function (root) {
  'use strict';
  var postal = root.GAZETTEER_POSTAL = root.GAZETTEER_POSTAL || {};
  postal.DE = {
    cc: 'DE',
    admins: ["Berlin", "Bayern", "Hamburg", "Nordrhein-Westfalen", "Hessen", "Baden-W\u00fcrttemberg", "Sachsen"],
    rows: [
    ["10115", "Berlin", 0, 52.532, 13.385],
    ["10117", "Berlin", 0, 52.517, 13.388],
    ["10178", "Berlin", 0, 52.521, 13.410],
    ["80331", "M\u00fcnchen", 1, 48.137, 11.575],
    ["20095", "Hamburg", 2, 53.551, 10.000],
    ["50667", "K\u00f6ln", 3, 50.938, 6.957],
    ["60311", "Frankfurt am Main", 4, 50.111, 8.682],
    ["70173", "Stuttgart", 5, 48.778, 9.180],
    ["01067", "Dresden", 6, 51.055, 13.730]
    ]
  };
})(typeof window !== 'undefined' ? window : globalThis);
