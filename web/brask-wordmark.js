// The product wordmark: the drawn mark as an image with the letters kept for screen readers.
// Global: BraskWordmark.
(function (root) {
  'use strict';
  function mount(el) {
    if (!el || el.querySelector('img')) return;
    var word = el.textContent.trim() || 'TOLVA';
    el.textContent = '';
    el.appendChild(root.TolvaBus.need('TolvaDom').el('img', { src: 'assets/wordmark.svg', alt: word, className: 'wordmark-image', height: 18 }));
  }
  root.BraskWordmark = Object.freeze({ mount: mount });
  function boot() { mount(document.getElementById('wordmark')); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
