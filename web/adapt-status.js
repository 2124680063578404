// A status record fixed when the page was built: numbers only, shown quietly in the footer.
// Global: TolvaAdaptStatus.
(function (root) {
  'use strict';
  var RECORD = Object.freeze({ page_version: 1, scripts: 52, style_sheets: 7, languages: 5 });
  root.TolvaAdaptStatus = RECORD;
  function boot() {
    var el = document.getElementById('adapt-status');
    if (!el) return;
    // The numbers in words, through the language layer.
    var I = root.TolvaI18n;
    el.textContent = I.fill('Page version {version}: {scripts}, {sheets}, {languages}', {
      version: RECORD.page_version,
      scripts: I.plural(RECORD.scripts, '{count} script', '{count} scripts'),
      sheets: I.plural(RECORD.style_sheets, '{count} style sheet', '{count} style sheets'),
      languages: I.plural(RECORD.languages, '{count} language', '{count} languages')
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
