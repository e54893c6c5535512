// Share: texts and links both ways, files and folders to the phone, and the transfer list.
import { S, invoke, toast, copy, render, renderSidebar } from '../app.js';
import { $, esc, obj, num, icon, t, hasText, onClick, fmtBytes } from '../common.js';

// A link runs until whitespace, an angle bracket, a double quote or an apostrophe.
const URL_RE = /\bhttps?:\/\/[^\s<>"']+/gi;
let xferPaint = 0;

function firstLink(text) {
  const m = String(text ?? '').match(new RegExp(URL_RE.source, 'i'));
  return m ? m[0] : null;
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

export function percent(it) {
  const bytes = num(it.bytes), done = num(it.bytes_done);
  if (bytes !== 0) return Math.max(0, Math.min(100, Math.floor(done / bytes * 100)));
  return it.state === 'done' ? 100 : 0;
}

export function stateLabel(it) {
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

export function draw() {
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

export function errText(e) {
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

export async function sendPaths(paths) {
  if (!Array.isArray(paths) || !paths.length) return;
  try { await invoke('send_paths', { paths }); } catch (e) { toast(errText(e)); }
}

export function bind(root) {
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

export async function loadXfer() {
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

export function onTransfer(ev) {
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
