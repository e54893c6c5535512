// Fixtures in the shapes the core sends: state snapshot, session, statistics, transfer view.
'use strict';

// A QR-like picture (finder squares and a fixed pseudo-random field), like the core's SVG.
function qrSvg() {
  const n = 29;
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) % 100) < 45;
  let rects = '';
  const finder = (x, y) => {
    rects += `<path d="M${x} ${y}h7v7h-7z M${x + 1} ${y + 1}v5h5v-5z" fill-rule="evenodd"/>`;
    rects += `<rect x="${x + 2}" y="${y + 2}" width="3" height="3"/>`;
  };
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const inFinder = (x < 8 && y < 8) || (x > n - 9 && y < 8) || (x < 8 && y > n - 9);
      if (!inFinder && rnd()) rects += `<rect x="${x}" y="${y}" width="1" height="1"/>`;
    }
  }
  finder(0, 0); finder(n - 7, 0); finder(0, n - 7);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="-2 -2 ${n + 4} ${n + 4}" shape-rendering="crispEdges"><rect x="-2" y="-2" width="${n + 4}" height="${n + 4}" fill="#fff"/><g fill="#000">${rects}</g></svg>`;
}

// A stand-in for a JPEG preview: an SVG picture as a data URL (the policy allows data: images).
function previewPicture(label = 'camera') {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">` +
    `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#334155"/><stop offset="1" stop-color="#0f766e"/></linearGradient></defs>` +
    `<rect width="640" height="360" fill="url(#g)"/><circle cx="320" cy="150" r="70" fill="#e2e8f0" opacity=".85"/>` +
    `<rect x="200" y="230" width="240" height="130" rx="60" fill="#e2e8f0" opacity=".85"/>` +
    `<text x="20" y="340" font-size="18" fill="#fff" font-family="sans-serif">${label}</text></svg>`;
  return 'data:image/svg+xml;base64,' + Buffer.from(svg).toString('base64');
}

function settings(over = {}) {
  return {
    port: 47321, pc_name: 'STUDIO-PC', rotation: 0, mirror: false, flip: false, auto_rotate: true,
    vcam_enabled: true, mic_enabled: true, speaker_enabled: false, speaker_mirror: false,
    vcam_width: 1920, vcam_height: 1080, preview_enabled: true, remember_devices: true,
    trusted: [{ id: 'dev-1', name: 'Pixel 8' }, { id: 'dev-2', name: 'Galaxy S23' }],
    onboarding_done: true, language: 'en', receive_dir: '',
    ...over,
  };
}

function sessionInfo(over = {}) {
  return {
    device_id: 'dev-1', device_name: 'Pixel 8', model: 'Google Pixel 8', app_version: '1.2.0',
    address: '192.168.1.42', since_ms: 1766350000000,
    config: { video: { enabled: true, width: 1920, height: 1080, fps: 30, codec: 'h264', facing: 'back', rotation: 0 },
      mic: { enabled: true, rate: 48000, channels: 1 }, speaker: { enabled: false, rate: 48000, channels: 2 } },
    mic_device: 'CABLE Input', mic_error: null,
    speaker_device: null, speaker_error: null, phone_status: null,
    ...over,
  };
}

function state(over = {}) {
  const { settings: setOver, ...rest } = over;
  return {
    version: '1.2.1', site_url: 'https://tamsorin.app/', os: 'linux', pc_name: 'STUDIO-PC', port: 47321,
    pin: '482913', ips: ['192.168.1.20', '10.0.0.5'], qr_svg: qrSvg(),
    qr_payload: 'tamsorin://connect?h=192.168.1.20&p=47321&k=482913&n=STUDIO-PC',
    session: null,
    settings: settings(setOver),
    vcam: { ready: true, detail: 'Tamsorin Virtual Camera (V4L2)', fix: 'none' },
    vcam_device: null, vcam_error: null,
    audio: { mic_ready: true, mic_detail: 'CABLE Input', mic_fix: 'none', speaker_ready: true, speaker_detail: 'Built-in Audio (loopback)' },
    discovery: { announced: true, reason: '', detail: '' },
    attack: null,
    ...rest,
  };
}

function unready() {
  return {
    vcam: { ready: false, detail: 'Tamsorin Virtual Camera is not registered yet.', fix: 'win_register' },
    audio: { mic_ready: false, mic_detail: 'Make the audio cable to get a virtual microphone.', mic_fix: 'win_vbcable', speaker_ready: true, speaker_detail: 'Speakers (loopback)' },
  };
}

function stats(over = {}) {
  return {
    frames: 0, bytes: 0, width: 0, height: 0, decode_us: 0, dropped: 0, latency_us: 0,
    audio_bytes: 0, vcam_device: null, vcam_error: null, vcam_size: [1920, 1080],
    ...over,
  };
}

function phoneStatus(over = {}) {
  return { battery: 76, charging: true, torch: false, zoom: 1.5, zoom_max: 8, exposure: 0, exposure_min: -4, exposure_max: 4, facing: 'back', ...over };
}

function item(over = {}) {
  return {
    id: 'out-1766350000000-0', dir: 'out', name: 'holiday.mp4', files: 1, files_done: 0,
    bytes: 52428800, bytes_done: 20971520, state: 'active', path: null, error: null, at_ms: 1766350000000,
    ...over,
  };
}

function xfer(over = {}) {
  return {
    connected: true,
    items: [
      item(),
      item({ id: 'in-77', dir: 'in', name: 'Photos', files: 12, files_done: 12, bytes: 30000000, bytes_done: 30000000, state: 'done', path: '/home/me/Downloads/Tamsorin/Photos' }),
      item({ id: 'out-1766340000000-1', name: 'report.pdf', bytes: 1048575, bytes_done: 400000, state: 'failed', error: 'disconnected' }),
    ],
    messages: [
      { dir: 'in', text: 'See https://example.org/a?b=1&c=2 and http://example.com/x', at_ms: 1766350100000 },
      { dir: 'out', text: 'Meeting notes:\n  line two', at_ms: 1766350000000 },
    ],
    receive_dir: '/home/me/Downloads/Tamsorin',
    ...over,
  };
}

function fixture(over = {}) {
  return { state: state(over.state || {}), stats: stats(over.stats || {}), xfer: xfer(over.xfer || {}), errors: over.errors || {} };
}

module.exports = { fixture, state, settings, sessionInfo, stats, phoneStatus, item, xfer, unready, previewPicture, qrSvg };
