// First contact: before the realm is first shown in a session, asks for local display preferences (the
// owner's name, the assistant's name and pronouns) and checks that the House workspace is READY. The
// preferences are held in memory for this session only: page-local storage keeps just its listed
// presentation keys. Global: TolvaFirstContact.
(function (root) {
  'use strict';

  var chosen = null;

  function clean(v, max) { return typeof v === 'string' ? v.trim().slice(0, max) : ''; }

  // The preferences chosen in this session, or null before the owner chose.
  function preferences() { return chosen ? Object.assign({}, chosen) : null; }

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

  // Resolves when the owner continued and the House answered READY.
  function run(el, options) {
    return new Promise(function (resolve) {
      var prefs = preferences() || {};
      var make = root.TolvaBus.need('TolvaDom').el;
      el.textContent = '';
      var h = make('h1', { text: 'Welcome to Tolva' });
      var p = make('p', { text: 'How should Tolva greet you? These stay on this computer.' });
      var owner = field('Your name', 'first-contact-owner', prefs.ownerName);
      var assistant = field('Assistant name', 'first-contact-assistant', prefs.assistantName || 'Tolva');
      var status = make('p', { className: 'muted', attrs: { role: 'status' } });
      var go = make('button', { type: 'button', id: 'first-contact-continue', text: 'Continue' });
      go.addEventListener('click', function () {
        go.disabled = true;
        status.textContent = 'Checking House';
        options.check().then(function (ready) {
          if (!ready) {
            status.textContent = 'Your House is not ready yet. Try again in a moment.';
            go.disabled = false;
            return;
          }
          chosen = { ownerName: clean(owner.input.value, 64), assistantName: clean(assistant.input.value, 64) || 'Tolva' };
          resolve(preferences());
        });
      });
      el.append(h, p, owner.wrap, assistant.wrap, go, status);
    });
  }

  root.TolvaFirstContact = Object.freeze({ preferences: preferences, fromOnboarding: fromOnboarding, run: run });
})(window);
