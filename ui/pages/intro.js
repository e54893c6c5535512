// The first-run introduction: welcome, the phone app, the drivers, the first connection.
import { S, render, session } from '../app.js';
import {
  $, esc, obj, icon, t, onClick, langOptions, connectCard, setupCard, bindCommon, PLAY_URL, quiet,
} from '../common.js';

function finishOnboarding() {
  S.onboardStep = 0;
  return quiet({ onboarding_done: true });
}

export function renderOnboarding() {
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
  box.innerHTML = `<div class="ob-card"><div class="ob-body"><div class="ob-progress">${bars}</div>${body}</div>` +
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
  if (sel) sel.addEventListener('change', () => quiet({ language: sel.value }));
  bindCommon(box);
}
