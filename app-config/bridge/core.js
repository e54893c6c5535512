// The page bridge: window.appBridge with invoke, listen and (filled in by the
// opener's script) opener. Every call is one message to the program, whose
// reply is an envelope {ok, v} or {ok, e}, sent as its JSON text so that
// objects keep the order of their members.
(() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tamsorin;
  const text = (e) => (e && typeof e === 'object' && 'message' in e ? String(e.message) : String(e));

  const invoke = (cmd, args = {}) => {
    if (!channel) return Promise.reject('bridge unavailable');
    let sent;
    try {
      sent = channel.postMessage({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(text(e));
    }
    return Promise.resolve(sent).then(
      (raw) => {
        let env = raw;
        try {
          if (typeof raw === 'string') env = JSON.parse(raw);
        } catch (e) {
          throw 'invalid reply';
        }
        if (env && env.ok === true) return env.v;
        throw env && typeof env.e === 'string' ? env.e : 'invalid reply';
      },
      (e) => {
        throw text(e);
      },
    );
  };

  // Listener ids are ours; the program only learns which ids listen to which event.
  const handlers = new Map();
  let nextId = 1;
  const emit = (name, payload, ids) => {
    for (const id of ids) {
      const h = handlers.get(id);
      if (!h || h.event !== name) continue;
      try {
        h.fn({ event: name, id, payload });
      } catch (e) {
        console.error(e);
      }
    }
  };
  Object.defineProperty(window, '__tamsorin_emit', { value: emit, writable: false, configurable: false });

  const listen = (event, fn) => {
    if (typeof fn !== 'function') return Promise.reject('handler must be a function');
    const name = String(event);
    const id = nextId++;
    handlers.set(id, { event: name, fn });
    return invoke('plugin:event|listen', { event: name, handler: id }).then(
      () => () => {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: name, eventId: id }).catch(() => {});
      },
      (e) => {
        handlers.delete(id);
        throw e;
      },
    );
  };

  const bridge = { invoke, listen, opener: {} };
  Object.defineProperty(window, 'appBridge', { value: bridge, writable: false, configurable: false, enumerable: true });
})();
