'use strict';
// Looks at a page in every language: the English the language layer left on the screen. A visible text
// (or shown attribute) that the layer did not change, in a language other than English, is English left
// over unless every word of it is a name or a code: the product and service names, the owner's and the
// fixtures' own names, all-capital codes, numbers, addresses.

const LANGUAGES = ['en', 'zh', 'hi', 'es', 'ar'];

// Words that stay as written in every language.
const NAMES = ['Tolva', 'TOLVA', 'BRASK', 'House', 'Gmail', 'Google', 'Workspace', 'Free', 'Core', 'GiB', 'GPU', 'GPUs',
  'CPU', 'OS', 'IP', 'ZIP', 'systemd', 'Linux', 'Cc', 'Bcc', 'Mirell'];

// Runs in the page: the texts shown in `lang` that are still the English source, in the whole page or
// inside the elements that `within` selects.
function leftInPage({ lang, names, within }) {
  const I = window.TolvaI18n;
  const SKIP = '[data-i18n-skip],textarea,input,script,style,code,pre,[contenteditable],.msg-body,.record-text,' +
    '.gmail-preview,.wordmark,.draft-text,.mail-draft-text,#tolva-language-picker';
  const allowed = new Set(names);
  const english = (text) => {
    const rest = text.replace(/\S+@\S+|https?:\/\/\S+|\b[A-Z0-9_.-]*[A-Z0-9][A-Z0-9_.-]*\b(?![a-z])/g, ' ')
      .split(/[^A-Za-z']+/).filter((w) => w.length > 1 && !allowed.has(w));
    return rest.length > 0;
  };
  const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
  const out = [];
  const roots = within ? [...document.querySelectorAll(within)] : [document.body];
  for (const root of roots) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let node;
  while ((node = walker.nextNode())) {
    const el = node.parentElement;
    const text = I.collapse(node.data);
    if (!text || !el || el.closest(SKIP) || !visible(el)) continue;
    // Left over: the layer has no line for the text's source (a line may read as its source, "Plan" in
    // Spanish).
    const source = I.sourceOf(node);
    if (I.collapse(source === null ? text : source) === text && I.translate(text, lang) === null && english(text)) out.push(text);
  }
  }
  for (const el of roots.flatMap((r) => [r, ...r.querySelectorAll('[placeholder],[aria-label],[title],[alt]')])) {
    if (!el.matches('[placeholder],[aria-label],[title],[alt]')) continue;
    if (el.closest('[data-i18n-skip],#tolva-language-picker') || !visible(el)) continue;
    for (const name of ['placeholder', 'aria-label', 'title', 'alt']) {
      const value = el.getAttribute(name);
      const source = I.attributeSourceOf(el, name);
      const same = source === null || I.collapse(source) === I.collapse(value);
      if (value && same && I.translate(value, lang) === null && english(I.collapse(value))) {
        out.push(`[${name}] ${value}`);
      }
    }
  }
  return [...new Set(out)];
}

// Shows the page in each language in turn and returns {lang: [English left]} for the languages with any;
// `shot(lang)` may take a screenshot while each language, English first, is shown. Ends in English.
async function englishLeft(page, { names = [], shot } = {}) {
  const found = {};
  if (shot) await shot('en');
  for (const lang of LANGUAGES.slice(1)) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    // The layer's observer runs after the task that changed the page.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    const left = await page.evaluate(leftInPage, { lang, names: NAMES.concat(names) });
    if (left.length) found[lang] = left;
    if (shot) await shot(lang);
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  return found;
}

// The English left on screen inside `within` in the language now shown.
async function englishLeftIn(page, within, lang, names = []) {
  return page.evaluate(leftInPage, { lang, names: NAMES.concat(names), within });
}

// The two window sizes every language is looked at in.
const SIZES = [[1280, 720], [1024, 600]];

// Runs `step(lang, width, height, where)` in every language at both sizes, once the page has laid itself
// out for each size; ends in English at 1280×720.
async function everywhere(page, step) {
  for (const lang of LANGUAGES) {
    await page.evaluate((l) => window.TolvaI18n.setLanguage(l), lang);
    for (const [width, height] of SIZES) {
      await page.setViewportSize({ width, height });
      await page.waitForFunction(() => document.documentElement.getAttribute('data-width') ===
        window.TolvaWideContext.widthClass(window.innerWidth));
      await step(lang, width, height, lang + ' at ' + width + '×' + height);
    }
  }
  await page.evaluate(() => window.TolvaI18n.setLanguage('en'));
  await page.setViewportSize({ width: 1280, height: 720 });
}

// A source line as the current language shows it; `values` fill its placeholders first.
function shown(page, source, values) {
  return page.evaluate(({ source, values }) => {
    const I = window.TolvaI18n;
    const text = values ? I.fill(source, values) : source;
    return I.translate(text, I.current()) || text;
  }, { source, values });
}

module.exports = { englishLeft, englishLeftIn, everywhere, shown, LANGUAGES, NAMES, SIZES };
