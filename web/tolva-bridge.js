// The page's bridge to the native side, the same for the native window and the browser bridge. It
// publishes one global, __TOLVA__, with core.invoke(name, args) -> Promise and event.listen(name, handler)
// -> Promise of an unsubscribe function. The invoke key never becomes a page global: in the native window
// the shell's transport holds it; in the browser bridge it comes in the address's fragment (#key=...),
// which this script reads into a closure and removes from the address at once, keeping it for the tab's
// life in the tab's session storage so that a reload still finds it (never in local storage, which other
// tabs share and which outlives the tab). Framed pages get nothing.
(function () {
  'use strict';
  if (window !== window.top) return;
  if (Object.prototype.hasOwnProperty.call(window, '__TOLVA__')) return;

  var listeners = Object.create(null);

  function deliver(name, payload) {
    var list = listeners[name];
    if (!list) return;
    list.slice().forEach(function (handler) {
      try {
        handler({ event: name, payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function nativeTransport() {
    var shell = window.__tolvaShellTransport;
    if (!shell || shell.kind !== 'native') return null;
    shell.connect(deliver);
    return { invoke: shell.invoke };
  }

  var KEY_STORE = 'tolva.bridge.key';
  var KEY_FORM = /^[0-9a-f]{64}$/;

  function storedKey() {
    try {
      var key = window.sessionStorage.getItem(KEY_STORE);
      return KEY_FORM.test(key || '') ? key : null;
    } catch (e) {
      return null;
    }
  }

  function keepKey(key) {
    try { window.sessionStorage.setItem(KEY_STORE, key); } catch (e) { /* storage off: a reload needs the address */ }
  }

  // A line over the page while the bridge's program cannot be reached; the language layer words it.
  // `state` "refused" (a key of an earlier start) leaves the line alone on the page (tolva-base.css): what
  // the page showed behind it came from refused calls and would claim setup or pairing were lost.
  function showNotice(text, state) {
    if (!document.body) {
      document.addEventListener('DOMContentLoaded', function () { showNotice(text, state); });
      return;
    }
    var el = document.getElementById('tolva-bridge-notice');
    if (!el) {
      el = document.createElement('div');
      el.id = 'tolva-bridge-notice';
      el.className = 'bridge-notice';
      el.setAttribute('role', 'alert');
      document.body.appendChild(el);
    }
    if (el.textContent !== text) el.textContent = text;
    document.documentElement.setAttribute('data-tolva-bridge', state || 'stopped');
  }

  function clearNotice() {
    var el = document.getElementById('tolva-bridge-notice');
    if (el) el.remove();
    document.documentElement.removeAttribute('data-tolva-bridge');
  }

  function bridgeTransport() {
    var match = /^#key=([0-9a-f]{64})(?:&(.*))?$/.exec(window.location.hash || '');
    var key;
    if (match) {
      key = match[1];
      keepKey(key);
      var rest = match[2] ? '#' + match[2] : '';
      window.history.replaceState(window.history.state, '', window.location.pathname + window.location.search + rest);
    } else {
      key = storedKey();
      if (!key) return null;
    }

    // A line with its values set, by the language layer's fill (which words it where it is shown). The
    // layer loads before this script, but a failure's answer must not depend on it.
    function fill(line, values) {
      var words = window.TolvaI18n;
      if (words && typeof words.fill === 'function') return words.fill(line, values);
      return line.replace(/\{(\w+)\}/g, function (whole, name) {
        return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
      });
    }

    function invoke(command, args) {
      var body;
      try {
        body = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(String(e));
      }
      return fetch('/ipc/' + encodeURIComponent(String(command)), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Tolva-Key': key },
        body: body,
        cache: 'no-store'
      }).then(function (response) {
        if (response.status === 403) { refuse(); throw 'Native bridge refused the call.'; }
        if (!response.ok) throw fill('Native bridge failed ({status}).', { status: response.status });
        var outcome = response.headers.get('X-Tolva-Outcome');
        return response.json().then(function (value) {
          if (outcome === 'resolve') return value;
          throw value;
        });
      });
    }

    // Scripts the native side hands to this window arrive as one-shot script addresses, because the
    // page's content security policy forbids running text as code.
    function runScript(src) {
      if (typeof src !== 'string' || src.indexOf('/eval/') !== 0) return;
      var script = document.createElement('script');
      script.src = src;
      script.onload = script.onerror = function () { script.remove(); };
      (document.head || document.documentElement).appendChild(script);
    }

    function dispatchBlock(block) {
      var name = 'message';
      var data = [];
      block.split('\n').forEach(function (line) {
        if (line.indexOf('event:') === 0) name = line.slice(6).trim();
        else if (line.indexOf('data:') === 0) data.push(line.slice(5).replace(/^ /, ''));
      });
      if (!data.length) return;
      var payload;
      try {
        payload = JSON.parse(data.join('\n'));
      } catch (e) {
        return;
      }
      if (name === '__tolva_eval') runScript(payload);
      else deliver(name, payload);
    }

    // The event stream is read with fetch so that the key travels in a header, never in an address that
    // the page's resource timing would list. `opened` settles when the stream first answers, so a listener
    // whose promise has resolved hears every event emitted afterwards.
    // The stream is also the page's sign of life. When it ends it is opened again after a second; when
    // that fails, the program has stopped: the page says so and tries again later and later (up to every
    // 30 s). A refused key means the program was started again, with new keys: nothing is retried then.
    // The events are notices that something changed, which their listeners answer by reading it again;
    // one emitted while no stream was open reaches nobody. So once a stream is open again, every event the
    // page listens to is delivered once (payload null): what changed in the gap is read, and what changes
    // from then on comes through the new stream.
    var markOpen;
    var everOpen = false;
    var opened = new Promise(function (resolve) { markOpen = resolve; });
    var RETRY_FIRST_MS = 1000;
    var RETRY_MOST_MS = 30000;
    var retryMs = RETRY_FIRST_MS;
    var refused = false;
    function refuse() {
      refused = true;
      showNotice('Tolva was started again. Open the address it printed to continue.', 'refused');
    }
    function retry() {
      if (refused) return;
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, RETRY_MOST_MS);
    }
    function connect() {
      fetch('/events', { headers: { 'X-Tolva-Key': key }, cache: 'no-store' }).then(function (response) {
        if (response.status === 403) refuse();
        if (!response.ok || !response.body) throw new Error('events ' + response.status);
        markOpen();
        clearNotice();
        retryMs = RETRY_FIRST_MS;
        if (everOpen) Object.keys(listeners).forEach(function (name) { deliver(name, null); });
        everOpen = true;
        var reader = response.body.getReader();
        var decoder = new TextDecoder();
        var buffer = '';
        function pump() {
          return reader.read().then(function (step) {
            if (step.done) throw new Error('events ended');
            buffer += decoder.decode(step.value, { stream: true });
            var cut;
            while ((cut = buffer.indexOf('\n\n')) >= 0) {
              dispatchBlock(buffer.slice(0, cut));
              buffer = buffer.slice(cut + 2);
            }
            return pump();
          });
        }
        return pump().catch(function () {
          retryMs = RETRY_FIRST_MS;
          retry();
        });
      }).catch(function () {
        if (!refused) showNotice('Tolva has stopped. Start it again, then open the address it prints.');
        retry();
      });
    }
    connect();

    return { invoke: invoke, opened: opened };
  }

  var native = nativeTransport();
  var transport = native || bridgeTransport();

  // The new address pasted into this tab changes only its fragment, which loads nothing: the page starts
  // over, and the start takes the key from the address.
  if (!native) {
    window.addEventListener('hashchange', function () {
      if (/^#key=[0-9a-f]{64}(?:&|$)/.test(window.location.hash || '')) window.location.reload();
    });
  }

  function invoke(command, args) {
    if (!transport) return Promise.reject('Native bridge unavailable.');
    return transport.invoke(command, args);
  }

  function listen(name, handler) {
    if (typeof handler !== 'function') return Promise.reject('A handler function is required.');
    var key = String(name);
    (listeners[key] = listeners[key] || []).push(handler);
    var unlisten = function () {
      var list = listeners[key];
      if (!list) return;
      var at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
    return (transport && transport.opened ? transport.opened : Promise.resolve()).then(function () {
      return unlisten;
    });
  }

  Object.defineProperty(window, '__TOLVA__', {
    value: Object.freeze({
      available: !!transport,
      core: Object.freeze({ invoke: invoke }),
      event: Object.freeze({ listen: listen })
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
