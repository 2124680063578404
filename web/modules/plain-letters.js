// Names as the place search and the world clocks compare them, before each drops the signs it does not
// keep: accents dropped, lower case, and the letters that do not decompose into a Latin letter and a mark
// written as people write them in Latin letters (sharp s as ss, barred l as l, dotless i as i, ...).
// Without these, Lodz written with its barred l would fold into "odz" and Giessen with its sharp s into
// "gie en", and the plain spellings would find nothing. Modifier letters written as apostrophes inside
// names (Hawai\u02bbi, O\u02bbzbekiston) are dropped.
// The one copy: the build writes this function into both payloads in place of their reading of this file
// under node (cmake/tools/builtin_modules_layout.cpp), so the two never fold a name differently.
if (typeof module === 'object') module.exports = (function () {
  'use strict';
  var LETTERS = {
    '\u00df': 'ss', '\u1e9e': 'ss', '\u00e6': 'ae', '\u00c6': 'ae', '\u00f8': 'o', '\u00d8': 'o',
    '\u0142': 'l', '\u0141': 'l', '\u0131': 'i', '\u0111': 'd', '\u0110': 'd', '\u00f0': 'd', '\u00d0': 'd',
    '\u00fe': 'th', '\u00de': 'th', '\u0153': 'oe', '\u0152': 'oe', '\u0127': 'h', '\u0126': 'h',
    '\u0167': 't', '\u0166': 't', '\u014b': 'n', '\u014a': 'n', '\u0138': 'k', '\u0140': 'l', '\u013f': 'l',
    '\u017f': 's', '\u0133': 'ij', '\u0132': 'ij', '\u0192': 'f', '\u0259': 'e', '\u018f': 'e',
    '\u025b': 'e', '\u0190': 'e', '\u0254': 'o', '\u0186': 'o', '\u0268': 'i', '\u0197': 'i',
    '\u02bb': '', '\u02bc': '', '\u02bf': '', '\u02be': ''
  };
  var LETTER_PATTERN = new RegExp('[' + Object.keys(LETTERS).join('') + ']', 'g');

  return function plainLetters(text) {
    return String(text == null ? '' : text)
      .normalize('NFD')
      .replace(/\p{M}/gu, '')
      .replace(LETTER_PATTERN, function (letter) { return LETTERS[letter]; })
      .toLowerCase();
  };
})();
