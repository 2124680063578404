// Postal table of AU for the place search: a small sample in the table's format
// ({cc, admins, rows: [code, place, index into admins, latitude, longitude]}). Data only; never sent anywhere.
(function (root) {
  'use strict';
  var postal = root.GAZETTEER_POSTAL = root.GAZETTEER_POSTAL || {};
  postal.AU = {
    cc: 'AU',
    admins: ["New South Wales", "Victoria", "Queensland", "Western Australia", "South Australia", "Australian Capital Territory", "Tasmania", "Northern Territory"],
    rows: [
    ["2000", "Sydney", 0, -33.868, 151.207],
    ["2010", "Surry Hills", 0, -33.884, 151.211],
    ["3000", "Melbourne", 1, -37.814, 144.963],
    ["4000", "Brisbane", 2, -27.468, 153.028],
    ["6000", "Perth", 3, -31.952, 115.861],
    ["5000", "Adelaide", 4, -34.929, 138.601],
    ["2600", "Canberra", 5, -35.282, 149.129],
    ["7000", "Hobart", 6, -42.882, 147.327],
    ["0800", "Darwin", 7, -12.463, 130.842]
    ]
  };
})(typeof window !== 'undefined' ? window : globalThis);
