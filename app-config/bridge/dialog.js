// The dialog plug-in's member: a message box over the window.
(() => {
  'use strict';
  const bridge = window.appBridge;
  if (!bridge) return;
  Object.defineProperty(bridge, 'dialog', {
    value: Object.freeze({
      message: (message, title) =>
        bridge.invoke('plugin:dialog|message', title === undefined ? { message: String(message) } : { message: String(message), title: String(title) }),
    }),
    enumerable: false,
  });
})();
