// What the pages share: escaping and reading of untrusted values, small markup pieces, the
// cards that more than one page shows (connect, preview, statistics, outputs, controls,
// the setup list with the audio cable) and the bindings of those cards.
// The texts (t, LANG) and the icons come from the plain scripts i18n.js and icons.js, which
// run before the modules; pages take them from here like every other helper.
import {
  S, invoke, toast, openUrl, copy, takeState, refresh, render, saveSettings, control,
  settings, session, phone, stats, videoOn,
} from './app.js';

const text = t, drawIcon = icon;
export { text as t, drawIcon as icon };

export const PLAY_URL = 'https://play.google.com/store/apps/details?id=app.tamsorin.phone';
export const VBCABLE_URL = 'https://vb-audio.com/Cable/';

export const $ = sel => document.querySelector(sel);

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, c => ESC_MAP[c]);
}

// Anything that is not a plain object reads as an object without keys, so a hostile or
// malformed payload (a string, a number, null) only ever looks like missing data.
export function obj(v) {
  return v !== null && typeof v === 'object' ? v : {};
}

// Phone numbers reach the markup only as finite numbers.
export function num(v, fallback = 0) {
  const n = Number(v);
  return Number.isFinite(n) ? n : fallback;
}

export function hasText(key) {
  return Object.prototype.hasOwnProperty.call(STRINGS.en, key);
}

export function chip(ready) {
  return ready
    ? `<span class="chip ok">${icon('check', 14)}${t('ready')}</span>`
    : `<span class="chip warn">${icon('alert', 14)}${t('needs_setup')}</span>`;
}

export function toggleRow(key, ic, title, line, checked) {
  const tile = ic ? `<span class="tile-ic">${icon(ic)}</span>` : '';
  const sub = line === null ? '' : `<span class="sub${line.warn ? ' warn-text' : ''}">${line.html}</span>`;
  return `<div class="toggle-row">${tile}<div class="grow"><b>${title}</b>${sub}</div>` +
    `<label class="switch"><input type="checkbox" data-setting="${key}"${checked ? ' checked' : ''}><span></span></label></div>`;
}

export function emptyBox(ic, text) {
  return `<div class="empty">${icon(ic, 36)}<div>${text}</div></div>`;
}

export function onClick(root, sel, fn) {
  root.querySelectorAll(sel).forEach(el => el.addEventListener('click', ev => fn(el, ev)));
}

export function fmtBytes(n) {
  const v = Number(n);
  if (!v || !Number.isFinite(v) || v < 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = Math.max(0, Math.min(4, Math.floor(Math.log(v) / Math.log(1024))));
  // The logarithm can land just below a whole power of 1024.
  if (i < 4 && v >= Math.pow(1024, i + 1)) i += 1;
  const x = v / Math.pow(1024, i);
  return (i === 0 ? x.toFixed(0) : x.toFixed(1)) + ' ' + units[i];
}

export function langOptions(current) {
  return [['en', 'English'], ['bn', 'বাংলা']].map(([v, label]) =>
    `<option value="${v}"${current === v ? ' selected' : ''}>${label}</option>`).join('');
}

// ---------------------------------------------------------------------------------------------
// Cards that several pages show

// The phone app lists the PC by itself only while it is announced; otherwise say why.
function announcedText(discovery) {
  const d = obj(discovery);
  if (d.announced !== false) return t('or_pick');
  const key = d.reason === 'no_daemon' ? 'mdns_no_daemon' : d.reason === 'starting' ? 'mdns_starting' : 'mdns_failed';
  const why = key === 'mdns_failed' && typeof d.detail === 'string' && d.detail ? ` (${esc(d.detail)})` : '';
  return `${t(key)}${why} ${t('mdns_pin')}`;
}

export function connectCard(compact) {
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
    `<p class="small muted">${announcedText(st.discovery)}</p>` +
    `<div class="pin-row"><span class="pin">${esc(st.pin)}</span><span class="grow"></span>` +
    `<button class="btn sm" id="newPin">${icon('refresh', 14)}${t('new_pin')}</button></div>` +
    list + `</div></div></div>`;
}

export function statsRow() {
  // The core keeps the last session's size and latency: without a session they are nobody's.
  const live = !!session();
  const s = live ? stats() : {};
  const w = num(s.width), h = num(s.height);
  const res = w > 0 ? `${w}×${h}` : '—';
  const fps = live ? Math.round(num(S.fps)) : 0;
  const kbps = live ? num(S.kbps) : 0;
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

export function goFullscreen() {
  const el = document.querySelector('.preview');
  if (!el || !el.requestFullscreen) return;
  try { Promise.resolve(el.requestFullscreen()).catch(() => {}); } catch (e) { /* refused */ }
}

// A shown picture that no new one has followed for this long is no longer live (the phone
// stopped sending it): the LIVE badge goes until the next picture comes.
export const PREVIEW_STALE_MS = 3000;
const LIVE_BADGE = '<span class="live">LIVE</span>';

function previewLive() {
  return !S.preview || performance.now() - S.previewAt <= PREVIEW_STALE_MS;
}

export function previewBox() {
  const on = videoOn();
  let inner;
  if (!settings().preview_enabled) inner = emptyBox('video', t('preview_off'));
  else if (on && S.preview) inner = `<img id="pv" src="${esc(S.preview)}" alt="">`;
  else if (session() && !on) inner = emptyBox('camera', t('no_video'));
  else inner = emptyBox('phone', t('status_waiting') + '…');
  let overlay = '';
  if (on) {
    const cam = stats().vcam_device;
    overlay = `<div class="overlay">${previewLive() ? LIVE_BADGE : ''}` +
      (cam ? `<span class="badge-dark">${icon('video', 12)}${esc(cam)}</span>` : '') + `</div>`;
  }
  return `<div class="preview">${inner}${overlay}</div>`;
}

// Puts the LIVE badge of the drawn preview boxes in line with the pictures, without a redraw.
export function updateLiveBadge() {
  const live = previewLive();
  document.querySelectorAll('.preview .overlay').forEach(o => {
    const badge = o.querySelector('.live');
    if (live && !badge) o.insertAdjacentHTML('afterbegin', LIVE_BADGE);
    else if (!live && badge) badge.remove();
  });
}

// A running session's own word on its microphone or capture: the device it uses, else why
// that could not start; null when it has neither.
export function sessionLine(device, error) {
  if (device) return { html: esc(device) };
  if (error) return { html: esc(error), warn: true };
  return null;
}

export function outputsCard() {
  const st = obj(S.state), set = settings(), vcam = obj(st.vcam), audio = obj(st.audio);
  const ses = session() || {};
  const need = { html: t('needs_setup'), warn: true };
  const camDev = stats().vcam_device;
  const camLine = camDev ? { html: esc(camDev) } : vcam.ready ? { html: esc(vcam.detail) } : need;
  const micLine = sessionLine(ses.mic_device, ses.mic_error) || (audio.mic_ready ? { html: 'CABLE Output' } : need);
  const spkLine = sessionLine(ses.speaker_device, ses.speaker_error) || { html: esc(audio.speaker_detail) };
  return `<div class="card"><h3>${icon('sparkles')}${t('outputs')}</h3>` +
    toggleRow('vcam_enabled', 'video', t('out_vcam'), camLine, set.vcam_enabled === true) +
    toggleRow('mic_enabled', 'mic', t('out_mic'), micLine, set.mic_enabled === true) +
    toggleRow('speaker_enabled', 'speaker', t('out_spk'), spkLine, set.speaker_enabled === true) +
    `</div>`;
}

export function quickControls() {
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

// The audio cable on Linux: the program makes it in the running sound server itself, where
// other systems send the user to a driver's download page.
export function makesCable() {
  return obj(S.state).os === 'linux';
}

export function cableActions(extra) {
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

export async function loadCable() {
  if (!makesCable()) return;
  try {
    const r = await invoke('cable_state');
    if (r && typeof r === 'object') S.cable = r;
  } catch (e) { /* no sound server: the status says so */ }
}

export async function cableCommand(cmd, args, done) {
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

export function bindCable(root) {
  onClick(root, '#makeCable', () => cableCommand('make_cable', { keep: S.cableKeep }, 'cable_made'));
  onClick(root, '#removeCable', () => cableCommand('remove_cable', {}, 'cable_removed'));
  const keep = root.querySelector('#keepCable');
  if (keep) keep.addEventListener('change', () => {
    S.cableKeep = keep.checked;
    // A cable that exists is kept or let go at once; before that the box is only a wish.
    if (obj(S.cable).made === true && obj(obj(S.state).audio).mic_ready === true) cableCommand('make_cable', { keep: keep.checked }, null);
  });
}

export function setupCard() {
  const st = obj(S.state), vcam = obj(st.vcam), audio = obj(st.audio);
  const item = (ic, label, ready, para, action) =>
    `<div class="status-item"><span class="tile-ic">${icon(ic)}</span><div class="grow">` +
    `<div class="row between"><b>${t(label)}</b>${chip(ready === true)}</div>` +
    `<p>${para}</p>${action}</div></div>`;
  let camPara = esc(vcam.detail);
  if (st.vcam_error && vcam.ready === true) camPara += `<br><span class="danger-text">${esc(st.vcam_error)}</span>`;
  // Without the loopback module the package comes first, then the same button.
  const camCmd = 'sudo apt install v4l2loopback-dkms linux-headers-$(uname -r)';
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

// ---------------------------------------------------------------------------------------------
// Bindings of the shared pieces

export function bindCommon(root) {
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

// Saves a change the page already shows; a refusal comes back as a notice.
export const quiet = patch => saveSettings(patch, true).catch(() => {});

// The controls of the shared cards, wherever a page shows them.
export function bindCards(root) {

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
  onClick(root, '[data-rotate]', () => quiet({ rotation: (num(settings().rotation) + 90) % 360 }));
  onClick(root, '[data-nav-go]', el => { S.page = el.dataset.navGo; render(); });
  onClick(root, '[data-fullscreen]', () => goFullscreen());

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
  onClick(root, '#pv', (el, ev) => {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) return;
    control('focus_at', { x: (ev.clientX - r.left) / r.width, y: (ev.clientY - r.top) / r.height });
  });
}
