// Tamsorin window: the shell (state, redraw, navigation, notices, timers, events). Each page is
// a module under pages/ that draws markup from S and wires its own buttons; what pages share
// is in common.js. Markup never carries handlers (the window's policy forbids inline script):
// handlers are attached after every redraw.
import {
  $, esc, obj, num, icon, t, fmtBytes, statsRow, quickControls, previewBox, updateLiveBadge, loadCable, bindCommon,
  bindCards,
} from './common.js';
import * as home from './pages/home.js';
import * as screen from './pages/screen.js';
import * as camera from './pages/camera.js';
import * as audio from './pages/audio.js';
import * as setup from './pages/setup.js';
import * as guide from './pages/guide.js';
import * as settingsPage from './pages/settings.js';
import * as share from './pages/share.js';
import { renderOnboarding } from './pages/intro.js';

export const S = {
  page: 'home',
  state: null,
  stats: null,
  lastStats: null,
  fps: 0,
  kbps: 0,
  preview: null,
  // When the last picture came (performance.now()), for the LIVE badge.
  previewAt: 0,
  phone: null,
  onboardStep: 0,
  xfer: { connected: false, items: [], messages: [], receive_dir: '' },
  unread: 0,
  dragging: false,
  // Whether the session events so far leave a phone connected, taken in the order they arrive:
  // a state re-read that has not come back yet cannot tell.
  linked: false,
  // A camera registration is under way: every redraw keeps its button disabled.
  registering: false,
  // The audio cable this desktop makes itself: the last cable_state reply, the wish to keep
  // it for the next log-in before it is made, and whether a cable command is under way.
  cable: null,
  cableKeep: false,
  cableBusy: false,
};

// ---------------------------------------------------------------------------------------------
// The bridge, notices and the state's readers

export function invoke(cmd, args) {
  const b = window.appBridge;
  if (!b || typeof b.invoke !== 'function') return Promise.reject('bridge unavailable');
  return b.invoke(cmd, args || {});
}

function listen(event, handler) {
  const b = window.appBridge;
  if (!b || typeof b.listen !== 'function') return;
  Promise.resolve(b.listen(event, ev => {
    try {
      const r = handler(ev);
      if (r && typeof r.catch === 'function') r.catch(() => {});
    } catch (e) {
      console.warn('handler for ' + event + ' failed', e);
    }
  })).catch(() => {});
}

export function toast(text) {
  const box = $('#toasts');
  if (!box) return;
  const el = document.createElement('div');
  el.className = 'toast';
  el.textContent = String(text);
  box.appendChild(el);
  setTimeout(() => el.remove(), 3200);
}

// A link that cannot be opened says why, in the opener's own words.
export function openUrl(url) {
  const why = e => toast(String(e && e.message ? e.message : e));
  try {
    const b = window.appBridge;
    Promise.resolve(b.opener.openUrl(String(url))).catch(why);
  } catch (e) { why(e); }
}

export function copy(text) {
  const value = String(text);
  if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
    navigator.clipboard.writeText(value).then(() => toast(t('copied')), () => {});
    return;
  }
  // A page origin the web view does not count as secure has no async clipboard.
  try {
    const area = document.createElement('textarea');
    area.value = value;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (ok) toast(t('copied'));
  } catch (e) { /* no clipboard: nothing to show */ }
}

function setLang() {
  const lang = obj(obj(S.state).settings).language;
  LANG = typeof lang === 'string' && lang ? lang : 'en';
}

export function takeState(reply) {
  if (reply && typeof reply === 'object') {
    S.state = reply;
    setLang();
    settingsNotice(reply.settings_unreadable);
  }
}

// The core found its settings file unreadable at start and kept it aside: say so once, in a
// notice that stays until it is closed.
let settingsNoticeShown = false;
function settingsNotice(info) {
  if (settingsNoticeShown || !info || typeof info !== 'object') return;
  const box = $('#toasts');
  if (!box) return;
  settingsNoticeShown = true;
  const el = document.createElement('div');
  el.className = 'toast toast-lasting';
  el.setAttribute('role', 'alert');
  const msg = document.createElement('span');
  msg.textContent = typeof info.kept === 'string' && info.kept
    ? t('settings_unreadable') + ' ' + info.kept
    : t('settings_unreadable_lost');
  const close = document.createElement('button');
  close.className = 'toast-close';
  close.textContent = t('notice_close');
  close.addEventListener('click', () => el.remove());
  el.append(msg, close);
  box.appendChild(el);
}

export async function refresh() {
  takeState(await invoke('get_state'));
  render();
}

export async function saveSettings(patch, quiet) {
  takeState(await invoke('update_settings', { patch }));
  if (!quiet) toast(t('toast_saved'));
  render();
}

export function control(cmd, value) {
  return invoke('send_control', { cmd, value: value === undefined ? null : value }).catch(() => {});
}

export function settings() { return obj(obj(S.state).settings); }
export function session() { const s = obj(S.state).session; return s && typeof s === 'object' ? s : null; }
export function phone() { return obj(S.phone); }
export function stats() { return obj(S.stats); }

export function videoCfg() {
  const ses = session();
  return ses ? obj(obj(ses.config).video) : {};
}
export function videoOn() { return videoCfg().enabled === true; }
export function isScreen() {
  const v = videoCfg();
  return !!session() && v.enabled === true && v.facing === 'screen';
}

// ---------------------------------------------------------------------------------------------
// Redraw

const PAGES = {
  home,
  screen,
  camera,
  audio,
  setup,
  obs: guide,
  settings: settingsPage,
  share,
};

export function render() {
  if (!S.state) return;
  renderSidebar();
  if (!settings().onboarding_done) renderOnboarding();
  else $('#onboard').classList.add('hidden');

  const page = Object.prototype.hasOwnProperty.call(PAGES, S.page) ? PAGES[S.page] : PAGES.home;
  const main = $('#main');
  const oldBox = $('#shareText');
  const kept = oldBox ? oldBox.value : null;
  const hadFocus = oldBox && document.activeElement === oldBox;
  main.innerHTML = attackNotice() + page.draw();
  const newBox = $('#shareText');
  if (kept !== null && newBox) {
    newBox.value = kept;
    if (hadFocus) newBox.focus();
  }
  bindPage(page);
}

// One lasting notice, above every page, while strangers flood the PC; it goes when they stop.
function attackNotice() {
  const a = obj(S.state).attack;
  if (!a || typeof a !== 'object') return '';
  const what = [a.bounds === true ? t('attack_bounds') : '', a.pin_budget === true ? t('attack_pin') : '']
    .filter(Boolean).map(x => `<p>${x}</p>`).join('');
  return `<div class="card attack-notice" role="alert">${icon('alert')}<div><b>${t('attack_title')}</b>${what}` +
    `<p>${t('attack_addresses')} ${num(a.addresses)}. ${t('attack_trusted')}</p></div></div>`;
}

const NAV = [
  ['home', 'home', 'nav_home'],
  ['screen', 'monitor', 'nav_screen'],
  ['share', 'share', 'nav_share'],
  ['camera', 'camera', 'nav_camera'],
  ['audio', 'mic', 'nav_audio'],
  ['setup', 'wrench', 'nav_setup'],
  ['obs', 'layers', 'nav_obs'],
  ['settings', 'settings', 'nav_settings'],
];

function navBadge(id) {
  const st = obj(S.state);
  if (id === 'screen' && isScreen()) return '<i class="dot on"></i>';
  if (id === 'share' && S.unread) return `<b class="badge-count">${num(S.unread)}</b>`;
  if (id === 'setup' && (obj(st.vcam).ready !== true || obj(st.audio).mic_ready !== true)) return '<i class="dot wait"></i>';
  return '';
}

export function renderSidebar() {
  if (!S.state) return;
  const nav = $('#nav');
  nav.innerHTML = NAV.map(([id, ic, label]) =>
    `<button class="nav-btn${S.page === id ? ' active' : ''}" data-nav="${id}">${icon(ic)}<span>${t(label)}</span>${navBadge(id)}</button>`
  ).join('');
  nav.querySelectorAll('[data-nav]').forEach(btn => btn.addEventListener('click', () => {
    S.page = btn.dataset.nav;
    if (S.page === 'share') S.unread = 0;
    render();
  }));
  const ses = session();
  $('#conn').innerHTML = ses
    ? `<i class="dot on"></i><div><b>${esc(ses.device_name)}</b><span class="small muted">${t('status_connected')}</span></div>`
    : `<i class="dot wait"></i><div><b>${t('status_waiting')}</b><span class="small muted">${esc(obj(S.state).pc_name)}</span></div>`;
}

function bindPage(page) {
  const root = $('#main');
  bindCommon(root);
  if (page.bind) page.bind(root);
  bindCards(root);
}

// ---------------------------------------------------------------------------------------------
// Statistics and re-check

async function pollStats() {
  let reply;
  try { reply = await invoke('get_stats'); } catch (e) { return; }
  if (!reply || typeof reply !== 'object') return;
  if (S.lastStats) {
    // Taken over a fixed second: the poll interval is the only clock the page has.
    S.fps = Math.max(0, num(reply.frames) - num(S.lastStats.frames));
    S.kbps = Math.max(0, (num(reply.bytes) - num(S.lastStats.bytes)) * 8 / 1000);
  }
  S.lastStats = reply;
  S.stats = reply;
  if (session() && (S.page === 'home' || S.page === 'camera')) {
    const row = document.querySelector('.stats');
    if (row) row.outerHTML = statsRow();
  }
}

function recheck() {
  if (S.state && !session() && (S.page === 'home' || S.page === 'setup')) refresh().catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Start-up and events

function showStartFailure(err) {
  $('#main').innerHTML = `<div class="card"><h3>${icon('alert')}Tamsorin</h3><p class="muted">${esc(err)}</p></div>`;
}

async function main() {
  try { await share.loadXfer(); } catch (e) { /* the Share page starts empty */ }
  try {
    await refresh();
  } catch (e) {
    showStartFailure(e);
    return;
  }
  if (!S.state) return;
  S.linked = !!session();
  loadCable().then(() => { if (S.cable) render(); });

  listen('transfer', share.onTransfer);
  listen('drag-enter', () => {
    S.dragging = true;
    const dz = $('#dropzone');
    if (dz) dz.classList.add('over');
  });
  listen('drag-leave', () => {
    S.dragging = false;
    const dz = $('#dropzone');
    if (dz) dz.classList.remove('over');
  });
  listen('drag-drop', ev => {
    S.dragging = false;
    const dz = $('#dropzone');
    if (dz) dz.classList.remove('over');
    const paths = obj(obj(ev).payload).paths;
    if (!Array.isArray(paths) || !paths.length) return;
    if (S.page !== 'share') {
      S.page = 'share';
      S.unread = 0;
      render();
    }
    return share.sendPaths(paths);
  });
  listen('session', async ev => {
    const payload = obj(ev).payload;
    const record = !!payload && typeof payload === 'object';
    const known = S.linked;
    S.linked = record;
    if (record && !known) {
      toast(String(payload.device_name ?? '') + ' ' + t('toast_connected'));
    } else if (!record && known) {
      toast(t('toast_disconnected'));
      // Cleared now, not after the re-read: the next phone's status may arrive meanwhile.
      S.preview = null;
      S.phone = null;
      // The rates start afresh with the next session.
      S.lastStats = null;
      S.fps = 0;
      S.kbps = 0;
    }
    try { await refresh(); } catch (e) { render(); }
  });
  listen('settings_changed', () => refresh());
  listen('vcam_changed', () => refresh());
  // The core's one notice in the page's own words: pairing paused after repeated wrong PINs.
  listen('toast', ev => {
    const text = String(obj(ev).payload ?? '');
    toast(text === 'pairing_paused' ? t(text) : text);
  });
  listen('phone_status', ev => {
    const prev = S.phone;
    S.phone = obj(ev).payload;
    const a = obj(prev), b = phone();
    // Zoom, exposure and battery alone redraw nothing, so a dragged slider is not rebuilt.
    if (prev === null || prev === undefined || a.torch !== b.torch || a.zoom_max !== b.zoom_max || a.facing !== b.facing) render();
  });
  listen('preview', ev => {
    const pic = obj(ev).payload;
    if (typeof pic !== 'string') return;
    const first = S.preview === null;
    S.preview = pic;
    S.previewAt = performance.now();
    const pv = $('#pv');
    if (pv) {
      pv.src = pic;
      updateLiveBadge();
    } else if (first) render();
  });

  setInterval(() => {
    updateLiveBadge();
    pollStats();
  }, 1000);
  setInterval(recheck, 15000);
}

// The state and a few helpers stay reachable by name from the page's global scope, where a
// debugger and the page tests call them.
Object.assign(window, {
  S, toast, refresh, saveSettings, recheck, statsRow, quickControls, previewBox, fmtBytes,
  percent: share.percent, errText: share.errText, stateLabel: share.stateLabel,
});

main();
