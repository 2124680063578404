// Postal table of US for the place search: a small sample in the table's format
// ({cc, admins, rows: [code, place, index into admins, latitude, longitude]}). Data only; never sent anywhere.
(function (root) {
  'use strict';
  var postal = root.GAZETTEER_POSTAL = root.GAZETTEER_POSTAL || {};
  postal.US = {
    cc: 'US',
    admins: ["New York", "California", "Illinois", "Massachusetts", "District of Columbia", "Florida", "Washington", "Texas", "Colorado", "Hawaii"],
    rows: [
    ["10001", "New York", 0, 40.750, -73.997],
    ["10002", "New York", 0, 40.716, -73.986],
    ["10003", "New York", 0, 40.732, -73.989],
    ["10115", "New York", 0, 40.811, -73.964],
    ["90210", "Beverly Hills", 1, 34.090, -118.406],
    ["94103", "San Francisco", 1, 37.773, -122.411],
    ["94105", "San Francisco", 1, 37.789, -122.395],
    ["60601", "Chicago", 2, 41.886, -87.623],
    ["02108", "Boston", 3, 42.358, -71.064],
    ["20500", "Washington", 4, 38.898, -77.037],
    ["33101", "Miami", 5, 25.779, -80.199],
    ["98101", "Seattle", 6, 47.611, -122.334],
    ["73301", "Austin", 7, 30.267, -97.743],
    ["77002", "Houston", 7, 29.757, -95.366],
    ["80202", "Denver", 8, 39.753, -104.999],
    ["96813", "Honolulu", 9, 21.309, -157.858]
    ]
  };
})(typeof window !== 'undefined' ? window : globalThis);
