// A glass slider control (a range input with a live value), used by feature pages for levels.
// Global: BraskGlassSlider.
(function (root) {
  'use strict';
  function create(options) {
    var wrap = document.createElement('label');
    wrap.className = 'glass-slider';
    var label = document.createElement('span');
    label.textContent = options.label || '';
    var input = document.createElement('input');
    input.type = 'range';
    input.min = String(options.min || 0);
    input.max = String(options.max === undefined ? 100 : options.max);
    input.step = String(options.step || 1);
    input.value = String(options.value === undefined ? 0 : options.value);
    var out = document.createElement('output');
    out.setAttribute('data-i18n-skip', '');
    out.textContent = input.value;
    input.addEventListener('input', function () {
      out.textContent = input.value;
      if (options.onChange) options.onChange(Number(input.value));
    });
    wrap.append(label, input, out);
    return wrap;
  }
  root.BraskGlassSlider = Object.freeze({ create: create });
})(window);
