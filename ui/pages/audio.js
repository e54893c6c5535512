// Audio: the phone as microphone and the phone as speaker, with the desktop's audio cable.
import { S, settings } from '../app.js';
import { esc, obj, icon, t, toggleRow, makesCable, cableActions, VBCABLE_URL } from '../common.js';

export function draw() {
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
