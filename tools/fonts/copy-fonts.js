'use strict';
// Copies the Work Sans files the page serves (latin and latin-ext, weights 200, 400 and 700, WOFF2) and
// the font's licence from the installed @fontsource package into web/assets/fonts. Files already equal
// are left alone, so running it again changes nothing.
const fs = require('node:fs');
const path = require('node:path');

const source = path.join(__dirname, 'node_modules', '@fontsource', 'work-sans');
const target = path.join(__dirname, '..', '..', 'web', 'assets', 'fonts');
const files = [];
for (const subset of ['latin', 'latin-ext']) {
  for (const weight of [200, 400, 700]) files.push(`work-sans-${subset}-${weight}-normal.woff2`);
}

fs.mkdirSync(target, { recursive: true });
let copied = 0;
for (const [from, to] of files.map((f) => [path.join(source, 'files', f), path.join(target, f)])
  .concat([[path.join(source, 'LICENSE'), path.join(target, 'WorkSans-OFL.txt')]])) {
  const bytes = fs.readFileSync(from);
  if (fs.existsSync(to) && fs.readFileSync(to).equals(bytes)) continue;
  fs.writeFileSync(to, bytes);
  copied++;
}
console.log(`fonts: ${copied} file(s) copied to ${path.relative(process.cwd(), target) || '.'}`);
