// The opener plug-in's member, and links that ask for a new window opened
// in the default handler instead.
(() => {
  'use strict';
  const bridge = window.appBridge;
  if (!bridge) return;
  bridge.opener.openUrl = (url) => bridge.invoke('plugin:opener|open_url', { url: String(url) });
  Object.freeze(bridge.opener);
  Object.freeze(bridge);
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a || e.defaultPrevented || e.button !== 0) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey || e.metaKey)) return;
    let url;
    try {
      url = new URL(a.href, window.location.href);
    } catch (err) {
      return;
    }
    if (!schemes.includes(url.protocol)) return;
    e.preventDefault();
    bridge.opener.openUrl(url.href).catch(() => {});
  });
})();
