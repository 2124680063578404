// A status record fixed when the page was built: numbers only, shown quietly in the footer.
// Global: TolvaAdaptStatus.
(function (root) {
  'use strict';
  var RECORD = Object.freeze({ page_version: 1, scripts: 52, style_sheets: 7, languages: 5 });
  root.TolvaAdaptStatus = RECORD;
  function boot() {
    var el = document.getElementById('adapt-status');
    if (!el) return;
    el.setAttribute('data-i18n-skip', '');
    el.textContent = 'v' + RECORD.page_version + ' \u00b7 ' + RECORD.scripts + '/' + RECORD.style_sheets + '/' + RECORD.languages;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
