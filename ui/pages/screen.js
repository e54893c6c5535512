// Screen: the phone's shared screen, with how to use it as a window source.
import { isScreen } from '../app.js';
import { icon, t, previewBox, statsRow, outputsCard } from '../common.js';

export function draw() {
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
