'use strict';
// Loads page scripts into one fresh script context without a document, as the page would in order, and
// returns that context's globals. Scripts publish their globals on it.
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const WEB = path.join(__dirname, '..', '..', 'web');

function loadPage(files, extra = {}) {
  const context = vm.createContext({ console, TextEncoder, setTimeout, clearTimeout, ...extra });
  for (const file of files) {
    vm.runInContext(fs.readFileSync(path.join(WEB, file), 'utf8'), context, { filename: file });
  }
  return context;
}

module.exports = { loadPage, WEB };
