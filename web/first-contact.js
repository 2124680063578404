// First contact: before the realm is first shown, asks for local display preferences (the owner's name,
// the assistant's name and pronouns) and checks that the House workspace is READY. The preferences stay
// in page-local storage, never in preview mode. Global: TolvaFirstContact.
(function (root) {
  'use strict';
  var KEY = 'tolva.first-contact.v1';

  function clean(v, max) { return typeof v === 'string' ? v.trim().slice(0, max) : ''; }

  function storedPreferences() {
    try {
      var raw = root.localStorage.getItem(KEY);
      var v = raw ? JSON.parse(raw) : null;
      return v && typeof v === 'object' ? v : null;
    } catch (e) { return null; }
  }

  function fromOnboarding(prefs, fallback) {
    var out = Object.assign({}, fallback || {});
    if (typeof prefs.owner_name === 'string') out.ownerName = clean(prefs.owner_name, 64);
    if (typeof prefs.assistant_name === 'string') out.assistantName = clean(prefs.assistant_name, 64);
    if (typeof prefs.pronouns === 'string') out.pronouns = clean(prefs.pronouns, 32);
    return out;
  }

  function field(labelText, id, value) {
    var wrap = document.createElement('label');
    wrap.className = 'field';
    var span = document.createElement('span');
    span.textContent = labelText;
    var input = document.createElement('input');
    input.id = id;
    input.type = 'text';
    input.maxLength = 64;
    input.value = value || '';
    wrap.append(span, input);
    return { wrap: wrap, input: input };
  }

  // Resolves when the owner continued and the House answered READY.
  function run(el, options) {
    return new Promise(function (resolve) {
      var prefs = storedPreferences() || {};
      el.textContent = '';
      var h = document.createElement('h1');
      h.textContent = 'Welcome to Tolva';
      var p = document.createElement('p');
      p.textContent = 'How should Tolva greet you? These stay on this computer.';
      var owner = field('Your name', 'first-contact-owner', prefs.ownerName);
      var assistant = field('Assistant name', 'first-contact-assistant', prefs.assistantName || 'Tolva');
      var status = document.createElement('p');
      status.className = 'muted';
      status.setAttribute('role', 'status');
      var go = document.createElement('button');
      go.type = 'button';
      go.id = 'first-contact-continue';
      go.textContent = 'Continue';
      go.addEventListener('click', function () {
        go.disabled = true;
        status.textContent = 'Checking House';
        options.check().then(function (ready) {
          if (!ready) {
            status.textContent = 'Your House is not ready yet. Try again in a moment.';
            go.disabled = false;
            return;
          }
          var chosen = { ownerName: clean(owner.input.value, 64), assistantName: clean(assistant.input.value, 64) || 'Tolva' };
          if (!options.preview) {
            try { root.localStorage.setItem(KEY, JSON.stringify(chosen)); } catch (e) { /* storage may be off */ }
          }
          resolve(chosen);
        });
      });
      el.append(h, p, owner.wrap, assistant.wrap, go, status);
    });
  }

  root.TolvaFirstContact = Object.freeze({ KEY: KEY, storedPreferences: storedPreferences, fromOnboarding: fromOnboarding, run: run });
})(window);
