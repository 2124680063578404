'use strict';
// Build-time tool: joins each run of the page's consecutive classic scripts into one asset, so the window
// fetches a few scripts instead of one per file. Usage: node page_bundle.js <staged web folder>
// It rewrites the stage's index.html (the sources under web/ stay as they are) and writes the joined
// scripts under bundles/. The page still runs as if it loaded the files one by one, in their order:
// - each file sits in its own try block whose catch reports the error (reportError: the error event and
//   the console, as an uncaught error would), so a file that throws at its top does not stop the next;
// - a file is joined only when it behaves the same inside a block: it parses alone as a classic script,
//   has no 'use strict' directive of its own (it would lose it there, or pass it to the others at the
//   start of a script), and declares no let, const or class at its top (those would stay inside the
//   block instead of being seen by the later scripts). Any other file keeps its own script element, so a
//   file with a syntax error still only loses itself.
// A locale pack whose whole work is one TolvaI18n.register call with plain data is joined as that call
// with the data as JSON text, which the language layer reads only when its language is first shown: the
// packs are most of what the page would parse before its first command, and all but one go unused.
// The one difference left: the promise callbacks a file queues run after the whole joined script rather
// than before the next file.

const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const PAGE = 'index.html';
const FOLDER = 'bundles';
const TAG = /<script src="([^"]+)"><\/script>/g;

function parses(source, filename) {
  try {
    new vm.Script(source, { filename });
    return true;
  } catch (e) {
    if (e instanceof SyntaxError) return false;
    throw e;
  }
}

// Why `source` must keep its own script element, or null when it can be joined.
function whyAlone(source, filename) {
  if (!parses(source, filename)) return 'does not parse as a script';
  // `with` is refused in strict code only: a file whose own directive makes it strict fails here.
  if (!parses(source + '\n;with ({}) {}\n', filename)) return "has its own 'use strict' directive";
  // Repeating a file repeats its declarations; only let, const and class may not be declared twice.
  if (!parses(source + '\n;\n' + source, filename)) return 'declares let, const or class at its top';
  return null;
}

// A locale pack's `source` as a register call handing over its pack as JSON text, or null when the file does
// anything else (it runs with nothing but a recording TolvaI18n: other work throws or leaves a global
// behind) or its pack holds more than plain data.
function dataPack(name, source) {
  if (!/^locales\/[^/]+\.js$/.test(name)) return null;
  const calls = [];
  const i18n = { register: (...args) => calls.push(args) };
  const context = { TolvaI18n: i18n };
  try {
    vm.runInNewContext(source, context, { timeout: 1000 });
  } catch (e) {
    return null;
  }
  if (Object.keys(context).join() !== 'TolvaI18n' || context.TolvaI18n !== i18n) return null;
  if (calls.length !== 1 || calls[0].length !== 2 || typeof calls[0][0] !== 'string') return null;
  const [code, pack] = calls[0];
  if (!isPlainData(pack)) return null;
  const text = JSON.stringify(pack);
  return 'TolvaI18n.register(' + JSON.stringify(code) + ', ' + JSON.stringify(text) + ');\n';
}

// Objects and arrays of strings, finite numbers, booleans and null; "__proto__" would be a key in JSON
// text but sets the prototype in a literal.
function isPlainData(value) {
  if (value === null || typeof value === 'string' || typeof value === 'boolean') return true;
  if (typeof value === 'number') return Number.isFinite(value);
  if (typeof value !== 'object') return false;
  if (Array.isArray(value)) return value.every(isPlainData);
  const proto = Object.getPrototypeOf(value);
  if (proto === null || Object.getPrototypeOf(proto) !== null) return false;
  return Object.keys(value).every((k) => k !== '__proto__' && isPlainData(value[k])) &&
    Object.getOwnPropertySymbols(value).length === 0;
}

function wrap(name, source) {
  source = dataPack(name, source) || source;
  return '// ' + name + '\ntry {\n' + source + '\n} catch (error) {\n' +
    "  if (typeof reportError === 'function') reportError(error); else setTimeout(function () { throw error; });\n}\n";
}

// The runs of script elements with nothing but white space between them, as [{start, end, srcs}].
function scriptRuns(html) {
  const runs = [];
  let run = null;
  for (const m of html.matchAll(TAG)) {
    if (run && /^\s*$/.test(html.slice(run.end, m.index))) {
      run.end = m.index + m[0].length;
      run.srcs.push(m[1]);
    } else {
      run = { start: m.index, end: m.index + m[0].length, srcs: [m[1]] };
      runs.push(run);
    }
  }
  return runs;
}

function bundle(stage) {
  const pagePath = path.join(stage, PAGE);
  let html = fs.readFileSync(pagePath, 'utf8');
  const out = path.join(stage, FOLDER);
  if (fs.existsSync(out)) throw new Error(`${out} exists already: the page has a folder of that name`);
  fs.mkdirSync(out);
  const written = [];
  const replaced = [];
  for (const run of scriptRuns(html)) {
    // Each run becomes its pieces in order: joined groups and the files that stay alone.
    const tags = [];
    let group = [];
    const flush = () => {
      if (group.length === 0) return;
      if (group.length === 1) {
        tags.push(`<script src="${group[0].src}"></script>`);
      } else {
        const name = `${FOLDER}/page-${written.length + 1}.js`;
        const text = group.map((g) => wrap(g.src, g.source)).join('');
        if (!parses(text, name)) throw new Error(`${name} does not parse`);
        fs.writeFileSync(path.join(stage, name), text);
        written.push(name);
        tags.push(`<script src="${name}"></script>`);
      }
      group = [];
    };
    for (const src of run.srcs) {
      const file = path.join(stage, src);
      const source = !src.includes('//') && !src.includes('..') && fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : null;
      const reason = source === null ? 'is not a page file' : whyAlone(source, src);
      if (reason) {
        flush();
        process.stderr.write(`page_bundle: ${src} ${reason}; it keeps its own script element\n`);
        tags.push(`<script src="${src}"></script>`);
      } else {
        group.push({ src, source });
      }
    }
    flush();
    replaced.push({ run, text: tags.join('\n') });
  }
  for (const { run, text } of replaced.reverse()) html = html.slice(0, run.start) + text + html.slice(run.end);
  fs.writeFileSync(pagePath, html);
  return written;
}

if (require.main === module) {
  if (process.argv.length !== 3) {
    process.stderr.write('usage: node page_bundle.js <staged web folder>\n');
    process.exit(2);
  }
  try {
    bundle(process.argv[2]);
  } catch (e) {
    process.stderr.write(`page_bundle: ${e.message}\n`);
    process.exit(1);
  }
}

module.exports = { bundle, dataPack };
