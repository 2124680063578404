'use strict';
// Real files the browser tests start the app against.

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir } = require('./harness');

// A records store folder holding records.sqlite3 with the three conversations of the records tests'
// fixture builder, written by the system's python3. Answers the folder (absolute) and a cleanup.
function makeRecordsStore() {
  const root = tempDir('tolva-records-');
  const store = path.join(root, 'local-records-v1');
  fs.mkdirSync(store, { mode: 0o700 });
  const builder = path.join(__dirname, '..', '..', 'records', 'make_archive.py');
  const run = spawnSync('/usr/bin/python3', ['-I', '-B', builder, path.join(store, 'records.sqlite3')], {
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error('make_archive.py failed: ' + run.stderr);
  return { store, cleanup: () => fs.rmSync(root, { recursive: true, force: true }) };
}

function sha256Hex(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

module.exports = { makeRecordsStore, sha256Hex };
