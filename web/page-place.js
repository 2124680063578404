// Where the owner reads, kept: one model for every box of the page that scrolls what the owner reads (the
// realm's panels, the page area where it scrolls them itself: in a narrow window, and for the views before
// the realm; and a dialog's sheet that scrolls itself, core setup and Preferences in an overlay over the
// page, each its own box and place). Each place (a context's panel, a view, such a sheet) keeps one anchor,
// also while it is hidden: "at the foot" (only in the conversation, which follows its newest messages, and
// in core setup, whose buttons stand at its foot), or the first item the owner sees (a message, a card, a
// dialog's row) with its offset from the top of the view. A place shown for the first time starts at its
// top, the conversation and core setup at their foot; a sheet starts anew each time it holds the keyboard.
// A sheet that holds the keyboard within a place (the weather sheet, in Home) is what the owner reads there
// while the anchor lies in it or it stands whole in view: the view goes back to it whole where it fits,
// else to its top, or to the row the owner reads inside it.
//
// Only the owner's moves set the anchor:
// - the wheel over a kept box, and the keys that scroll it (PageUp and PageDown, Space, the arrows, Home and
//   End where the focus is not in a control that takes them): the page moves the box itself, from where the
//   anchor puts the view, so the move is the owner's whatever the engine has still to tell of a change;
//   a key a focused control takes stays the control's, neither moving the box nor kept from the control:
//   every control takes Space, the arrows, Home and End; a field with a caret, a drop-down list, a range, a
//   number, and a list box, slider, spin button, grid, tree, tab list, menu or combo box also take PageUp and
//   PageDown, which a button, a check box, a radio or a link leaves to the page;
// - a drag of the scroll bar or of a selection, and the engine's scroll to what took the focus (a click,
//   Tab, or the page handing the focus on): the engine moves the box, and the anchor is taken from where the
//   view came to rest;
// - a key typed, or a key that moves the caret, in a field: the field comes whole into view, and with it
//   what the page keeps whole around it (keepWhole: the composer, a dialog) where that fits, and the anchor
//   is that element (in the conversation whose end is then in view, the foot); the engine's own scroll to
//   the caret, until a frame after the key is let go, is the key's and brings the same;
// - what the owner's action brings, which the page shows (reveal: a dialog opening, the decisions asked for,
//   a mail message opened).
// Where the item read is gone (a message closed in the reading pane that showed it), the view goes to what
// stands nearest to it that remains (data-place-near: the message's row), not where the gone text left it.
// Every other change puts the view back at the anchor, clamped to what the box holds, so the item read
// stays where it was and a panel never shows empty: the box or what it holds changing size (House messages
// arriving, a card growing, a dialog opening or closing, the window resized, however late the engine tells
// of it), another place shown (looked at as the page leaves the one shown, and as it shows the next, before
// the engine draws it), and the window's engine bringing the focused field into view by itself some frames
// after a change of width, when the owner had left that field out of view and neither clicked nor moved the
// focus since.
// The engines differ: Chromium anchors a scroller's view by itself as content changes, WebKitGTK does not
// and even keeps a view past the end of content that shrank. The kept boxes turn Chromium's own anchoring off
// (overflow-anchor in tolva-layout.css), so that in both engines this model alone moves their view.
//
// TolvaPlace.trace(true), or "tolva.place.trace" set to "1" in the page's storage before it loads, notes
// every scroll the page makes and every anchor the owner sets, and why, on the console, and keeps the last
// of them for TolvaPlace.traced(). Global: TolvaPlace.
(function (root) {
  'use strict';

  var BOXES = ['panels', 'stage'];
  // How far the view may stand from where the foot puts it and still count as at the foot.
  var FOOT = 2;
  // A line of the arrow keys and of a wheel that counts in lines, as the engines scroll them.
  var LINE = 40;
  var TRACE_KEY = 'tolva.place.trace';
  var TRACE_KEPT = 300;

  // Per place: {anchor}; per box: what the page saw when it last looked (look()).
  var places = new WeakMap();
  var boxState = new WeakMap();
  var wholes = [];
  var held = false; // a pointer button is down: the owner drags a scroll bar or a selection
  var focusMoved = false; // the focus moved since the page last looked: the engine's scroll to it is the owner's
  var widthChanged = false; // a change of width since the owner's last click or focus move
  var windowSize = '';
  var tracing = false;
  var traces = [];

  function trace(box, why, from, to, anchor) {
    if (!tracing) return;
    var entry = { box: box.id, why: why, from: Math.round(from), to: Math.round(to), anchor: describe(anchor) };
    traces.push(entry);
    if (traces.length > TRACE_KEPT) traces.shift();
    if (root.console) root.console.debug('[place] ' + entry.box + ': ' + why + ' (' + entry.from + ' to ' + entry.to + ', ' + entry.anchor + ')');
  }

  function describe(anchor) {
    if (!anchor) return 'start';
    if (anchor.foot) return 'foot';
    var first = anchor.chain[0];
    if (!first) return 'none';
    if (first.text) return 'line@' + Math.round(first.off) + ' of ' + describe({ chain: anchor.chain.slice(1) });
    var e = first.e;
    var name = e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.getAttribute('data-seq') ? '[data-seq=' + e.getAttribute('data-seq') + ']' : '');
    return name + '@' + Math.round(anchor.chain[0].off);
  }

  function byId(id) { return document.getElementById(id); }

  function scroller(e) {
    var overflow = root.getComputedStyle(e).overflowY;
    return overflow === 'auto' || overflow === 'scroll';
  }

  function kept(box) { return !!box && (BOXES.indexOf(box.id) >= 0 || sheetBox(box)); }

  // The kept box that scrolls `e` now, or null where another box (a dialog of its own, a side column) or
  // nothing scrolls it.
  function boxOf(e) {
    for (var p = e.parentElement; p; p = p.parentElement) {
      if (scroller(p)) return kept(p) ? p : null;
    }
    return null;
  }

  function shownChild(parent, selector) {
    if (!parent) return null;
    for (var i = 0; i < parent.children.length; i++) {
      var c = parent.children[i];
      if (c.matches(selector) && !c.hidden) return c;
    }
    return null;
  }

  // The place a box shows: the realm's panel in view, else the view in view; null where the box does not
  // scroll it (the panels in a narrow window, where the page area does).
  function placeOf(box) {
    if (sheetBox(box)) return box.getClientRects().length ? box : null;
    var view = shownChild(byId('stage'), '.view');
    if (!view) return null;
    var place = view.id === 'view-realm' ? shownChild(byId('panels'), '.panel') : view;
    return place && boxOf(place) === box ? place : null;
  }

  function stateOf(place) {
    var s = places.get(place);
    if (!s) places.set(place, s = { anchor: null });
    return s;
  }

  function followsFoot(place) { return place.getAttribute('data-place-start') === 'foot'; }

  function viewTop(box) { return box.getBoundingClientRect().top + box.clientTop; }

  function most(box) { return Math.max(0, box.scrollHeight - box.clientHeight); }

  function clamp(v, box) { return Math.min(Math.max(0, v), most(box)); }

  function shown(e, box) { return e.isConnected && box.contains(e) && e.getClientRects().length > 0; }

  // The end of what a place shows: the foot of its lowest part (the composer), above any room the place
  // leaves below it.
  function lastShown(place) {
    var last = null;
    var end = -Infinity;
    Array.prototype.forEach.call(place.children, function (c) {
      if (!flowing(c)) return;
      var bottom = c.getBoundingClientRect().bottom;
      if (bottom > end) { end = bottom; last = c; }
    });
    return last;
  }

  function placeEnd(place) {
    var last = lastShown(place);
    return last ? last.getBoundingClientRect().bottom : place.getBoundingClientRect().bottom;
  }

  // The view that puts the end of the place at the bottom of the view, or the box's end where only room
  // of the place's own and the box's padding follow it.
  function footTop(box, place) {
    var end = placeEnd(place);
    var t = box.scrollTop + end - (viewTop(box) + box.clientHeight);
    var room = (place === box ? end : place.getBoundingClientRect().bottom) - end + (parseFloat(root.getComputedStyle(box).paddingBottom) || 0);
    return most(box) - t <= room + 1 ? most(box) : t;
  }

  // At the foot is where the foot puts the view, not merely the end in view: below the composer lies room
  // of the panel's own, and a line up by a key or a touchpad's small move still shows the end, yet is the
  // owner reading back; in a narrow window what follows the conversation (the activity rail) scrolls on
  // below it, and the owner who reads there is past the foot, not at it.
  function atFoot(box, place) {
    return Math.abs(box.scrollTop - clamp(footTop(box, place), box)) <= FOOT;
  }

  // Where the anchor puts the view of `box`, as what it holds stands now, clamped to it. An item read from
  // its middle keeps the same share of it above the view, so that the line read stays at the top as the
  // item wraps longer or shorter.
  function target(box, place, anchor) {
    if (!anchor) return clamp(followsFoot(place) ? footTop(box, place) : 0, box);
    if (anchor.foot) return clamp(footTop(box, place), box);
    for (var i = 0; i < anchor.chain.length; i++) {
      var link = anchor.chain[i];
      if (i === anchor.nearAt && link.e.getAttribute(NEAR) !== anchor.near) {
        // What the owner read within it is gone (another message, or none, shows there now): the view goes to
        // what stands nearest to it that remains, not to where the gone text left the box.
        var near = byKey(box, anchor.near);
        if (near) return clamp(box.scrollTop + near.getBoundingClientRect().top - viewTop(box), box);
      }
      var r = null;
      if (link.text) {
        r = link.text.isConnected && box.contains(link.text) && link.index < link.text.data.length ? charRect(link.text, link.index) : null;
      } else if (shown(link.e, box)) {
        r = link.e.getBoundingClientRect();
      }
      if (!r) continue;
      var off = i === 0 && !link.text && link.off < 0 && link.height > 0 ? link.off * r.height / link.height : link.off;
      return clamp(box.scrollTop + r.top - viewTop(box) - off, box);
    }
    return target(box, place, null);
  }

  var range = null;
  // Where the character `index` of text node `t` stands; null where it takes no room (a collapsed space).
  function charRect(t, index) {
    range = range || document.createRange();
    range.setStart(t, index);
    range.setEnd(t, index + 1);
    var r = range.getBoundingClientRect();
    return r.height ? r : null;
  }

  // The line read at the top of the view in an item read from its middle: the first character of its text
  // whose line reaches below `top`. Lines stand in order, so the search halves the text.
  function lineAt(e, top) {
    var walk = document.createTreeWalker(e, root.NodeFilter.SHOW_TEXT);
    for (var t = walk.nextNode(); t; t = walk.nextNode()) {
      if (!t.data.length) continue;
      range = range || document.createRange();
      range.selectNodeContents(t);
      var all = range.getBoundingClientRect();
      if (!all.height || all.bottom <= top) continue;
      var lo = 0;
      var hi = t.data.length - 1;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        var r = charRect(t, mid);
        if (r && r.bottom <= top) lo = mid + 1; else hi = mid;
      }
      var at = charRect(t, lo);
      if (at) return { text: t, index: lo, off: at.top - top };
    }
    return null;
  }

  // The children of `parent` that take room where it scrolls; fixed and sticky ones do not move with it.
  function flowing(e) {
    if (!e.getClientRects().length) return false;
    var position = root.getComputedStyle(e).position;
    return position !== 'fixed' && position !== 'sticky';
  }

  // The first child of `parent` that the view from `top` to `bottom` shows, the highest one where several
  // do; a long list (a thread of many messages) stands in order, so the search there halves it.
  function firstShownChild(parent, top, bottom) {
    var kids = parent.children;
    var from = 0;
    if (kids.length > 32) {
      var lo = 0;
      var hi = kids.length;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        var r = kids[mid].getBoundingClientRect();
        if (kids[mid].getClientRects().length && r.bottom <= top) lo = mid + 1; else hi = mid;
      }
      from = Math.max(0, lo - 1);
    }
    var best = null;
    var bestTop = Infinity;
    for (var i = from; i < kids.length; i++) {
      var c = kids[i];
      if (!flowing(c)) continue;
      var rect = c.getBoundingClientRect();
      // In a long list in order, nothing after the first child below the view shows.
      if (from > 0 && rect.top >= bottom) break;
      if (rect.bottom <= top || rect.top >= bottom || rect.height <= 0) continue;
      if (rect.top < bestTop) { best = c; bestTop = rect.top; }
    }
    return best;
  }

  // The item the owner sees first within `from`: the highest element in view, or, for one that begins above
  // the view, the first item within it that the view shows (a message read from its middle, a dialog's row).
  function firstSeen(box, from) {
    var top = viewTop(box);
    var bottom = top + box.clientHeight;
    var seen = null;
    var parent = from;
    if (from !== box) {
      var r = from.getBoundingClientRect();
      if (r.bottom <= top || r.top >= bottom) return null;
    }
    for (;;) {
      var c = firstShownChild(parent, top, bottom);
      if (!c) return seen;
      seen = c;
      if (c.getBoundingClientRect().top >= top) return seen;
      parent = c;
    }
  }

  // The anchor of the view `box` shows now: the foot where the conversation's end is in view, else the first
  // item of the place seen (of the box, where the owner reads beside the place, as a narrow window stacks
  // the side columns with it), with the elements around it as far as the box, each with its offset and
  // height, so that the anchor holds while any of them is still there.
  function take(box, place, item) {
    if (followsFoot(place) && atFoot(box, place)) return { foot: true };
    var e = item || seenInSheet(box, place) || firstSeen(box, place) || firstSeen(box, box);
    if (!e) return null;
    var top = viewTop(box);
    var chain = [];
    for (var p = e; p && p !== box; p = p.parentElement) {
      var r = p.getBoundingClientRect();
      chain.push({ e: p, off: r.top - top, height: r.height });
    }
    // Read from its middle, a text is held by the line at the top of the view, wherever it wraps to.
    var line = !item && chain[0].off < 0 ? lineAt(e, top) : null;
    if (line) chain.unshift(line);
    var anchor = { chain: chain };
    for (var i = 0; i < chain.length; i++) {
      if (chain[i].e && chain[i].e.hasAttribute(NEAR)) {
        anchor.near = chain[i].e.getAttribute(NEAR);
        anchor.nearAt = i;
        break;
      }
    }
    return markSheet(box, place, anchor);
  }

  // An element that shows one of several items in turn (the mail's reading pane) names, in data-place-near,
  // the data-key of what stands for the item it shows elsewhere (the message's row): where the item read goes
  // (the message closed), the view goes there.
  var NEAR = 'data-place-near';

  function byKey(box, key) {
    var all = box.querySelectorAll('[data-key]');
    for (var i = 0; i < all.length; i++) if (all[i].getAttribute('data-key') === key && shown(all[i], box)) return all[i];
    return null;
  }

  function put(box, to, why, anchor) {
    var from = box.scrollTop;
    if (Math.abs(from - to) <= 0.5) return;
    box.scrollTop = to;
    trace(box, why, from, box.scrollTop, anchor);
  }

  // The looks the page takes because something that is not the owner's changed (the window's size, the size
  // of a box or of what it holds, the place shown): a scroll found then came with that change, such as a
  // view the engine clamped at a size the page never saw (several resizes between two frames).
  var NOBODYS = { window: true, resized: true, place: true, 'new-start': true };

  // The page looks at a box after a change: a scroll it did not make, found on its own or before the owner's
  // next move, is the owner's (a scroll bar, a selection, the focus moved) unless the engine brought the
  // focused field back by itself; else, or after a change of what the box holds or of its size, the view
  // goes back to the anchor.
  function settle(box, why) {
    var place = placeOf(box);
    var s = boxState.get(box) || look(box, null);
    if (s.width !== box.clientWidth) widthChanged = true;
    if (!place) {
      boxState.set(box, look(box, null));
      return;
    }
    var state = stateOf(place);
    var to = keepSheet(box, place, state, target(box, place, state.anchor));
    // A scroll counts only where the box showed the same place at the same size when the page last looked:
    // another place shown, or the box that scrolls it changed with the window's width (a narrow window
    // scrolls the page area instead of the panels), leaves a position that is nobody's move. Content that
    // shrank under the view leaves it at the new end, as Chromium clamps it: not a move either.
    var moved = !NOBODYS[why] && Math.abs(box.scrollTop - s.at) > 1 && s.place === place &&
      s.width === box.clientWidth && s.height === box.clientHeight;
    var clamped = moved && s.at > most(box) + 0.5 && box.scrollTop >= most(box) - 1;
    var unit = moved && keyed && keyed.isConnected && box.contains(keyed) ? fieldUnit(keyed) : null;
    if (unit) {
      // The engine's scroll to the caret of a key the field took: the field whole, from where the anchor
      // puts the view, as for a typed key.
      boxState.set(box, look(box, place));
      bring(unit, 'field-key');
      return;
    }
    if (moved && !clamped && Math.abs(box.scrollTop - to) > 1) {
      if (!revealedByItself(box, to)) {
        state.anchor = take(box, place);
        focusMoved = false;
        trace(box, 'owner:' + why, s.at, box.scrollTop, state.anchor);
      } else {
        put(box, to, 'restore:engine-reveal', state.anchor);
      }
    } else if (Math.abs(box.scrollTop - to) > 1) {
      put(box, to, 'restore:' + why, state.anchor);
    }
    boxState.set(box, look(box, place));
  }

  // What the page saw of a box when it last looked: where its view stood, at which size, on which place.
  function look(box, place) {
    return { at: box.scrollTop, width: box.clientWidth, height: box.clientHeight, place: place };
  }

  // The window's engine brings the focused field into view some frames after the field changed width. Where
  // the owner had it out of view at the anchor and has neither clicked nor moved the focus since the change,
  // that scroll is the engine's, not the owner's.
  function revealedByItself(box, to) {
    if (held || focusMoved || !widthChanged) return false;
    var f = document.activeElement;
    if (!f || f === document.body || !box.contains(f)) return false;
    var r = f.getBoundingClientRect();
    var top = viewTop(box);
    var bottom = top + box.clientHeight;
    var shift = box.scrollTop - to;
    var showsNow = r.bottom > top && r.top < bottom;
    var showedThere = r.bottom + shift > top && r.top + shift < bottom;
    return showsNow && !showedThere;
  }

  function keptBoxes() {
    // A sheet held over the page comes first: with the focus nowhere, a key scrolls the sheet in front.
    return sheetBoxes().concat(BOXES.map(byId).filter(function (b) { return !!b; }));
  }

  // The dialogs' sheets: what holds the keyboard (TolvaModal's hold) is kept whole and says it is modal.
  // While a sheet is held, all the page behind it is inert, and what the owner reads there is the sheet.
  function sheets() {
    return wholes.filter(function (e) { return e.isConnected && e.getAttribute('aria-modal') === 'true'; });
  }

  // A sheet that scrolls itself (core setup and Preferences, in an overlay over the page) is a kept box of
  // its own, and the one place it shows.
  function sheetBox(e) { return sheets().indexOf(e) >= 0 && scroller(e); }

  function sheetBoxes() { return sheets().filter(scroller); }

  var sheetsWatched = typeof root.WeakSet === 'function' ? new root.WeakSet() : null;
  // A sheet that scrolls itself starts as new each time it is held (at its top, or at its foot where it
  // follows it), and the page looks at it then and at each of its scrolls, as at the other kept boxes.
  function sheetOpened(e) {
    if (!sheetBox(e)) return;
    stateOf(e).anchor = null;
    boxState.set(e, look(e, e));
    if (!sheetsWatched || sheetsWatched.has(e)) return;
    sheetsWatched.add(e);
    e.addEventListener('scroll', function () { if (sheetBox(e)) settle(e, 'scroll'); });
  }

  // The other sheets lie in the place of a kept box (the weather sheet in Home): those held there and shown
  // in the view of `box`.
  function sheetsIn(box, place) {
    return sheets().filter(function (s) { return s !== box && place.contains(s) && shown(s, box); });
  }

  // The row the owner sees first in such a sheet read from within (its top above the view's): the sheet
  // lies over what stands behind it, which the owner does not read.
  function seenInSheet(box, place) {
    var top = viewTop(box);
    var seen = null;
    sheetsIn(box, place).forEach(function (s) {
      var r = s.getBoundingClientRect();
      if (r.top < top && r.bottom > top) seen = firstSeen(box, s) || seen;
    });
    return seen;
  }

  // The element an anchor holds to (for a line read, the item it lies in).
  function anchored(anchor) {
    var chain = anchor && anchor.chain;
    return chain && chain[0] ? chain[0].e || (chain[1] && chain[1].e) || null : null;
  }

  // An anchor taken while such a sheet stands whole in the view names it: the owner reads the sheet, also
  // where the anchor is what stands above it.
  function markSheet(box, place, anchor) {
    sheetsIn(box, place).forEach(function (s) {
      if (fits(s, box) && Math.abs(toWhole(s, box, box.scrollTop)) <= 0.5) anchor.sheet = s;
    });
    return anchor;
  }

  // The sheet the owner reads at `anchor`: the one it lies in (a sheet brought into view as it opened, or a
  // row of it), else the one it names.
  function sheetRead(box, place, anchor) {
    var e = anchored(anchor);
    var held = sheetsIn(box, place);
    for (var i = 0; i < held.length; i++) if (e && held[i].contains(e)) return held[i];
    return anchor && anchor.sheet && held.indexOf(anchor.sheet) >= 0 ? anchor.sheet : null;
  }

  // Where the view of `box` goes back to (`to`, where the anchor puts it) while the owner reads a sheet in
  // its place that holds the keyboard: the sheet whole where it fits, else its top at the view's top,
  // unless the owner reads it from within (a row of it at the view's top stays there). A row read from
  // within is kept beside the anchor that shows the sheet whole (`within`), and read again where the sheet
  // no longer fits. The anchor follows, so the owner's next move goes from where the view stands.
  function keepSheet(box, place, state, to) {
    var a = state.anchor;
    var s = sheetRead(box, place, a);
    if (!s) return to;
    var fit = fits(s, box);
    if (!fit && a.within) {
      state.anchor = a.within;
      return target(box, place, a.within);
    }
    var by = toWhole(s, box, to);
    if (Math.abs(by) <= 0.5 || (!fit && by < 0)) return to;
    var at = clamp(to + by, box);
    var whole = take(box, place, s);
    if (!whole || !whole.chain) return to;
    // Taken where the view stands now, said where it will stand.
    whole.chain.forEach(function (link) { link.off += box.scrollTop - at; });
    var e = anchored(a);
    whole.within = a.within || (e && e !== s && s.contains(e) ? a : null);
    state.anchor = whole;
    return at;
  }

  function settleAll(why) {
    var size = root.innerWidth + 'x' + root.innerHeight;
    if (size !== windowSize) { windowSize = size; widthChanged = true; }
    keptBoxes().forEach(function (b) { settle(b, why); });
    focusMoved = false;
  }

  // The owner's own move of a box, from where the anchor puts the view (`by` pixels, or to either end).
  function ownerMove(box, move, why) {
    settle(box, 'before-' + why);
    var place = placeOf(box);
    if (!place) return false;
    var state = stateOf(place);
    var from = target(box, place, state.anchor);
    var to = move.to === 'start' ? 0 : move.to === 'end' ? most(box) : clamp(from + move.by, box);
    put(box, to, 'owner:' + why, state.anchor);
    state.anchor = take(box, place);
    boxState.set(box, look(box, place));
    trace(box, 'anchor:' + why, from, box.scrollTop, state.anchor);
    return true;
  }

  // How far `e` stands from being whole in the view of `box` where the view is at `at` (a move of the view:
  // up negative), for an element that fits; where it does not, how far to bring its top to the view's.
  function toWhole(e, box, at) {
    var top = viewTop(box);
    var r = e.getBoundingClientRect();
    var shift = box.scrollTop - at;
    var from = r.top + shift - top;
    var to = r.bottom + shift - top;
    if (to - from > box.clientHeight) return from;
    if (from < 0) return from;
    return Math.max(0, to - box.clientHeight);
  }

  function fits(e, box) { return e.getBoundingClientRect().height <= box.clientHeight; }

  // Brings `e` into view for the owner (whole where it fits, else from its top; `start`: its top at the
  // view's top) and makes it the anchor; the foot where that leaves the conversation's end in view.
  function bring(e, why, start) {
    var box = boxOf(e);
    if (!box) return false;
    settle(box, 'before-' + why);
    var place = placeOf(box);
    if (!place) return false;
    var state = stateOf(place);
    var from = target(box, place, state.anchor);
    var by = start ? e.getBoundingClientRect().top + (box.scrollTop - from) - viewTop(box) : toWhole(e, box, from);
    var to = clamp(from + by, box);
    // What ends the conversation (the composer) brought whole brings its foot.
    var last = followsFoot(place) ? lastShown(place) : null;
    if (!start && last && (last === e || last.contains(e))) to = clamp(footTop(box, place), box);
    put(box, to, why, state.anchor);
    state.anchor = take(box, place, e);
    boxState.set(box, look(box, place));
    trace(box, 'anchor:' + why, from, box.scrollTop, state.anchor);
    return true;
  }

  // What the owner's action brought into view (a dialog that opens, the decisions asked for): `how` "start"
  // shows it from its top, else whole where it fits. Outside the kept boxes the engine's own scroll does it.
  function reveal(e, how) {
    if (!e || !e.isConnected) return;
    if (!bring(e, 'reveal', how === 'start')) {
      e.scrollIntoView({ block: how === 'start' ? 'start' : 'nearest', inline: 'nearest' });
    }
  }

  // What a typed or caret key in field `f` brings whole: the element kept whole around it where that fits,
  // else the field; null for a field taller than the view, whose caret's line the engine shows itself.
  function fieldUnit(f) {
    var unit = null;
    for (var i = 0; i < wholes.length; i++) if (wholes[i].contains(f) && (!unit || unit.contains(wholes[i]))) unit = wholes[i];
    var box = boxOf(f);
    if (!box) return null;
    if (!unit || !fits(unit, box)) unit = f;
    return fits(unit, box) ? unit : null;
  }

  function keyInField(f, why) {
    var unit = fieldUnit(f);
    if (unit) bring(unit, why);
  }

  // A key the focused field took (its caret moved by a line or a page) is the field's until a frame after
  // the key is let go: the engine then scrolls every box around the field to keep the caret in view, and that
  // scroll is the key's, not the owner's reading elsewhere, so the field is brought whole as for a typed key.
  var keyed = null;
  var keyedUntil = 0;
  function keyedField(f) { keyed = f; keyedUntil = 0; }
  function keyReleased() {
    if (!keyed) return;
    var mine = ++keyedUntil;
    root.requestAnimationFrame(function () {
      root.requestAnimationFrame(function () { if (keyedUntil === mine) keyed = null; });
    });
  }

  function keepWhole(e) {
    wholes.push(e);
    sheetOpened(e);
    watchBelow(e, 1);
    return {
      release: function () {
        var i = wholes.indexOf(e);
        if (i >= 0) wholes.splice(i, 1);
        letGo(e);
      }
    };
  }

  // The page is about to show another place: the view of the one shown now is looked at first, so that
  // whatever the next place's content does to the shared box (clamped by a shorter one) is nobody's move,
  // also where both happen before the page could look otherwise (another context and back in one turn).
  function leaving() {
    keptBoxes().forEach(function (b) { settle(b, 'leaving'); });
  }

  // The place starts again as new: the conversation of another thread at its foot.
  function forget(place) {
    if (!place) return;
    stateOf(place).anchor = null;
    keptBoxes().forEach(function (b) { settle(b, 'new-start'); });
  }

  // A field with a caret: a text area, a text input (the others answer no selection) or editable content.
  function hasCaret(e) {
    return !!e && (e.isContentEditable === true || typeof e.selectionStart === 'number');
  }

  // The keys a field with a caret takes as its own: those that move the caret, by a character, a line or a
  // page.
  var FIELD_KEYS = { ArrowLeft: true, ArrowRight: true, ArrowUp: true, ArrowDown: true, Home: true, End: true,
    PageUp: true, PageDown: true };
  // Controls that take Space, the arrows, Home and End.
  var TAKES_KEYS = 'input, select, textarea, button, summary, [contenteditable], [role="listbox"], [role="menu"], ' +
    '[role="menubar"], [role="radiogroup"], [role="slider"], [role="spinbutton"], [role="tablist"], [role="tree"], ' +
    '[role="grid"], [role="combobox"], [role="option"], [role="menuitem"], [role="tab"], [role="radio"], ' +
    '[role="button"], [role="checkbox"], [role="switch"]';
  // Controls that also take PageUp and PageDown: a choice moves by a page of its options, a range by a large
  // step. A button, a check box or a link leaves them to the page.
  var TAKES_PAGE_KEYS = 'select, textarea, [contenteditable], input[type="range"], input[type="number"], ' +
    '[role="listbox"], [role="slider"], [role="spinbutton"], [role="grid"], [role="tree"], [role="treegrid"], ' +
    '[role="tablist"], [role="menu"], [role="menubar"], [role="combobox"]';

  // The move a key asks of the box around `at`: {by} or {to}; null for a key that does not scroll there.
  function keyMove(e, at, page) {
    var focused = !!at && at !== document.body;
    var inControl = focused && at.matches(TAKES_KEYS);
    var takesPages = focused && !!at.closest(TAKES_PAGE_KEYS);
    switch (e.key) {
      case 'PageUp': return takesPages ? null : { by: -page };
      case 'PageDown': return takesPages ? null : { by: page };
      case ' ': return inControl || e.ctrlKey ? null : { by: e.shiftKey ? -page : page };
      case 'ArrowUp': return inControl || e.ctrlKey ? null : { by: -LINE };
      case 'ArrowDown': return inControl || e.ctrlKey ? null : { by: LINE };
      case 'Home': return inControl ? null : { to: 'start' };
      case 'End': return inControl ? null : { to: 'end' };
      default: return null;
    }
  }

  function page(box) { return Math.max(LINE, box.clientHeight * 0.875); }

  // Whether a box inside a kept one scrolls that way by itself (a text area of several lines, a list).
  function innerMoves(from, box, up) {
    for (var p = from; p && p !== box; p = p.parentElement) {
      if (p.nodeType !== 1 || !scroller(p) || p.scrollHeight <= p.clientHeight) continue;
      if (up ? p.scrollTop > 0 : p.scrollTop < p.scrollHeight - p.clientHeight - 1) return true;
    }
    return false;
  }

  // The box a key scrolls: the kept one around the focus, or, with the focus nowhere, the one that scrolls
  // the place in view.
  function keyBox(at) {
    if (at && at !== document.body) return boxOf(at);
    var boxes = keptBoxes().filter(function (b) { return !!placeOf(b); });
    return boxes[0] || null;
  }

  function composing(e) { return root.TolvaBus.need('TolvaModal').composing(e); }

  function onKey(e) {
    if (e.defaultPrevented || e.altKey || e.metaKey || composing(e)) return;
    var at = document.activeElement;
    if (hasCaret(at) && FIELD_KEYS[e.key]) {
      keyInField(at, 'caret-key');
      keyedField(at);
      return;
    }
    var box = keyBox(at);
    if (!box) return;
    var move = keyMove(e, at, page(box));
    if (!move) return;
    var up = move.to === 'start' || move.by < 0;
    if (at && at !== document.body && innerMoves(at, box, up)) return;
    if (ownerMove(box, move, 'key')) e.preventDefault();
  }

  function wheelPixels(e, box) {
    if (e.deltaMode === 1) return e.deltaY * LINE;
    if (e.deltaMode === 2) return e.deltaY * page(box);
    return e.deltaY;
  }

  // The wheel over a kept box scrolls it, unless a box within it that lies under the wheel moves that way.
  function onWheel(e) {
    if (e.defaultPrevented || e.ctrlKey || !e.deltaY || Math.abs(e.deltaX) > Math.abs(e.deltaY)) return;
    var target = e.target && e.target.nodeType === 1 ? e.target : e.target && e.target.parentElement;
    if (!target) return;
    var box = kept(target) ? target : boxOf(target);
    if (!box || innerMoves(target, box, e.deltaY < 0)) return;
    // A wheel the engine will not let the page take (a gesture already under way) is the engine's to scroll:
    // the owner's move all the same.
    if (!e.cancelable) { widthChanged = false; return; }
    if (ownerMove(box, { by: wheelPixels(e, box) }, 'wheel')) e.preventDefault();
  }

  // Observed for changes of size: each kept box and what it holds two levels down (the views and panels,
  // and their cards, thread and composer), and what is kept whole and its parts; what comes and goes at those
  // levels is watched and let go with it, so a long conversation's messages are never watched one by one.
  var depth = new WeakMap();
  // Before the page's first frame nothing is drawn: the owner has moved no box, and the page builds itself
  // in many steps, each of which a look at the boxes would make the engine lay out the whole page for. The
  // first frame looks at every box once; from then on every change is looked at.
  var drawn = false;
  function settleDrawn(why) { if (drawn) settleAll(why); }
  var sizes = typeof root.ResizeObserver === 'function' ? new root.ResizeObserver(function () {
    settleDrawn('resized');
  }) : null;
  var added = typeof root.MutationObserver === 'function' ? new root.MutationObserver(function (records) {
    records.forEach(function (r) {
      var below = (depth.get(r.target) || 0) - 1;
      Array.prototype.forEach.call(r.removedNodes, function (n) { if (n.nodeType === 1 && !n.isConnected) letGo(n); });
      Array.prototype.forEach.call(r.addedNodes, function (n) { if (n.nodeType === 1 && below >= 0) watchBelow(n, below); });
    });
  }) : null;
  function watchBelow(e, levels) {
    if (!sizes || (depth.has(e) && depth.get(e) >= levels)) return;
    depth.set(e, levels);
    sizes.observe(e);
    if (levels <= 0) return;
    if (added) added.observe(e, { childList: true });
    Array.prototype.forEach.call(e.children, function (c) { watchBelow(c, levels - 1); });
  }
  function letGo(e) {
    if (!sizes || !depth.has(e)) return;
    depth.delete(e);
    sizes.unobserve(e);
    Array.prototype.forEach.call(e.children, letGo);
  }

  // Another place shown is looked at before the engine draws it: a place hidden and shown again between two
  // frames (a context and back, quickly) would otherwise leave the view where the other place's shorter
  // content clamped it, with nothing of a size changed to tell.
  var shownAgain = typeof root.MutationObserver === 'function' ? new root.MutationObserver(function () {
    settleDrawn('place');
  }) : null;

  function mount() {
    try { tracing = root.localStorage.getItem(TRACE_KEY) === '1'; } catch (e) { tracing = false; }
    if (shownAgain) {
      Array.prototype.forEach.call(document.querySelectorAll('#stage > .view, #panels > .panel'), function (e) {
        shownAgain.observe(e, { attributes: true, attributeFilter: ['hidden'] });
      });
    }
    windowSize = root.innerWidth + 'x' + root.innerHeight;
    keptBoxes().forEach(function (b) {
      watchBelow(b, 2);
      b.addEventListener('scroll', function () { settle(b, 'scroll'); });
    });
    var realm = byId('view-realm');
    if (realm) watchBelow(realm, 2);
    var firstFrame = function () { drawn = true; settleAll('place'); };
    if (typeof root.requestAnimationFrame === 'function') root.requestAnimationFrame(firstFrame); else firstFrame();
    root.addEventListener('resize', function () { settleAll('window'); });
    document.addEventListener('wheel', onWheel, { passive: false });
    root.addEventListener('keydown', onKey);
    document.addEventListener('input', function (e) {
      if (hasCaret(e.target)) keyInField(e.target, 'typed');
    }, true);
    document.addEventListener('pointerdown', function () { held = true; widthChanged = false; }, true);
    ['pointerup', 'pointercancel'].forEach(function (name) {
      document.addEventListener(name, function () { held = false; }, true);
    });
    document.addEventListener('focusin', function () { focusMoved = true; widthChanged = false; }, true);
    root.addEventListener('keyup', keyReleased, true);
    document.addEventListener('focusout', function (e) { if (e.target === keyed) keyed = null; }, true);
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', mount); else mount();

  root.TolvaPlace = Object.freeze({
    reveal: reveal, keepWhole: keepWhole, forget: forget, leaving: leaving,
    trace: function (on) { tracing = !!on; if (!on) traces = []; },
    traced: function () { return traces.slice(); }
  });
})(window);
