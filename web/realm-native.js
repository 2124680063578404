// What every part of the realm shares about the native side: the invoke functions the preview adapter
// chose (in preview mode they never reach the native side), the error text an answer carries, the local
// House address, and page-local storage that preview mode never writes. Global: TolvaRealmNative.
(function (root) {
  'use strict';

  var P = root.TolvaBus.need('TolvaPreview');
  var LOCAL_HOUSE = 'http://127.0.0.1:7433';

  function errorOf(answer) {
    if (typeof answer === 'string') return answer;
    return answer && typeof answer.error === 'string' ? answer.error : '';
  }

  // A rejection's own text when it is one, otherwise the fallback.
  function rejection(e, fallback) { return (typeof e === 'string' && e) || fallback; }

  function isLocalHouse(url) { return String(url || '').replace(/\/+$/, '') === LOCAL_HOUSE; }

  function store(key, value) {
    if (P.active) return;
    try { root.localStorage.setItem(key, value); } catch (e) { /* storage may be off */ }
  }
  function load(key) { try { return root.localStorage.getItem(key); } catch (e) { return null; } }

  root.TolvaRealmNative = Object.freeze({
    LOCAL_HOUSE: LOCAL_HOUSE, preview: !!P.active, invoke: P.invoke, nativeInvoke: P.nativeInvoke,
    errorOf: errorOf, rejection: rejection, isLocalHouse: isLocalHouse, store: store, load: load
  });
})(window);
