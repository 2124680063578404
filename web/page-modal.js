// A dialog that holds the keyboard. While a dialog is held, everything of the page behind it is inert (it
// takes no focus, no key and no click, and screen readers leave it out), except the controls that stay in
// view above every dialog and are meant to be used there: the language picker and the stop switch, plus
// what a dialog names itself. Tab and Shift+Tab go round the dialog and those controls only, in the
// page's order, and Escape with the focus in the dialog closes it. Dialogs stack: the last one held is
// the one in front.
//   hold(dialog, {heading, focus, allow, opener, close}) brings the dialog into view (TolvaPlace keeps it
//     where the owner reads from then on, and a key typed into it brings it whole) and puts the focus on
//     `focus`, else on the heading (so the dialog's title is read first); `allow` lists ids of further
//     controls that stay reachable; `opener`, the control that opened the dialog (none for one the page
//     opens by itself), gets the focus back on release; `close` is what Escape does, as the dialog's own
//     Close would (no `close`: Escape does nothing). Answers a handle:
//   handle.focus(element) moves the focus inside the dialog: after a step to its first control, after a
//     refusal to the line that says what went wrong (an element that takes no focus by itself is given
//     tabindex -1);
//   handle.release(back) lets the page go; the focus returns to `back` when given and it can take it (a
//     dialog whose opener may be drawn anew without it names what opens it again), else to the opener,
//     else to the dialog beneath, else to the page's main heading.
//   firstControl(within) is the first control of a part of the dialog that Tab would stop at.
//   focusOn(element, keepView) puts the focus on an element, giving one that takes no focus by itself
//     tabindex -1 (with `keepView`, leaving the view where it is); answers whether it took it.
//     mainHeading() is the heading of what the page shows, where the focus goes when nothing else can take
//     it.
//   isTab(e) and composing(e) read a key event as the engines report it: see below; a handler that acts on
//     a key (Enter sends, Escape closes) leaves a key that composing(e) calls the input method's alone.
//   controlAfter(node, within) is the first control after `node` in `within` that Tab would stop at.
//   focusPlace(within, acted), taken before a part of the page (a card, a list) is drawn again, notes where
//     the focus is in it, or, when nothing holds the focus, `acted`, the control that acted: `ours` tells
//     whether it is within at all (a focus the owner took elsewhere is left alone), and back(), after the
//     redraw, leaves it on that control while it is still there and takes it, else puts it on the first
//     control that stood after it and still takes it, answering whether it did.
// The page marks other things inert itself (hidden views, onboarding's own list); only what a hold marked
// is unmarked on release, and a hold still open marks again what someone else unmarked. Global: TolvaModal.
(function (root) {
  'use strict';

  var Place = root.TolvaBus.need('TolvaPlace');
  var ALWAYS = ['tolva-language-picker', 'tolva-kill', 'tolva-kill-status'];
  var NOT_SHOWN = { SCRIPT: true, STYLE: true, TEMPLATE: true, NOSCRIPT: true, LINK: true, META: true };
  var CONTROLS = 'a[href], area[href], button, input:not([type="hidden"]), select, textarea, summary, iframe, ' +
    '[tabindex], [contenteditable]';

  var holds = [];
  var marked = [];

  function kept(hold) {
    var out = [hold.dialog];
    ALWAYS.concat(hold.allow).forEach(function (id) {
      var e = document.getElementById(id);
      if (e) out.push(e);
    });
    return out;
  }

  // The top-most elements outside the dialog and its kept controls: every child of the body, and within a
  // child that holds a kept control, its children in turn.
  function behind(hold) {
    var keep = kept(hold);
    var out = [];
    (function visit(parent) {
      Array.prototype.forEach.call(parent.children, function (c) {
        if (NOT_SHOWN[c.tagName] || keep.indexOf(c) >= 0) return;
        if (keep.some(function (k) { return c.contains(k); })) visit(c);
        else out.push(c);
      });
    })(document.body);
    return out;
  }

  function apply() {
    var top = holds[holds.length - 1];
    var want = top ? behind(top) : [];
    marked = marked.filter(function (e) {
      if (want.indexOf(e) >= 0) return true;
      e.removeAttribute('inert');
      return false;
    });
    want.forEach(function (e) {
      if (e.hasAttribute('inert')) return;
      e.setAttribute('inert', '');
      if (marked.indexOf(e) < 0) marked.push(e);
    });
  }

  function shown(e) {
    if (typeof e.checkVisibility === 'function') return e.checkVisibility({ visibilityProperty: true });
    return e.getClientRects().length > 0 && !e.closest('details:not([open]) > :not(summary)') &&
      root.getComputedStyle(e).visibility !== 'hidden';
  }

  // Whether an element may hold the focus: shown, and neither disabled nor inert.
  function reachable(e) {
    return !e.matches(':disabled') && !e.closest('[inert]') && shown(e);
  }

  function stop(e) {
    if (e.tabIndex < 0 || !reachable(e)) return false;
    // Tab stops once in a group of radio buttons: at the chosen one, else at the first.
    if (e.type === 'radio' && e.name && !e.checked) {
      var group = Array.prototype.filter.call(document.getElementsByName(e.name), function (r) {
        return r.type === 'radio' && r.form === e.form;
      });
      return !group.some(function (r) { return r.checked; }) && group[0] === e;
    }
    return true;
  }

  // What Tab stops at while a dialog is held: what is not inert, in the page's order.
  function stops() {
    return Array.prototype.filter.call(document.body.querySelectorAll(CONTROLS), stop);
  }

  function firstControl(within) {
    var all = stops();
    for (var i = 0; i < all.length; i++) if (within.contains(all[i])) return all[i];
    return null;
  }

  function controlAfter(node, within) {
    var all = stops();
    for (var i = 0; i < all.length; i++) {
      var s = all[i];
      if (within.contains(s) && !node.contains(s) && (node.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING)) return s;
    }
    return null;
  }

  function focusPlace(within, acted) {
    var at = document.activeElement;
    if ((!at || at === document.body) && acted) at = acted;
    var ours = !!at && at !== within && within.contains(at);
    var after = ours ? Array.prototype.filter.call(within.querySelectorAll(CONTROLS), function (e) {
      return !at.contains(e) && (at.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING);
    }) : [];
    return {
      ours: ours,
      back: function () {
        if (!ours) return false;
        // A control the redraw disabled or hid is out of the keyboard's reach as if it were gone.
        if (within.contains(at) && reachable(at) && focusOn(at)) return true;
        for (var i = 0; i < after.length; i++) if (within.contains(after[i]) && stop(after[i]) && focusOn(after[i])) return true;
        return false;
      }
    };
  }

  // Tab, as every engine reports it: WebKitGTK names Shift+Tab "Unidentified" and keeps only its code.
  function isTab(e) {
    return e.key === 'Tab' || e.code === 'Tab';
  }

  // A key pressed while an input method composes (Chinese, Japanese or Hindi typing) is the input method's:
  // its Escape cancels the composition, never the dialog. Some engines report such a key only by the
  // key code 229.
  function composing(e) {
    return e.isComposing === true || e.keyCode === 229;
  }

  // Tab and Shift+Tab move between the stops and go round at either end, also from an element that is no
  // stop itself (a heading or a line given the focus): from there to the stop after it, or before it. A
  // stop that does not take the focus after all is passed over.
  function onKey(e) {
    if (!holds.length || composing(e)) return;
    if (e.key === 'Escape') { escape(e); return; }
    if (!isTab(e) || e.altKey || e.ctrlKey || e.metaKey) return;
    e.preventDefault();
    var all = stops();
    var at = document.activeElement;
    var side = e.shiftKey ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
    var ahead = all.filter(function (s) { return at && at.compareDocumentPosition(s) & side; });
    var round = e.shiftKey ? ahead.reverse().concat(all.slice().reverse()) : ahead.concat(all);
    for (var i = 0; i < round.length; i++) {
      if (round[i] === at) return;
      round[i].focus();
      if (document.activeElement === round[i]) return;
    }
  }

  // Escape closes the dialog in front while the focus is in it (or nowhere): the key pressed in a control
  // left in reach above it (the language list) stays that control's.
  function escape(e) {
    var top = holds[holds.length - 1];
    var at = document.activeElement;
    if (!top.close || (at && at !== document.body && !top.dialog.contains(at))) return;
    e.preventDefault();
    top.close();
  }

  function focusOn(e, keepView) {
    if (!e || !e.isConnected) return false;
    if (!e.matches(CONTROLS)) e.setAttribute('tabindex', '-1');
    e.focus(keepView ? { preventScroll: true } : undefined);
    return document.activeElement === e;
  }

  // The heading of what the page shows: the first one in view in the stage.
  function mainHeading() {
    var stage = document.getElementById('stage');
    if (!stage) return null;
    var all = stage.querySelectorAll('h1, h2');
    for (var i = 0; i < all.length; i++) {
      if (all[i].getClientRects().length && !all[i].closest('[inert]')) return all[i];
    }
    return null;
  }

  function hold(dialog, options) {
    var o = options || {};
    var opener = o.opener || null;
    var h = { dialog: dialog, allow: o.allow || [], heading: o.heading || null, close: o.close || null };
    if (!holds.length) document.addEventListener('keydown', onKey, true);
    holds.push(h);
    apply();
    // A dialog opens in view, whole where it fits, else from its top: the engines bring only the control
    // that takes the focus into view, which left the foot of a dialog in a panel (its Done) out of sight.
    // From there on it stays where the owner reads, as all of the page does, and a key typed into it brings
    // it whole.
    Place.reveal(dialog);
    var whole = Place.keepWhole(dialog);
    focusOn(o.focus || h.heading || firstControl(dialog));
    var released = false;
    return {
      focus: function (e) { if (!released) focusOn(e); },
      release: function (back) {
        if (released) return;
        released = true;
        whole.release();
        var wasTop = holds[holds.length - 1] === h;
        holds.splice(holds.indexOf(h), 1);
        if (!holds.length) document.removeEventListener('keydown', onKey, true);
        apply();
        if (!wasTop) return;
        var under = holds[holds.length - 1];
        if (focusOn(back) || focusOn(opener)) return;
        if (under && focusOn(under.heading || firstControl(under.dialog))) return;
        if (!focusOn(mainHeading()) && document.activeElement && document.activeElement.blur) document.activeElement.blur();
      }
    };
  }

  root.TolvaModal = Object.freeze({
    hold: hold, firstControl: firstControl, controlAfter: controlAfter, focusPlace: focusPlace, holding: function () { return holds.length > 0; },
    focusOn: focusOn, mainHeading: mainHeading, isTab: isTab, composing: composing
  });
})(typeof window !== 'undefined' ? window : globalThis);
