// The product wordmark: the drawn mark as an image with the letters kept for screen readers.
// Global: BraskWordmark.
(function (root) {
  'use strict';
  function mount(el) {
    if (!el || el.querySelector('img')) return;
    var word = el.textContent.trim() || 'TOLVA';
    el.textContent = '';
    var img = document.createElement('img');
    img.src = 'assets/wordmark.svg';
    img.alt = word;
    img.className = 'wordmark-image';
    img.height = 18;
    el.appendChild(img);
  }
  root.BraskWordmark = Object.freeze({ mount: mount });
  function boot() { mount(document.getElementById('wordmark')); }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot); else boot();
})(window);
