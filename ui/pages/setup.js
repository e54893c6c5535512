// Setup: what the virtual camera, microphone and speaker still need.
import { t, setupCard } from '../common.js';

export function draw() {
  return `<h1 class="page-title">${t('setup_title')}</h1><p class="page-sub">${t('setup_sub')}</p>` + setupCard();
}
