// What the owner reads when the native side answers with a code: a sentence that says what happened and
// what to do, through the language layer, with the code itself as a small detail beside it (for a support
// question, never the sentence). Texts that are already sentences pass through unchanged.
// Global: TolvaOwnerWords.
(function (root) {
  'use strict';

  var CODE = /^[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+$/;

  // Whole codes first; then the store or subsystem a code comes from, by its prefix.
  var BY_CODE = {
    MODULE_SERVICE_SPAWN_FAILED: 'The module\u2019s service program could not start. Try Restart; if it still fails, disconnect and reinstall the module.',
    MODULE_SERVICE_CRASHED: 'The module\u2019s service stopped unexpectedly. Restart the module to run it again.',
    MODULE_RECOVERY_REQUIRED: 'The module stopped when Tolva last closed. Restart it to run it again.',
    LIFECYCLE_TRANSITION_INVALID: 'The module cannot take that step from its current state. Use one of the buttons beside it.',
    CORE_SETUP_INCOMPLETE: 'Finish setting up this computer first.',
    CORE_BUNDLED_REVIEW_CHANGED: 'The built-in modules changed since you reviewed them. Verify them again.',
    FAMILY_INVALID_EMAIL: 'That mail address is not valid. Check it and try again.',
    FAMILY_MAIL_UNAVAILABLE: 'Your House\u2019s mail is not available right now, so Tolva could not learn from it. Try again once your House is connected.',
    LOCAL_PROFILE_PATH_INVALID: 'Enter the full path of a file or folder on this computer, for example /home/you/Documents.',
    LOCAL_PROFILE_FORMAT_UNSUPPORTED: 'Tolva reads only .md, .txt, .csv, .ics and .json files.',
    LOCAL_PROFILE_SOURCE_UNAVAILABLE: 'That file or folder could not be opened. Check the path and try again.',
    // The native side gives this code also for a path that does not exist, so the sentence names every case.
    LOCAL_PROFILE_UNSAFE_SOURCE: 'Tolva could not open that file or folder safely. Check that the path exists and is your own, with no link on the way, and that a file is at most 2 MB.',
    LOCAL_PROFILE_PRIVATE_SOURCE_REFUSED: 'Tolva does not read that file or folder: it holds private data.',
    ONBOARDING_CREDENTIAL_NOT_ALLOWED: 'That looks like a password or a key. Leave secrets out of your preferences.',
    ONBOARDING_INVALID_TEXT: 'That text is too long or holds characters Tolva cannot keep.',
    ONBOARDING_STALE_GENERATION: 'Your preferences changed meanwhile. Close Preferences and open it again.'
  };
  var BY_PREFIX = [
    ['MODULE_', 'The module could not take this step. Try again, or restart the module.'],
    ['FAMILY_', 'The family store did not accept this. Check what you entered and try again.'],
    ['LOCAL_PROFILE_', 'The local profile did not accept this. Try again.'],
    ['ONBOARDING_', 'Your preferences were not saved. Try again.']
  ];
  var GENERIC = 'Tolva could not complete this step. Try again.';

  // The built-in modules and what each of their permissions lets them do, in the owner's words.
  var MODULE_NAMES = { 'tolva.weather': 'Weather', 'tolva.clocks': 'World clocks' };
  var PERMISSIONS = {
    'weather.local_profile': 'reads the place in your local profile',
    'weather.provider_after_owner_enable': 'asks the weather provider once you turn weather on',
    'clocks.local_store': 'keeps your clocks on this computer'
  };

  var MODULE_STATES = {
    AVAILABLE: 'Not installed', VERIFIED: 'Installed, not started', PERMISSIONS: 'Installed, not started',
    BOUND: 'Ready to start', READY: 'Running', ACTIVE: 'Running and in use', QUIET: 'Running quietly',
    DISCONNECTED: 'Disconnected', HOLD: 'On hold'
  };

  function moduleState(state) {
    return typeof state === 'string' && Object.prototype.hasOwnProperty.call(MODULE_STATES, state) ? MODULE_STATES[state] : 'Unknown state';
  }

  // A started module whose service did not come back after Tolva closed: Tolva starts no module on its
  // own, so it waits for the owner's Restart (or Resume) and is not running, whatever state it keeps.
  var STOPPED_WHEN_CLOSED = 'Stopped when Tolva closed';
  var STARTED = { READY: true, ACTIVE: true, QUIET: true };
  function stoppedWhenClosed(row) {
    return !!row && STARTED[row.state] === true && row.health === 'RECOVERY_REQUIRED';
  }

  // A module's state as its listing row tells it: every view that shows a row says the same.
  function moduleRowState(row) {
    if (stoppedWhenClosed(row)) return STOPPED_WHEN_CLOSED;
    return moduleState(row ? row.state : null);
  }
  function moduleName(id) { return Object.prototype.hasOwnProperty.call(MODULE_NAMES, id) ? MODULE_NAMES[id] : null; }
  function permission(id) { return Object.prototype.hasOwnProperty.call(PERMISSIONS, id) ? PERMISSIONS[id] : null; }

  function isCode(text) { return typeof text === 'string' && CODE.test(text); }

  // The sentence for a code or a text; `fallback` speaks for codes this table does not know.
  function sentence(codeOrText, fallback) {
    if (typeof codeOrText !== 'string' || !codeOrText) return fallback || GENERIC;
    if (!isCode(codeOrText)) return codeOrText;
    if (Object.prototype.hasOwnProperty.call(BY_CODE, codeOrText)) return BY_CODE[codeOrText];
    if (fallback) return fallback;
    for (var i = 0; i < BY_PREFIX.length; i++) {
      if (codeOrText.indexOf(BY_PREFIX[i][0]) === 0) return BY_PREFIX[i][1];
    }
    return GENERIC;
  }

  // The children of a line that shows it: the sentence, then the code as a small detail when there is one.
  function parts(codeOrText, fallback) {
    var text = sentence(codeOrText, fallback);
    if (!isCode(codeOrText) || typeof document === 'undefined') return [text];
    var detail = document.createElement('span');
    detail.className = 'code-detail';
    detail.setAttribute('data-i18n-skip', '');
    detail.textContent = codeOrText;
    return [text + ' ', detail];
  }

  // Fills `element` with the line; an empty code or text empties it.
  function show(element, codeOrText, fallback) {
    if (!element) return element;
    element.textContent = '';
    if (codeOrText === '' || codeOrText === null || codeOrText === undefined) return element;
    parts(codeOrText, fallback).forEach(function (p) { element.append(p); });
    return element;
  }

  root.TolvaOwnerWords = Object.freeze({ CODE: CODE, BY_CODE: BY_CODE, isCode: isCode, sentence: sentence, parts: parts, show: show,
    moduleName: moduleName, moduleState: moduleState, moduleRowState: moduleRowState, stoppedWhenClosed: stoppedWhenClosed,
    permission: permission });
})(typeof window !== 'undefined' ? window : globalThis);
