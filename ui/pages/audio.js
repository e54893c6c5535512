// Audio: the phone as microphone and the phone as speaker, with the desktop's audio cable.
import { S, settings, session } from '../app.js';
import { esc, obj, icon, t, toggleRow, makesCable, cableActions, VBCABLE_URL } from '../common.js';

// What the PC offers, and below it why the session's own stream could not start, while it has such an error.
function line(detail, error) {
  const html = esc(detail);
  return error ? { html: `${html}<br><span class="danger-text">${esc(error)}</span>` } : { html };
}

export function draw() {
  const st = obj(S.state), set = settings(), audio = obj(st.audio), ses = session() || {};
  const cable = makesCable() ? `<div class="mt">${cableActions('')}</div>`
    : audio.mic_ready === true ? ''
    : `<div class="mt"><button class="btn primary" data-url="${esc(VBCABLE_URL)}">${icon('download', 16)}${t('btn_vbcable')}</button></div>`;
  return `<h1 class="page-title">${t('audio_title')}</h1><p class="page-sub">${t('ob_feat_mic_sub')}</p>` +
    `<div class="grid halves">` +
    `<div class="card"><h3>${icon('mic')}${t('mic_section')}</h3>` +
    toggleRow('mic_enabled', null, t('out_mic'), line(audio.mic_detail, ses.mic_error), set.mic_enabled === true) +
    `<div class="tip">${icon('help')}<span>${t('mic_help_win')}</span></div>${cable}</div>` +
    `<div class="card"><h3>${icon('speaker')}${t('spk_section')}</h3>` +
    toggleRow('speaker_enabled', null, t('out_spk'), line(audio.speaker_detail, ses.speaker_error), set.speaker_enabled === true) +
    `<div class="tip">${icon('help')}<span>${t('spk_help_win')}</span></div></div>` +
    `</div>`;
}
