// Postal table of GB for the place search: a small sample in the table's format
// ({cc, admins, rows: [code, place, index into admins, latitude, longitude]}). Data only; never sent anywhere.
(function (root) {
  'use strict';
  var postal = root.GAZETTEER_POSTAL = root.GAZETTEER_POSTAL || {};
  postal.GB = {
    cc: 'GB',
    admins: ["England", "Scotland", "Wales", "Northern Ireland"],
    rows: [
    ["SW1A", "London", 0, 51.501, -0.142],
    ["SW1P", "London", 0, 51.495, -0.130],
    ["EC1A", "London", 0, 51.519, -0.100],
    ["W1A", "London", 0, 51.518, -0.144],
    ["M1", "Manchester", 0, 53.481, -2.236],
    ["M2", "Manchester", 0, 53.480, -2.245],
    ["B1", "Birmingham", 0, 52.477, -1.905],
    ["LS1", "Leeds", 0, 53.797, -1.548],
    ["EH1", "Edinburgh", 1, 55.952, -3.190],
    ["G1", "Glasgow", 1, 55.861, -4.250],
    ["CF10", "Cardiff", 2, 51.478, -3.177],
    ["BT1", "Belfast", 3, 54.600, -5.930]
    ]
  };
})(typeof window !== 'undefined' ? window : globalThis);
