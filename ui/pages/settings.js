// Settings: the PC's name, language, preview and remembered phones.
import { S, takeState, render, saveSettings, settings, invoke } from '../app.js';
import { esc, obj, icon, t, onClick, toggleRow, langOptions, quiet } from '../common.js';

export function draw() {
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

export function bind(root) {
  onClick(root, '[data-forget]', async el => {
    try { takeState(await invoke('forget_device', { id: el.dataset.forget })); render(); } catch (e) { /* unchanged */ }
  });
  onClick(root, '[data-onboard-again]', () => quiet({ onboarding_done: false }));
  const lang = root.querySelector('#lang');
  if (lang) lang.addEventListener('change', () => quiet({ language: lang.value }));
  onClick(root, '#saveName', () => {
    const typed = (root.querySelector('#pcName') || { value: '' }).value.trim();
    saveSettings({ pc_name: typed || settings().pc_name }, false).catch(() => {});
  });
}
