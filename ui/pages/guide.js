// Guide: how to pick the phone's camera and microphone in other programs.
import { icon, t } from '../common.js';

export function draw() {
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
