// Where the payloads live: the sources, and the catalogue folder the build lays out (with the generated
// gazetteer and clock zones).
'use strict';
const path = require('node:path');

const sourceDir = process.env.TOLVA_WEB_MODULES_DIR || path.join(__dirname, '..', '..', 'web', 'modules');
const builtDir = process.env.TOLVA_BUILTIN_MODULES_DIR || '';

function source(moduleId, file) {
  return require(path.join(sourceDir, moduleId, 'payload', file));
}

function built(moduleId, file) {
  return path.join(builtDir, moduleId, 'payload', file);
}

module.exports = { sourceDir, builtDir, source, built };
