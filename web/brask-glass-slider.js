// A glass slider control for levels: a range input with its live value, either a number or one of a few
// named levels. The presence's motion level (still, calm, alive) is one: it mounts under the presence,
// follows the orb when the orb is clicked, and sets the level through the motion preference
// ("tolva:motion" {level}).
// Global: BraskGlassSlider.
(function (root) {
  'use strict';

  var MOTION = Object.freeze([
    { value: 'still', label: 'Still' }, { value: 'calm', label: 'Calm' }, { value: 'alive', label: 'Alive' }
  ]);
  var TEXT = Object.freeze({ motion: 'Motion' });

  // The index of a named level, or -1.
  function levelIndex(levels, value) {
    for (var i = 0; i < levels.length; i++) if (levels[i].value === value) return i;
    return -1;
  }

  // A position kept inside [min, max] and on the step grid from min.
  function clamp(n, min, max, step) {
    var v = Number(n);
    if (!isFinite(v)) v = min;
    v = Math.min(max, Math.max(min, v));
    return step > 0 ? Math.min(max, min + Math.round((v - min) / step) * step) : v;
  }

  function show(wrap, position) {
    var input = wrap.querySelector('input');
    var out = wrap.querySelector('output');
    var levels = wrap.glassLevels;
    input.value = String(position);
    if (levels) {
      out.textContent = levels[position].label;
      input.setAttribute('aria-valuetext', levels[position].label);
    } else {
      out.textContent = input.value;
    }
  }

  function create(options) {
    var o = options || {};
    var levels = Array.isArray(o.levels) && o.levels.length ? o.levels : null;
    var min = levels ? 0 : Number(o.min || 0);
    var max = levels ? levels.length - 1 : Number(o.max === undefined ? 100 : o.max);
    var step = levels ? 1 : Number(o.step || 1);
    var el = root.TolvaBus.need('TolvaDom').el;
    var input = el('input', { type: 'range', min: String(min), max: String(max), step: String(step) });
    // A number is no word to translate; a named level is.
    var out = el('output', { skip: !levels });
    var wrap = el('label', { className: 'glass-slider', glassLevels: levels }, [el('span', { text: o.label || '' }), input, out]);
    var start = levels ? Math.max(0, levelIndex(levels, o.value)) : clamp(o.value === undefined ? min : o.value, min, max, step);
    show(wrap, start);
    input.addEventListener('input', function () {
      var at = clamp(input.value, min, max, step);
      show(wrap, at);
      if (o.onChange) o.onChange(levels ? levels[at].value : at);
    });
    return wrap;
  }

  // Moves a slider to a value (a level name for named levels) without calling its onChange.
  function set(wrap, value) {
    var input = wrap && wrap.querySelector('input');
    if (!input) return false;
    var levels = wrap.glassLevels;
    var at = levels ? levelIndex(levels, value) : clamp(value, Number(input.min), Number(input.max), Number(input.step));
    if (levels && at < 0) return false;
    show(wrap, at);
    return true;
  }

  function mountMotion() {
    var M = root.TolvaBus.need('TolvaBoardMounts');
    var presence = M ? M.element('rail.presence') : null;
    var orb = document.getElementById('presence-orb');
    if (!presence || !orb || presence.querySelector('.glass-slider')) return null;
    var slider = create({
      label: TEXT.motion, levels: MOTION, value: orb.getAttribute('data-motion') || 'calm',
      onChange: function (level) { root.TolvaBus.emit('tolva:motion', { level: level }); }
    });
    slider.classList.add('motion-slider');
    presence.appendChild(slider);
    // The orb's own click and the reduced-motion setting change the level too.
    new MutationObserver(function () { set(slider, orb.getAttribute('data-motion')); })
      .observe(orb, { attributes: true, attributeFilter: ['data-motion'] });
    return slider;
  }

  root.BraskGlassSlider = Object.freeze({ MOTION: MOTION, TEXT: TEXT, levelIndex: levelIndex, clamp: clamp, create: create, set: set });

  if (typeof document === 'undefined') return;
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mountMotion);
  else mountMotion();
})(typeof window !== 'undefined' ? window : globalThis);
