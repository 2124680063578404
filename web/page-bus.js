// The page's event bus. Page parts tell what happened with emit(name, detail) and follow it with
// on(name, handler), and a part that holds a current value answers for it (answer(name, fn)) so that
// others can ask(name, detail). Every name is "tolva:" and lower-case words joined by "-". Events travel as
// window CustomEvents, so a listener's fault is reported by the browser without stopping the other
// listeners. Asking for a value nobody answers, or needing a script that did not load, throws: a missing
// part is an error, never a silent skip. Global: TolvaBus.
//
// Each page script publishes one global, named on its first lines. A part takes another part's global
// with need(name), which names the script that did not load, except for these, read directly:
// - TolvaBus itself, and the language layer (TolvaI18n, TolvaOwnerWords): loaded before every part and
//   used wherever a text is shown;
// - the native bridge, __TOLVA__, which the native side may set before any page script runs;
// - globals a script runs without, read with a check and a fallback: TolvaPreview in native routing (no
//   session in preview), TolvaWideWorkspace in the proposals, and in the module payloads TolvaI18n and
//   TolvaModuleLifecycle (the payloads also run alone under node, in their tests);
// - a module payload's own scripts, which the weather card loads itself: TolvaPlaceSearch, GAZETTEER and
//   GAZETTEER_POSTAL;
// - a part that another script serves alone: the module list hands its listings to the module lifecycle
//   (TolvaModuleLifecycle), and the mail view builds its outgoing side (TolvaTransmitOutgoing).
// The page's unit tests keep this list (tests/page_unit/global_reads.js): a new direct read fails them.
(function (root) {
  'use strict';

  var NAME = /^tolva:[a-z]+(?:-[a-z]+)*$/;
  var answers = Object.create(null);

  function checked(name) {
    if (typeof name !== 'string' || !NAME.test(name)) throw new TypeError('Not a page event name: ' + String(name));
    return name;
  }

  // Calls handler(detail) for every later emit of `name`; answers a function that stops it.
  function on(name, handler) {
    var n = checked(name);
    var listener = function (e) { handler(e.detail); };
    root.addEventListener(n, listener);
    return function () { root.removeEventListener(n, listener); };
  }

  // Tells every listener of `name`, at once and in the order they began listening.
  function emit(name, detail) {
    root.dispatchEvent(new CustomEvent(checked(name), { detail: detail }));
  }

  // One part answers for a name; a second answerer is a fault of the page.
  function answer(name, fn) {
    var n = checked(name);
    if (answers[n]) throw new Error('Two page parts answer ' + n);
    answers[n] = fn;
  }

  function ask(name, detail) {
    var n = checked(name);
    var fn = answers[n];
    if (!fn) throw new Error('No page part answers ' + n + '; its script did not load');
    return fn(detail);
  }

  function answered(name) { return !!answers[checked(name)]; }

  // Scripts that only listen mark themselves mounted, so that the page can tell when one did not load.
  var mountedParts = Object.create(null);
  function mounted(part) { mountedParts[part] = true; }
  function missing(parts) { return parts.filter(function (p) { return !mountedParts[p]; }); }

  // A page script's global, which must be there by now.
  function need(globalName) {
    var value = root[globalName];
    if (value === undefined) throw new Error('The page script that defines ' + globalName + ' did not load');
    return value;
  }

  root.TolvaBus = Object.freeze({ NAME: NAME, on: on, emit: emit, answer: answer, ask: ask, answered: answered, need: need,
    mounted: mounted, missing: missing });
})(typeof window !== 'undefined' ? window : globalThis);
