// Tamsorin window: the shell (state, redraw, navigation, notices, timers, events) and every page.
// Pages are functions of S that return markup. Markup never carries handlers (the window's
// policy forbids inline script); bindPage attaches them after every redraw.
'use strict';

const PLAY_URL = 'https://play.google.com/store/apps/details?id=app.tamsorin.phone';
const VBCABLE_URL = 'https://vb-audio.com/Cable/';

const S = {
  page: 'home',
  state: null,
  stats: null,
  lastStats: null,
  fps: 0,
  kbps: 0,
  preview: null,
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
// Small helpers

const $ = sel => document.querySelector(sel);

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, c => ESC_MAP[c]);
}

// Anything that is not a plain object reads as an object without keys, so a hostile or
// malformed payload (a string, a number, null) only ever looks like missing data.
function obj(v) {
  return v !== null && typeof v === 'object' ? v : {};
}

// Phone numbers reach the markup only as finite numbers.
function num(v, fallback = 0) {
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

function hasText(key) {
  return Object.prototype.hasOwnProperty.call(STRINGS.en, key);
}

function invoke(cmd, args) {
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

function toast(text) {
  const box = $('#toasts');
  if (!box) return;
  const el = document.createElement('div');
  el.className = 'toast';
  el.textContent = String(text);
  box.appendChild(el);
  setTimeout(() => el.remove(), 3200);
}

function openUrl(url) {
  try {
    const b = window.appBridge;
    Promise.resolve(b.opener.openUrl(String(url))).catch(() => {});
  } catch (e) { /* an address the opener refuses is simply not opened */ }
}

function copy(text) {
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

function takeState(reply) {
  if (reply && typeof reply === 'object') {
    S.state = reply;
    setLang();
  }
}

async function refresh() {
  takeState(await invoke('get_state'));
  render();
}

async function saveSettings(patch, quiet) {
  takeState(await invoke('update_settings', { patch }));
  if (!quiet) toast(t('toast_saved'));
  render();
}

function control(cmd, value) {
  return invoke('send_control', { cmd, value: value === undefined ? null : value }).catch(() => {});
}

function settings() { return obj(obj(S.state).settings); }
function session() { const s = obj(S.state).session; return s && typeof s === 'object' ? s : null; }
function phone() { return obj(S.phone); }
function stats() { return obj(S.stats); }

function videoCfg() {
  const ses = session();
  return ses ? obj(obj(ses.config).video) : {};
}
function videoOn() { return videoCfg().enabled === true; }
function isScreen() {
  const v = videoCfg();
  return !!session() && v.enabled === true && v.facing === 'screen';
}

function chip(ready) {
  return ready
    ? `<span class="chip ok">${icon('check', 14)}${t('ready')}</span>`
    : `<span class="chip warn">${icon('alert', 14)}${t('needs_setup')}</span>`;
}

function toggleRow(key, ic, title, line, checked) {
  const tile = ic ? `<span class="tile-ic">${icon(ic)}</span>` : '';
  const sub = line === null ? '' : `<span class="sub${line.warn ? ' warn-text' : ''}">${line.html}</span>`;
  return `<div class="toggle-row">${tile}<div class="grow"><b>${title}</b>${sub}</div>` +
    `<label class="switch"><input type="checkbox" data-setting="${key}"${checked ? ' checked' : ''}><span></span></label></div>`;
}

function emptyBox(ic, text) {
  return `<div class="empty">${icon(ic, 36)}<div>${text}</div></div>`;
}

// ---------------------------------------------------------------------------------------------
// Redraw

const PAGES = {
  home: () => pageHome(),
  screen: () => pageScreen(),
  camera: () => pageCamera(),
  audio: () => pageAudio(),
  setup: () => pageSetup(),
  obs: () => pageObs(),
  settings: () => pageSettings(),
  share: () => pageShare(),
};

function render() {
  if (!S.state) return;
  renderSidebar();
  if (!settings().onboarding_done) renderOnboarding();
  else $('#onboard').classList.add('hidden');

  const draw = Object.prototype.hasOwnProperty.call(PAGES, S.page) ? PAGES[S.page] : PAGES.home;
  const main = $('#main');
  const oldBox = $('#shareText');
  const kept = oldBox ? oldBox.value : null;
  const hadFocus = oldBox && document.activeElement === oldBox;
  main.innerHTML = attackNotice() + draw();
  const newBox = $('#shareText');
  if (kept !== null && newBox) {
    newBox.value = kept;
    if (hadFocus) newBox.focus();
  }
  bindPage();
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

function renderSidebar() {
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

function onClick(root, sel, fn) {
  root.querySelectorAll(sel).forEach(el => el.addEventListener('click', ev => fn(el, ev)));
}

function bindCommon(root) {
  if (!root) return;
  onClick(root, '[data-url]', el => openUrl(el.dataset.url));
  onClick(root, '[data-copy]', el => copy(el.dataset.copy));
  onClick(root, '#newPin', async () => {
    try { takeState(await invoke('regenerate_pin')); render(); } catch (e) { /* state unchanged */ }
  });
  onClick(root, '#setupVcam', async el => {
    if (S.registering) return;
    S.registering = true;
    el.disabled = true;
    try { toast(String(await invoke('setup_vcam'))); } catch (e) { toast(String(e)); }
    S.registering = false;
    try { await refresh(); } catch (e) { render(); }
  });
  onClick(root, '#recheck', () => { loadCable(); refresh().catch(() => {}); });
  bindCable(root);
}

function bindPage() {
  const root = $('#main');
  bindCommon(root);
  if (S.page === 'share') bindShare(root);
  const quiet = patch => saveSettings(patch, true).catch(() => {});

  root.querySelectorAll('input[data-setting]').forEach(box => box.addEventListener('change', () => {
    quiet({ [box.dataset.setting]: box.checked });
  }));
  onClick(root, '[data-ctl]', el => {
    const v = el.dataset.val;
    control(el.dataset.ctl, v === undefined ? null : v === 'true');
  });
  onClick(root, '[data-toggle]', el => {
    const key = el.dataset.toggle;
    quiet({ [key]: !settings()[key] });
  });
  onClick(root, '[data-rot]', el => quiet({ rotation: Number(el.dataset.rot) }));
  onClick(root, '[data-rotate]', () => quiet({ rotation: (num(settings().rotation) + 90) % 360 }));
  onClick(root, '[data-nav-go]', el => { S.page = el.dataset.navGo; render(); });
  onClick(root, '[data-fullscreen]', () => goFullscreen());
  onClick(root, '[data-forget]', async el => {
    try { takeState(await invoke('forget_device', { id: el.dataset.forget })); render(); } catch (e) { /* unchanged */ }
  });
  onClick(root, '[data-onboard-again]', () => quiet({ onboarding_done: false }));
  onClick(root, '#disconnect', () => invoke('disconnect').catch(() => {}));

  const zoom = root.querySelector('#zoom');
  if (zoom) zoom.addEventListener('input', () => {
    const v = Number(zoom.value);
    const out = root.querySelector('#zoomv');
    if (out) out.textContent = v.toFixed(1) + '×';
    control('zoom', v);
  });
  const exposure = root.querySelector('#exposure');
  if (exposure) exposure.addEventListener('input', () => {
    const v = Number(exposure.value);
    const out = root.querySelector('#expv');
    if (out) out.textContent = String(v);
    control('exposure', v);
  });
  const lang = root.querySelector('#lang');
  if (lang) lang.addEventListener('change', () => quiet({ language: lang.value }));
  onClick(root, '#saveName', () => {
    const typed = (root.querySelector('#pcName') || { value: '' }).value.trim();
    saveSettings({ pc_name: typed || settings().pc_name }, false).catch(() => {});
  });
  onClick(root, '#pv', (el, ev) => {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) return;
    control('focus_at', { x: (ev.clientX - r.left) / r.width, y: (ev.clientY - r.top) / r.height });
  });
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
  try { await loadXfer(); } catch (e) { /* the Share page starts empty */ }
  try {
    await refresh();
  } catch (e) {
    showStartFailure(e);
    return;
  }
  if (!S.state) return;
  S.linked = !!session();
  loadCable().then(() => { if (S.cable) render(); });

  listen('transfer', onTransfer);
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
    return sendPaths(paths);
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
    const pv = $('#pv');
    if (pv) pv.src = pic;
    else if (first) render();
  });

  setInterval(pollStats, 1000);
  setInterval(recheck, 15000);
}

// ---------------------------------------------------------------------------------------------
// Connect, screen, camera and audio pages

function connectCard(compact) {
  const st = obj(S.state);
  const ips = Array.isArray(st.ips) ? st.ips : [];
  const steps = ['step1', 'step2', 'step3'].map((k, i) =>
    `<li><span class="num">${i + 1}</span><span>${t(k)}</span></li>`).join('');
  let list = '';
  if (!compact) {
    const chips = ips.length
      ? ips.map(ip => `<span class="chip mono">${icon('wifi', 14)}${esc(ip)}:${esc(st.port)}</span>`).join('')
      : `<span class="chip warn">${icon('alert', 14)}No network</span>`;
    list = `<p class="small muted mt">${t('manual_ip')}</p><div class="ip-list">${chips}</div>`;
  }
  const qr = typeof st.qr_svg === 'string' ? st.qr_svg : '';
  return `<div class="card"><div class="connect">` +
    `<div class="qr-box">${qr}</div>` +
    // The introduction's step heading already says what the compact card's heading would.
    `<div>${compact ? '' : `<h3>${icon('qr')}${t('connect_title')}</h3>`}<p class="muted">${t('connect_sub')}</p>` +
    `<ol class="steps mt">${steps}</ol>` +
    `<p class="small muted">${t('or_pick')}</p>` +
    `<div class="pin-row"><span class="pin">${esc(st.pin)}</span><span class="grow"></span>` +
    `<button class="btn sm" id="newPin">${icon('refresh', 14)}${t('new_pin')}</button></div>` +
    list + `</div></div></div>`;
}

function statsRow() {
  const s = stats();
  const w = num(s.width), h = num(s.height);
  const res = w > 0 ? `${w}×${h}` : '—';
  const fps = Math.round(num(S.fps));
  const kbps = num(S.kbps);
  const rate = kbps === 0 ? '—' : kbps > 1000 ? (kbps / 1000).toFixed(1) + ' Mbps' : Math.round(kbps) + ' kbps';
  const lat = num(s.latency_us);
  const latency = lat > 0 ? Math.round(lat / 2000) + ' ms' : '—';
  const ph = phone();
  const bat = Number(ph.battery);
  const battery = ph.battery === undefined || ph.battery === null || !Number.isFinite(bat)
    ? '—' : bat + '%' + (ph.charging === true ? ' ⚡' : '');
  const cell = (v, k) => `<div class="stat"><b>${v}</b><span>${t(k)}</span></div>`;
  return `<div class="stats">${cell(res, 'stats_res')}${cell(fps ? String(fps) : '—', 'stats_fps')}` +
    `${cell(rate, 'stats_bitrate')}${cell(latency, 'stats_latency')}${cell(battery, 'stats_battery')}</div>`;
}

function goFullscreen() {
  const el = document.querySelector('.preview');
  if (!el || !el.requestFullscreen) return;
  try { Promise.resolve(el.requestFullscreen()).catch(() => {}); } catch (e) { /* refused */ }
}

function previewBox() {
  const on = videoOn();
  let inner;
  if (!settings().preview_enabled) inner = emptyBox('video', t('preview_off'));
  else if (on && S.preview) inner = `<img id="pv" src="${esc(S.preview)}" alt="">`;
  else if (session() && !on) inner = emptyBox('camera', t('no_video'));
  else inner = emptyBox('phone', t('status_waiting') + '…');
  let overlay = '';
  if (on) {
    const cam = stats().vcam_device;
    overlay = `<div class="overlay"><span class="live">LIVE</span>` +
      (cam ? `<span class="badge-dark">${icon('video', 12)}${esc(cam)}</span>` : '') + `</div>`;
  }
  return `<div class="preview">${inner}${overlay}</div>`;
}

function outputsCard() {
  const st = obj(S.state), set = settings(), vcam = obj(st.vcam), audio = obj(st.audio);
  const ses = session() || {};
  const need = { html: t('needs_setup'), warn: true };
  const camDev = stats().vcam_device;
  const camLine = camDev ? { html: esc(camDev) } : vcam.ready ? { html: esc(vcam.detail) } : need;
  const micLine = ses.mic_device ? { html: esc(ses.mic_device) } : audio.mic_ready ? { html: 'CABLE Output' } : need;
  const spkLine = ses.speaker_device ? { html: esc(ses.speaker_device) } : { html: esc(audio.speaker_detail) };
  return `<div class="card"><h3>${icon('sparkles')}${t('outputs')}</h3>` +
    toggleRow('vcam_enabled', 'video', t('out_vcam'), camLine, set.vcam_enabled === true) +
    toggleRow('mic_enabled', 'mic', t('out_mic'), micLine, set.mic_enabled === true) +
    toggleRow('speaker_enabled', 'speaker', t('out_spk'), spkLine, set.speaker_enabled === true) +
    `</div>`;
}

function setupSummary() {
  const st = obj(S.state), vcam = obj(st.vcam), audio = obj(st.audio);
  const line = (ready, key) => `<div class="row" style="padding:6px 0">${chip(ready === true)}<span>${t(key)}</span></div>`;
  const go = vcam.ready !== true || audio.mic_ready !== true
    ? `<button class="btn primary block" data-nav-go="setup">${icon('wrench', 16)}${t('nav_setup')}</button>` : '';
  return `<div class="card"><h3>${icon('shield')}${t('setup_title')}</h3>` +
    line(vcam.ready, 'vcam') + line(audio.mic_ready, 'vmic') + line(audio.speaker_ready, 'vspk') + go + `</div>`;
}

function quickControls() {
  const set = settings(), ph = phone();
  const torchOn = ph.torch === true;
  let sliders = '';
  const zmax = Number(ph.zoom_max);
  if (zmax > 1) {
    const top = Math.min(zmax, 10);
    let z = num(ph.zoom, 1);
    if (z === 0) z = 1;
    sliders += `<div class="slider-row"><label for="zoom">${icon('zoom', 16)}${t('zoom')}</label>` +
      `<input type="range" id="zoom" min="1" max="${top}" step="0.1" value="${z}">` +
      `<output id="zoomv">${z.toFixed(1)}×</output></div>`;
  }
  const emin = Number(ph.exposure_min), emax = Number(ph.exposure_max);
  if (emax > emin) {
    const e = num(ph.exposure, 0);
    sliders += `<div class="slider-row"><label for="exposure">${icon('sun', 16)}${t('exposure')}</label>` +
      `<input type="range" id="exposure" min="${emin}" max="${emax}" step="1" value="${e}">` +
      `<output id="expv">${e}</output></div>`;
  }
  return `<div class="card"><h3>${icon('camera')}${t('cam_controls')}</h3><div class="ctrl-grid">` +
    `<button class="ctrl" data-ctl="switch_camera">${icon('refresh')}${t('switch_cam')}</button>` +
    `<button class="ctrl${torchOn ? ' on' : ''}" data-ctl="torch" data-val="${torchOn ? 'false' : 'true'}">${icon('flashlight')}${t('torch')}</button>` +
    `<button class="ctrl${set.mirror === true ? ' on' : ''}" data-toggle="mirror">${icon('flipH')}${t('mirror')}</button>` +
    `<button class="ctrl" data-rotate>${icon('rotate')}${t('rotate')} ${num(set.rotation)}°</button>` +
    `</div>${sliders}</div>`;
}

function screenCard() {
  return `<div class="card screen-card"><div class="row between"><h3 style="margin:0">${icon('monitor')}${t('screen_live')}</h3>` +
    `<div class="row"><button class="btn sm" data-fullscreen>${icon('external', 14)}${t('fullscreen')}</button>` +
    `<button class="btn sm primary" data-nav-go="screen">${t('open_screen')}</button></div></div>` +
    `<p class="small muted mt">${t('screen_obs_tip')}</p></div>`;
}

function pageHome() {
  const st = obj(S.state);
  const ses = session();
  if (!ses) {
    const cmd = `adb reverse tcp:${st.port} tcp:${st.port}`;
    return `<h1 class="page-title">${t('nav_home')}</h1><p class="page-sub">${t('ob_welcome_sub')}</p>` +
      `<div class="grid">${connectCard(false)}<div class="grid auto">${outputsCard()}${setupSummary()}` +
      `<div class="card"><h3>${icon('usb')}${t('usb_title')}</h3><p class="muted">${t('usb_text')}</p>` +
      `<div class="code"><span>${esc(cmd)}</span><button class="btn sm" data-copy="${esc(cmd)}">${icon('copy', 14)}</button></div>` +
      `</div></div></div>`;
  }
  return `<div class="row between" style="margin-bottom:22px;align-items:flex-start"><div class="grow">` +
    `<h1 class="page-title ellipsis" title="${esc(ses.device_name)}">${esc(ses.device_name)}</h1>` +
    `<p class="page-sub ellipsis" style="margin:0">${esc(ses.model)} · ${esc(ses.address)}</p></div>` +
    `<button class="btn danger" id="disconnect">${icon('power', 16)}${t('disconnect')}</button></div>` +
    (isScreen() ? screenCard() : '') +
    `<div class="grid two"><div class="card">${previewBox()}${statsRow()}</div>` +
    `<div class="col">${outputsCard()}${isScreen() ? '' : quickControls()}</div></div>`;
}

function pageScreen() {
  const on = isScreen();
  const steps = ['screen_step1', 'screen_step2', 'screen_step3'].map((k, i) =>
    `<li><span class="num">${i + 1}</span><span>${t(k)}</span></li>`).join('');
  return `<h1 class="page-title">${t('screen_title')}</h1><p class="page-sub">${t('screen_sub')}</p>` +
    `<div class="grid two"><div class="card">${previewBox()}${statsRow()}` +
    `<div class="row end mt"><button class="btn" data-fullscreen${on ? '' : ' disabled'}>${icon('external', 16)}${t('fullscreen')}</button></div></div>` +
    `<div class="col">` +
    (on ? '' : `<div class="tip" style="margin-top:0">${icon('phone')}<span>${t('screen_off_hint')}</span></div>`) +
    `<div class="card"><h3>${icon('layers')}${t('screen_how')}</h3><ol class="steps">${steps}</ol>` +
    `<p class="small muted">${t('screen_audio_tip')}</p></div>` +
    outputsCard() + `</div></div>`;
}

function pageCamera() {
  const set = settings();
  const rot = num(set.rotation);
  const rots = [0, 90, 180, 270].map(d =>
    `<button class="ctrl${rot === d ? ' on' : ''}" data-rot="${d}">${icon('rotate')}${d}°</button>`).join('');
  return `<h1 class="page-title">${t('nav_camera')}</h1><p class="page-sub">${t('obs_tip')}</p>` +
    `<div class="grid two"><div class="card">${previewBox()}${statsRow()}</div>` +
    `<div class="col">${quickControls()}` +
    `<div class="card"><h3>${icon('rotate')}${t('rotate')} / ${t('mirror')}</h3>` +
    `<div class="ctrl-grid">${rots}</div>` +
    `<div class="ctrl-grid two">` +
    `<button class="ctrl${set.mirror === true ? ' on' : ''}" data-toggle="mirror">${icon('flipH')}${t('mirror')}</button>` +
    `<button class="ctrl${set.flip === true ? ' on' : ''}" data-toggle="flip">${icon('flipV')}${t('flip')}</button></div>` +
    `<div class="ctrl-grid one"><button class="ctrl" data-ctl="focus_auto">${icon('focus')}${t('autofocus')}</button></div>` +
    toggleRow('auto_rotate', null, t('auto_rotate'), { html: t('auto_rotate_sub') }, set.auto_rotate === true) +
    `</div></div></div>`;
}

function pageAudio() {
  const st = obj(S.state), set = settings(), audio = obj(st.audio);
  const cable = makesCable() ? `<div class="mt">${cableActions('')}</div>`
    : audio.mic_ready === true ? ''
    : `<div class="mt"><button class="btn primary" data-url="${esc(VBCABLE_URL)}">${icon('download', 16)}${t('btn_vbcable')}</button></div>`;
  return `<h1 class="page-title">${t('audio_title')}</h1><p class="page-sub">${t('ob_feat_mic_sub')}</p>` +
    `<div class="grid halves">` +
    `<div class="card"><h3>${icon('mic')}${t('mic_section')}</h3>` +
    toggleRow('mic_enabled', null, t('out_mic'), { html: esc(audio.mic_detail) }, set.mic_enabled === true) +
    `<div class="tip">${icon('help')}<span>${t('mic_help_win')}</span></div>${cable}</div>` +
    `<div class="card"><h3>${icon('speaker')}${t('spk_section')}</h3>` +
    toggleRow('speaker_enabled', null, t('out_spk'), { html: esc(audio.speaker_detail) }, set.speaker_enabled === true) +
    `<div class="tip">${icon('help')}<span>${t('spk_help_win')}</span></div></div>` +
    `</div>`;
}

// ---------------------------------------------------------------------------------------------
// Setup, guide, settings and the first-run introduction

// The audio cable on Linux: the program makes it in the running sound server itself, where
// other systems send the user to a driver's download page.
function makesCable() {
  return obj(S.state).os === 'linux';
}

function cableActions(extra) {
  const audio = obj(obj(S.state).audio), cable = obj(S.cable);
  const busy = S.cableBusy ? ' disabled' : '';
  const kept = cable.made === true ? cable.kept === true : S.cableKeep;
  const keep = `<label class="check small"><input type="checkbox" id="keepCable"${kept ? ' checked' : ''}${busy}>` +
    `<span>${t('cable_keep')}</span></label>`;
  if (audio.mic_ready !== true) {
    return `<p class="small muted">${t('cable_help')}</p>` +
      `<div class="row"><button class="btn primary" id="makeCable"${busy}>${icon('mic', 16)}${t('btn_make_cable')}</button>` +
      `${extra}</div>${keep}`;
  }
  if (cable.made !== true) return '';
  return `<div class="row between">${keep}` +
    `<button class="btn sm" id="removeCable"${busy}>${icon('trash', 14)}${t('btn_remove_cable')}</button></div>`;
}

async function loadCable() {
  if (!makesCable()) return;
  try {
    const r = await invoke('cable_state');
    if (r && typeof r === 'object') S.cable = r;
  } catch (e) { /* no sound server: the status says so */ }
}

async function cableCommand(cmd, args, done) {
  if (S.cableBusy) return;
  S.cableBusy = true;
  render();
  try {
    const r = await invoke(cmd, args);
    if (r && typeof r === 'object') S.cable = r;
    if (done) toast(t(done));
  } catch (e) {
    toast(String(e));
  }
  S.cableBusy = false;
  try { await refresh(); } catch (e) { render(); }
}

function bindCable(root) {
  onClick(root, '#makeCable', () => cableCommand('make_cable', { keep: S.cableKeep }, 'cable_made'));
  onClick(root, '#removeCable', () => cableCommand('remove_cable', {}, 'cable_removed'));
  const keep = root.querySelector('#keepCable');
  if (keep) keep.addEventListener('change', () => {
    S.cableKeep = keep.checked;
    // A cable that exists is kept or let go at once; before that the box is only a wish.
    if (obj(S.cable).made === true && obj(obj(S.state).audio).mic_ready === true) cableCommand('make_cable', { keep: keep.checked }, null);
  });
}

function setupCard() {
  const st = obj(S.state), vcam = obj(st.vcam), audio = obj(st.audio);
  const item = (ic, label, ready, para, action) =>
    `<div class="status-item"><span class="tile-ic">${icon(ic)}</span><div class="grow">` +
    `<div class="row between"><b>${t(label)}</b>${chip(ready === true)}</div>` +
    `<p>${para}</p>${action}</div></div>`;
  let camPara = esc(vcam.detail);
  if (st.vcam_error && vcam.ready === true) camPara += `<br><span class="danger-text">${esc(st.vcam_error)}</span>`;
  // Without the loopback module the package comes first, then the same button.
  const camCmd = 'sudo apt install v4l2loopback-dkms';
  const camInstall = vcam.fix === 'linux_module'
    ? `<p>${t('linux_install_help')}</p><div class="code"><span>${esc(camCmd)}</span>` +
      `<button class="btn sm" data-copy="${esc(camCmd)}">${icon('copy', 14)}</button></div>` : '';
  const camAction = camInstall + (vcam.fix === 'win_register' || vcam.fix === 'linux_module'
    ? `<button class="btn primary" id="setupVcam"${S.registering ? ' disabled' : ''}>${icon('shield', 16)}${t('btn_register')}</button>` : '');
  const recheck = `<button class="btn" id="recheck">${icon('refresh', 16)}</button>`;
  let micAction = '';
  if (makesCable()) micAction = cableActions(recheck);
  else if (audio.mic_fix === 'win_vbcable') {
    micAction = `<div class="row"><button class="btn primary" data-url="${esc(VBCABLE_URL)}">${icon('download', 16)}${t('btn_vbcable')}</button> ` +
      `${recheck}</div>`;
  }
  return `<div class="card">` +
    item('video', 'vcam', vcam.ready, camPara, camAction) +
    item('mic', 'vmic', audio.mic_ready, esc(audio.mic_detail), micAction) +
    item('speaker', 'vspk', audio.speaker_ready, esc(audio.speaker_detail), '') +
    `</div>`;
}

function pageSetup() {
  return `<h1 class="page-title">${t('setup_title')}</h1><p class="page-sub">${t('setup_sub')}</p>` + setupCard();
}

function pageObs() {
  const list = keys => `<ol>${keys.map(k => `<li>${t(k)}</li>`).join('')}</ol>`;
  return `<h1 class="page-title">${t('obs_title')}</h1>` +
    `<p class="page-sub">OBS Studio · Zoom · Google Meet · Microsoft Teams · Discord</p>` +
    `<div class="grid halves guide">` +
    `<div class="card"><h3>${icon('video')}${t('obs_cam')}</h3>${list(['obs_cam_1', 'obs_cam_2', 'obs_cam_3'])}</div>` +
    `<div class="card"><h3>${icon('mic')}${t('obs_mic')}</h3>${list(['obs_mic_1', 'mic_help_win'])}</div>` +
    `<div class="card"><h3>${icon('monitor')}${t('obs_other')}</h3>${list(['obs_other_1'])}</div>` +
    `<div class="card"><h3>${icon('activity')}FPS</h3><div class="tip" style="margin-top:0">${icon('sparkles')}<span>${t('obs_tip')}</span></div></div>` +
    `</div>`;
}

function langOptions(current) {
  return [['en', 'English'], ['bn', 'বাংলা']].map(([v, label]) =>
    `<option value="${v}"${current === v ? ' selected' : ''}>${label}</option>`).join('');
}

function pageSettings() {
  const st = obj(S.state), set = settings();
  const trusted = Array.isArray(set.trusted) ? set.trusted : [];
  const rows = trusted.length
    ? trusted.map(d => {
      const dev = obj(d);
      return `<div class="toggle-row"><span class="tile-ic">${icon('phone')}</span><div class="grow"><b>${esc(dev.name)}</b></div>` +
        `<button class="btn sm danger" data-forget="${esc(dev.id)}">${t('forget')}</button></div>`;
    }).join('')
    : `<p class="muted">${t('none')}</p>`;
  return `<h1 class="page-title">${t('settings_title')}</h1><p class="page-sub">Tamsorin ${esc(st.version)}</p>` +
    `<div class="grid halves"><div class="card">` +
    `<label class="field">${t('pc_name')}<input type="text" id="pcName" maxlength="40" value="${esc(set.pc_name)}"></label>` +
    `<label class="field">${t('language')}<select id="lang">${langOptions(set.language)}</select></label>` +
    toggleRow('preview_enabled', null, t('show_preview'), null, set.preview_enabled === true) +
    toggleRow('remember_devices', null, t('remember'), null, set.remember_devices === true) +
    `<button class="btn primary mt" id="saveName">${t('save')}</button></div>` +
    `<div class="card"><h3>${icon('phone')}${t('trusted')}</h3>${rows}` +
    `<h3 style="margin-top:22px">${icon('help')}${t('about')}</h3>` +
    `<p class="muted">${t('version')} ${esc(st.version)} · ${t('port')} ${esc(st.port)}</p>` +
    `<div class="row mt"><button class="btn sm" data-url="${esc(st.site_url)}">${icon('globe', 14)}${t('download_page')}</button>` +
    `<button class="btn sm" data-onboard-again>${icon('play', 14)}${t('get_started')}</button></div>` +
    `</div></div>`;
}

function finishOnboarding() {
  S.onboardStep = 0;
  return saveSettings({ onboarding_done: true }, true).catch(() => {});
}

function renderOnboarding() {
  const i = S.onboardStep;
  const st = obj(S.state);
  if (i === 3 && session()) {
    finishOnboarding();
    return;
  }
  const bars = [0, 1, 2, 3].map(n => `<i${n <= i ? ' class="done"' : ''}></i>`).join('');
  let body;
  if (i === 0) {
    const feat = (ic, a, b) => `<div class="feature"><span class="tile-ic">${icon(ic)}</span><b>${t(a)}</b><span class="desc">${t(b)}</span></div>`;
    body = `<img class="hero-logo" src="logo.png" alt=""><h2>${t('ob_welcome')}</h2><p class="lead">${t('ob_welcome_sub')}</p>` +
      `<div class="features">${feat('video', 'ob_feat_cam', 'ob_feat_cam_sub')}${feat('mic', 'ob_feat_mic', 'ob_feat_mic_sub')}` +
      `${feat('speaker', 'ob_feat_spk', 'ob_feat_spk_sub')}</div>` +
      `<div class="row ob-lang">${icon('globe', 16)}<select id="obLang">${langOptions(LANG)}</select></div>`;
  } else if (i === 1) {
    body = `<div class="ob-step-label">Step 1 / 3</div><h2>${t('ob_app')}</h2><p class="lead">${t('ob_app_sub')}</p>` +
      `<div class="row"><button class="btn primary" data-url="${esc(PLAY_URL)}">${icon('play', 16)}${t('play_store')}</button>` +
      `<button class="btn" data-url="${esc(st.site_url)}">${icon('download', 16)}${t('download_page')}</button></div>`;
  } else if (i === 2) {
    body = `<div class="ob-step-label">Step 2 / 3</div><h2>${t('ob_drivers')}</h2><p class="lead">${t('ob_drivers_sub')}</p>` +
      setupCard() + `<p class="small muted mt">${t('later')}</p>`;
  } else {
    body = `<div class="ob-step-label">Step 3 / 3</div><h2>${t('ob_connect')}</h2><p class="lead">${t('ob_connect_sub')}</p>` +
      connectCard(true);
  }
  const nextLabel = i === 0 ? t('get_started') : i === 3 ? t('finish') : t('next');
  const box = $('#onboard');
  box.classList.remove('hidden');
  box.innerHTML = `<div class="ob-card"><div class="ob-progress">${bars}</div>${body}` +
    `<div class="ob-actions"><button class="btn${i === 0 ? ' invisible' : ''}" id="obBack">${icon('chevronLeft', 16)}${t('back')}</button>` +
    `<div class="row"><button class="btn" id="obSkip">${t('skip')}</button>` +
    `<button class="btn primary" id="obNext">${nextLabel}${icon('chevronRight', 16)}</button></div></div></div>`;

  onClick(box, '#obBack', () => { S.onboardStep = Math.max(0, i - 1); render(); });
  onClick(box, '#obSkip', () => finishOnboarding());
  onClick(box, '#obNext', () => {
    if (i === 3) finishOnboarding();
    else { S.onboardStep = i + 1; render(); }
  });
  const sel = box.querySelector('#obLang');
  if (sel) sel.addEventListener('change', () => saveSettings({ language: sel.value }, true).catch(() => {}));
  bindCommon(box);
}

// ---------------------------------------------------------------------------------------------
// Share page

// A link runs until whitespace, an angle bracket, a double quote or an apostrophe.
const URL_RE = /\bhttps?:\/\/[^\s<>"']+/gi;
let xferPaint = 0;

function firstLink(text) {
  const m = String(text ?? '').match(new RegExp(URL_RE.source, 'i'));
  return m ? m[0] : null;
}

function fmtBytes(n) {
  const v = Number(n);
  if (!v || !Number.isFinite(v) || v < 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = Math.max(0, Math.min(4, Math.floor(Math.log(v) / Math.log(1024))));
  // The logarithm can land just below a whole power of 1024.
  if (i < 4 && v >= Math.pow(1024, i + 1)) i += 1;
  const x = v / Math.pow(1024, i);
  return (i === 0 ? x.toFixed(0) : x.toFixed(1)) + ' ' + units[i];
}

function linkify(text) {
  const s = String(text ?? '');
  let out = '';
  let last = 0;
  for (const m of s.matchAll(URL_RE)) {
    const u = esc(m[0]);
    out += esc(s.slice(last, m.index)) + `<a href="#" data-link="${u}">${u}</a>`;
    last = m.index + m[0].length;
  }
  return out + esc(s.slice(last));
}

function fmtTime(ms) {
  try {
    return new Date(num(ms)).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
  } catch (e) {
    return '';
  }
}

function messagesHtml() {
  const list = S.xfer.messages;
  if (!list.length) return `<p class="muted">${t('no_messages')}</p>`;
  return list.map((raw, idx) => {
    const m = obj(raw);
    const inbound = m.dir === 'in';
    const link = firstLink(m.text);
    return `<div class="msg ${inbound ? 'in' : 'out'}">` +
      `<div class="msg-head">${icon(inbound ? 'arrowDown' : 'arrowUp', 14)}${t(inbound ? 'from_phone' : 'to_phone')}` +
      `<span class="small muted">${esc(fmtTime(m.at_ms))}</span></div>` +
      `<div class="msg-text">${linkify(m.text)}</div>` +
      `<div class="row msg-actions"><button class="btn sm" data-copy-msg="${idx}">${icon('copy', 14)}${t('copy')}</button>` +
      (link ? `<button class="btn sm" data-open-link="${esc(link)}">${icon('external', 14)}${t('open')}</button>` : '') +
      `</div></div>`;
  }).join('');
}

const XFER_STATES = ['queued', 'active', 'done', 'failed', 'cancelled'];

function percent(it) {
  const bytes = num(it.bytes), done = num(it.bytes_done);
  if (bytes !== 0) return Math.max(0, Math.min(100, Math.floor(done / bytes * 100)));
  return it.state === 'done' ? 100 : 0;
}

function stateLabel(it) {
  const key = it.state === 'active' && it.dir === 'in' ? 'st_active_in' : 'st_' + String(it.state);
  // A state the table does not know is the core's own word: shown as text, never as markup.
  return hasText(key) ? t(key) : esc(it.state);
}

function transfersHtml() {
  const list = S.xfer.items;
  if (!list.length) return `<p class="muted">${t('no_transfers')}</p>`;
  return list.map(raw => {
    const it = obj(raw);
    const state = XFER_STATES.includes(it.state) ? it.state : '';
    const pct = percent(it);
    const files = num(it.files);
    const chipCls = state === 'done' ? ' ok' : state === 'failed' ? ' warn' : '';
    let line = `${fmtBytes(it.bytes_done)} / ${fmtBytes(it.bytes)}`;
    if (files > 1) line += ` · ${num(it.files_done)}/${files} ${t('files_n')}`;
    if (it.error !== null && it.error !== undefined && it.error !== '') line += ` · <span class="danger-text">${esc(it.error)}</span>`;
    let buttons = '';
    if (state === 'queued' || state === 'active') {
      buttons += `<button class="btn sm" data-cancel="${esc(it.id)}">${icon('x', 14)}${t('cancel')}</button>`;
    }
    if (it.dir === 'in' && state === 'done' && it.path) {
      buttons += `<button class="btn sm" data-reveal="${esc(it.path)}">${icon('folder', 14)}${t('show')}</button>`;
    }
    return `<div class="xfer ${state}"><span class="tile-ic">${icon(files > 1 ? 'folder' : 'file')}</span>` +
      `<div class="grow"><div class="xfer-line"><span class="xfer-name ellipsis">${icon(it.dir === 'in' ? 'arrowDown' : 'arrowUp', 14)}` +
      `<b class="ellipsis">${esc(it.name)}</b></span>` +
      `<span class="chip${chipCls}">${stateLabel(it)}${state === 'active' ? ' ' + pct + '%' : ''}</span></div>` +
      `<div class="bar"><i style="width:${pct}%"></i></div>` +
      `<div class="small muted">${line}</div></div>${buttons}</div>`;
  }).join('');
}

function pageShare() {
  const x = S.xfer;
  const off = !x.connected;
  const dis = off ? ' disabled' : '';
  return `<h1 class="page-title">${t('share_title')}</h1><p class="page-sub">${t('share_sub')}</p>` +
    (off ? `<div class="tip first">${icon('phone')}<span>${t('share_need_phone')}</span></div>` : '') +
    `<div class="grid halves">` +
    `<div class="card"><h3>${icon('message')}${t('text_links')}</h3>` +
    `<textarea id="shareText" rows="3" placeholder="${esc(t('text_ph'))}"${dis}></textarea>` +
    `<div class="row end send-row"><span class="small muted">Ctrl + Enter</span>` +
    `<button class="btn primary" id="sendText"${dis}>${icon('send', 16)}${t('send')}</button></div>` +
    `<div class="msg-list" id="msgList">${messagesHtml()}</div></div>` +
    `<div class="col">` +
    `<div class="card"><h3>${icon('upload')}${t('files_folders')}</h3>` +
    `<div class="dropzone${S.dragging ? ' over' : ''}${off ? ' off' : ''}" id="dropzone">${icon('upload', 32)}` +
    `<b>${t('drop_here')}</b><span class="small muted">${t('or')}</span>` +
    `<div class="row"><button class="btn primary" data-pick="files"${dis}>${icon('file', 16)}${t('send_files')}</button>` +
    `<button class="btn" data-pick="folder"${dis}>${icon('folder', 16)}${t('send_folder')}</button></div></div>` +
    `<span class="small muted save-label">${t('save_to')}</span>` +
    `<div class="recv"><div class="code recv-path" title="${esc(x.receive_dir)}">${icon('folder', 14)}<span>${esc(x.receive_dir)}</span></div>` +
    `<div class="recv-btns"><button class="btn sm" id="openRecv">${icon('external', 14)}${t('open_folder')}</button>` +
    `<button class="btn sm" id="changeRecv">${icon('settings', 14)}${t('change')}</button></div></div></div>` +
    `<div class="card"><div class="row between" style="margin-bottom:6px"><h3 style="margin:0">${icon('activity')}${t('transfers')}</h3>` +
    (x.items.length ? `<button class="btn sm" id="clearXfers">${icon('trash', 14)}${t('clear')}</button>` : '') +
    `</div><div id="xferList">${transfersHtml()}</div></div>` +
    `</div></div>`;
}

function errText(e) {
  const s = typeof e === 'string' ? e : (e && typeof e.message === 'string' ? e.message : String(e));
  return hasText(s) ? t(s) : s;
}

async function sendText() {
  const box = $('#shareText');
  if (!box || !box.value.trim()) return;
  const text = box.value;
  try {
    await invoke('send_text', { text });
    // The box may have been redrawn meanwhile; a text typed after sending is not thrown away.
    const now = $('#shareText');
    if (now && now.value === text) now.value = '';
  } catch (e) {
    toast(errText(e));
  }
}

async function sendPaths(paths) {
  if (!Array.isArray(paths) || !paths.length) return;
  try { await invoke('send_paths', { paths }); } catch (e) { toast(errText(e)); }
}

function bindShare(root) {
  const box = root.querySelector('#shareText');
  if (box) box.addEventListener('keydown', ev => {
    if (ev.key === 'Enter' && (ev.ctrlKey || ev.metaKey)) {
      ev.preventDefault();
      sendText();
    }
  });
  onClick(root, '#sendText', () => sendText());
  bindShareLists(root);
  onClick(root, '[data-pick]', async el => {
    try { await invoke('pick_and_send', { kind: el.dataset.pick }); } catch (e) { toast(errText(e)); }
  });
  onClick(root, '#openRecv', () => invoke('open_received', { path: null }).catch(e => toast(String(e))));
  onClick(root, '#changeRecv', async () => {
    try {
      const dir = await invoke('choose_receive_dir');
      if (typeof dir === 'string') S.xfer.receive_dir = dir;
      render();
    } catch (e) { /* the shown folder stays */ }
  });
  onClick(root, '#clearXfers', async () => {
    try { await invoke('clear_transfers'); } catch (e) { return; }
    await loadXfer();
    render();
  });
}

function bindShareLists(root) {
  onClick(root, '[data-copy-msg]', el => {
    const m = S.xfer.messages[Number(el.dataset.copyMsg)];
    if (m) copy(obj(m).text ?? '');
  });
  onClick(root, '[data-open-link]', el => invoke('open_link', { url: el.dataset.openLink }).catch(e => toast(String(e))));
  onClick(root, 'a[data-link]', (el, ev) => {
    ev.preventDefault();
    invoke('open_link', { url: el.dataset.link }).catch(() => {});
  });
  onClick(root, '[data-cancel]', el => invoke('cancel_transfer', { id: el.dataset.cancel }).catch(() => {}));
  onClick(root, '[data-reveal]', el => invoke('open_received', { path: el.dataset.reveal }).catch(e => toast(String(e))));
}

async function loadXfer() {
  let r;
  try { r = await invoke('transfer_state'); } catch (e) { return; }
  if (!r || typeof r !== 'object') return;
  S.xfer = {
    connected: r.connected === true,
    items: Array.isArray(r.items) ? r.items.slice() : [],
    messages: Array.isArray(r.messages) ? r.messages.slice(0, 60) : [],
    receive_dir: typeof r.receive_dir === 'string' ? r.receive_dir : '',
  };
}

function scheduleXferPaint() {
  if (xferPaint) return;
  // Progress events come every ~150 ms per batch; one list repaint per 120 ms shows them all.
  xferPaint = setTimeout(() => {
    xferPaint = 0;
    const list = $('#xferList');
    if (list) {
      list.innerHTML = transfersHtml();
      bindShareLists(list);
    }
  }, 120);
}

function onTransfer(ev) {
  const p = obj(ev).payload;
  if (!p || typeof p !== 'object') return;
  if (p.kind === 'link') {
    S.xfer.connected = p.connected === true;
    if (S.page === 'share') render();
  } else if (p.kind === 'message') {
    const m = p.message;
    if (!m || typeof m !== 'object') return;
    S.xfer.messages = [m].concat(S.xfer.messages).slice(0, 60);
    if (m.dir === 'in') {
      toast(t('got_text') + ' ' + String(m.text ?? '').slice(0, 80));
      if (S.page !== 'share') { S.unread += 1; renderSidebar(); }
    }
    const list = $('#msgList');
    if (list) {
      list.innerHTML = messagesHtml();
      bindShareLists(list);
    }
  } else if (p.kind === 'item') {
    const it = p.item;
    if (!it || typeof it !== 'object') return;
    const at = S.xfer.items.findIndex(x => obj(x).id === it.id);
    if (at >= 0) {
      S.xfer.items[at] = it;
    } else {
      S.xfer.items.unshift(it);
      if (it.dir === 'in' && S.page !== 'share') { S.unread += 1; renderSidebar(); }
    }
    scheduleXferPaint();
  }
}

main();
