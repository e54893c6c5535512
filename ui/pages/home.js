// Home: the connect card while no phone is linked, then the linked phone's preview and outputs.
import { S, invoke, session, isScreen } from '../app.js';
import {
  esc, obj, icon, t, chip, onClick, connectCard, previewBox, statsRow, outputsCard, quickControls,
} from '../common.js';

function setupSummary() {
  const st = obj(S.state), vcam = obj(st.vcam), audio = obj(st.audio);
  const line = (ready, key) => `<div class="row" style="padding:6px 0">${chip(ready === true)}<span>${t(key)}</span></div>`;
  const go = vcam.ready !== true || audio.mic_ready !== true
    ? `<button class="btn primary block" data-nav-go="setup">${icon('wrench', 16)}${t('nav_setup')}</button>` : '';
  return `<div class="card"><h3>${icon('shield')}${t('setup_title')}</h3>` +
    line(vcam.ready, 'vcam') + line(audio.mic_ready, 'vmic') + line(audio.speaker_ready, 'vspk') + go + `</div>`;
}

function screenCard() {
  return `<div class="card screen-card"><div class="row between"><h3 style="margin:0">${icon('monitor')}${t('screen_live')}</h3>` +
    `<div class="row"><button class="btn sm" data-fullscreen>${icon('external', 14)}${t('fullscreen')}</button>` +
    `<button class="btn sm primary" data-nav-go="screen">${t('open_screen')}</button></div></div>` +
    `<p class="small muted mt">${t('screen_obs_tip')}</p></div>`;
}

export function draw() {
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

export function bind(root) {
  onClick(root, '#disconnect', () => invoke('disconnect').catch(() => {}));
}
