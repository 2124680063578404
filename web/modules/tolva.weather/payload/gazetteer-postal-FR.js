// Postal table of FR for the place search: a small sample in the table's format
// ({cc, admins, rows: [code, place, index into admins, latitude, longitude]}). Data only; never sent anywhere.
(function (root) {
  'use strict';
  var postal = root.GAZETTEER_POSTAL = root.GAZETTEER_POSTAL || {};
  postal.FR = {
    cc: 'FR',
    admins: ["\u00cele-de-France", "Provence-Alpes-C\u00f4te d'Azur", "Auvergne-Rh\u00f4ne-Alpes", "Occitanie", "Nouvelle-Aquitaine", "Hauts-de-France"],
    rows: [
    ["75001", "Paris 01 (Louvre)", 0, 48.862, 2.336],
    ["75002", "Paris 02 (Bourse)", 0, 48.868, 2.343],
    ["75015", "Paris 15 (Vaugirard)", 0, 48.841, 2.300],
    ["13001", "Marseille", 1, 43.300, 5.384],
    ["06000", "Nice", 1, 43.703, 7.266],
    ["69001", "Lyon", 2, 45.768, 4.834],
    ["31000", "Toulouse", 3, 43.604, 1.444],
    ["33000", "Bordeaux", 4, 44.838, -0.579],
    ["59000", "Lille", 5, 50.630, 3.057]
    ]
  };
})(typeof window !== 'undefined' ? window : globalThis);
