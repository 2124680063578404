// First contact: before the realm is first shown in a session, asks for local display preferences (the
// owner's name and the assistant's name) and checks that the House workspace is READY. What the owner
// gives is kept in page-local storage as soon as Continue is pressed (preview mode keeps it out of
// storage), so a reload or a restart goes straight to the pages. The connection check runs as soon as the
// surface shows, so the House's state is known while the owner reads; Continue takes a READY answer
// or one still on its way, and asks again otherwise. Global: TolvaFirstContact.
(function (root) {
  'use strict';

  var KEY = 'tolva.first-contact.v1';
  var chosen = null;

  function clean(v, max) { return typeof v === 'string' ? v.trim().slice(0, max) : ''; }

  function store(prefs, preview) {
    if (preview) return;
    try { root.localStorage.setItem(KEY, JSON.stringify(prefs)); } catch (e) { /* storage may be off */ }
  }

  // The preferences kept from an earlier session, or null when there are none or they cannot be read.
  function stored() {
    var text = null;
    try { text = root.localStorage.getItem(KEY); } catch (e) { return null; }
    if (typeof text !== 'string') return null;
    var v;
    try { v = JSON.parse(text); } catch (e) { return null; }
    if (!v || typeof v !== 'object' || typeof v.ownerName !== 'string' || typeof v.assistantName !== 'string') return null;
    return { ownerName: clean(v.ownerName, 64), assistantName: clean(v.assistantName, 64) || 'Tolva' };
  }

  // The preferences chosen in this session or kept from an earlier one (never in preview mode), or null
  // before the owner chose.
  function preferences(preview) {
    var prefs = chosen || (preview ? null : stored());
    return prefs ? Object.assign({}, prefs) : null;
  }

  // The display preferences of a completed onboarding: the owner's name, the assistant's name and
  // pronouns; with them first contact does not ask.
  function fromOnboarding(prefs, fallback) {
    var out = Object.assign({}, fallback || {});
    if (typeof prefs.user_name === 'string') out.ownerName = clean(prefs.user_name, 80);
    if (typeof prefs.tolva_name === 'string') out.assistantName = clean(prefs.tolva_name, 24) || 'Tolva';
    if (typeof prefs.pronouns === 'string') out.pronouns = clean(prefs.pronouns, 32);
    return out;
  }

  function field(labelText, id, value) {
    var el = root.TolvaBus.need('TolvaDom').el;
    var input = el('input', { id: id, type: 'text', maxLength: 64, value: value || '' });
    return { wrap: el('label', { className: 'field' }, [el('span', { text: labelText }), input]), input: input };
  }

  // Resolves when the owner continued and the House answered READY. `options.check()` resolves true for a
  // READY House.
  function run(el, options) {
    return new Promise(function (resolve) {
      var prefs = preferences(options.preview) || {};
      var make = root.TolvaBus.need('TolvaDom').el;
      el.textContent = '';
      var h = make('h1', { text: 'Welcome to Tolva' });
      var p = make('p', { text: 'How should Tolva greet you? These stay on this computer.' });
      var owner = field('Your name', 'first-contact-owner', prefs.ownerName);
      var assistant = field('Assistant name', 'first-contact-assistant', prefs.assistantName || 'Tolva');
      var status = make('p', { className: 'muted', attrs: { role: 'status' } });
      var go = make('button', { type: 'button', id: 'first-contact-continue', text: 'Continue' });
      // The check begun as the greeting shows. Continue takes it once, while it is on its way or READY;
      // it stays this one object after that, since its own answer may still come in after Continue.
      var early = { done: false, ready: false, taken: false };
      early.answer = options.check().then(function (ready) {
        early.done = true;
        early.ready = !!ready;
        return early.ready;
      });
      go.addEventListener('click', function () {
        go.disabled = true;
        status.textContent = 'Checking House';
        chosen = { ownerName: clean(owner.input.value, 64), assistantName: clean(assistant.input.value, 64) || 'Tolva' };
        store(chosen, options.preview);
        var answer = !early.taken && (!early.done || early.ready) ? early.answer : options.check();
        early.taken = true;
        answer.then(function (ready) {
          if (!ready) {
            status.textContent = 'Your House is not ready yet. Try again in a moment.';
            go.disabled = false;
            // Disabled while it checked, Continue lost the focus to the page body: it takes it back for
            // the next try.
            if (document.activeElement === document.body) go.focus();
            return;
          }
          resolve(preferences(options.preview));
        });
      });
      el.append(h, p, owner.wrap, assistant.wrap, go, status);
    });
  }

  root.TolvaFirstContact = Object.freeze({ KEY: KEY, preferences: preferences, fromOnboarding: fromOnboarding, run: run });
})(window);
