// Camera: the preview with the phone camera's controls, rotation and mirroring.
import { settings } from '../app.js';
import { icon, t, num, toggleRow, onClick, previewBox, statsRow, quickControls, quiet } from '../common.js';

export function draw() {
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

export function bind(root) {
  onClick(root, '[data-rot]', el => quiet({ rotation: Number(el.dataset.rot) }));
}
