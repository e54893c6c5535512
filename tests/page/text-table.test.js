// The text table as a table: keys, both languages, the writing rules, and the lookup.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function loadTable() {
  const ctx = {};
  vm.createContext(ctx);
  vm.runInContext(fs.readFileSync(path.join(__dirname, '../../ui/i18n.js'), 'utf8') +
    '\n;globalThis.__api = { STRINGS, t, setLang(l) { LANG = l; } };', ctx);
  return ctx.__api;
}

const { STRINGS, t, setLang } = loadTable();

const KEYS = `nav_screen screen_title screen_sub screen_live fullscreen open_screen screen_off_hint screen_how
screen_step1 screen_step2 screen_step3 screen_audio_tip screen_obs_tip
nav_share share_title share_sub share_need_phone text_links text_ph send open from_phone to_phone no_messages
files_folders drop_here or send_files send_folder save_to open_folder change transfers no_transfers clear cancel
show st_queued st_active st_active_in st_done st_failed st_cancelled files_n got_text not_connected nothing_to_send
nav_home nav_camera nav_audio nav_setup nav_obs nav_settings status_waiting status_connected
connect_title connect_sub step1 step2 step3 or_pick pin new_pin manual_ip port usb_title usb_text copy copied
preview preview_off no_video disconnect outputs out_vcam out_mic out_spk stats_res stats_fps stats_bitrate
stats_latency stats_battery
cam_controls switch_cam torch zoom exposure autofocus rotate mirror flip
audio_title mic_section spk_section mic_help_linux mic_help_win spk_mode spk_mode_phone spk_mode_mirror spk_help_win
setup_title setup_sub vcam vmic vspk ready needs_setup btn_setup_vcam btn_register btn_vbcable linux_install_help
obs_title obs_cam obs_cam_1 obs_cam_2 obs_cam_3 obs_mic obs_mic_1 obs_other obs_other_1 obs_tip
settings_title pc_name language show_preview remember trusted forget none save about version
ob_welcome ob_welcome_sub ob_feat_cam ob_feat_cam_sub ob_feat_mic ob_feat_mic_sub ob_feat_spk ob_feat_spk_sub
ob_app ob_app_sub ob_drivers ob_drivers_sub ob_connect ob_connect_sub ob_done next back skip finish get_started
play_store download_page later
auto_rotate auto_rotate_sub
toast_saved toast_connected toast_disconnected pairing_paused`.split(/\s+/);

// This desktop's own steps (the audio cable the program makes itself), after the shared keys.
const DESKTOP_KEYS = ['btn_make_cable', 'btn_remove_cable', 'cable_keep', 'cable_help', 'cable_made', 'cable_removed',
  'mdns_no_daemon', 'mdns_starting', 'mdns_failed', 'mdns_pin',
  'settings_unreadable', 'settings_unreadable_lost', 'notice_close'];

// The notice shown while strangers flood the PC.
const NOTICE_KEYS = ['attack_title', 'attack_bounds', 'attack_pin', 'attack_addresses', 'attack_trusted'];

const PRODUCT_KEYS = ['screen_step2', 'screen_step3', 'screen_obs_tip', 'share_need_phone', 'step1', 'mic_help_linux',
  'spk_mode_phone', 'setup_sub', 'obs_title', 'obs_cam_2', 'obs_other_1', 'ob_welcome', 'ob_app_sub',
  'ob_drivers_sub', 'ob_connect_sub'];
const BOLD_KEYS = ['screen_step1', 'screen_step2', 'screen_step3'];

test('both languages hold exactly the 161 keys, in order, then the desktop\'s own, with non-empty texts', () => {
  assert.equal(KEYS.length, 161);
  assert.deepEqual(Object.keys(STRINGS), ['en', 'bn']);
  for (const lang of ['en', 'bn']) {
    assert.deepEqual(Object.keys(STRINGS[lang]), [...KEYS, ...DESKTOP_KEYS, ...NOTICE_KEYS], lang);
    for (const k of [...KEYS, ...DESKTOP_KEYS, ...NOTICE_KEYS]) {
      assert.equal(typeof STRINGS[lang][k], 'string', `${lang}.${k}`);
      assert.ok(STRINGS[lang][k].trim().length > 0, `${lang}.${k} is empty`);
    }
    for (const k of KEYS) assert.match(k, /^[a-z0-9]+(_[a-z0-9]+)*$/);
  }
});

test('writing rules hold in both languages', () => {
  const en = STRINGS.en, bn = STRINGS.bn;
  for (const k of KEYS) {
    // The danda stands exactly where the English ends with a full stop.
    assert.equal(bn[k].endsWith('।'), en[k].endsWith('.'), `danda rule: ${k}: ${bn[k]}`);
    assert.ok(!bn[k].endsWith('.'), `Bengali ends with a full stop: ${k}`);
    for (const lang of ['en', 'bn']) {
      const txt = STRINGS[lang][k];
      assert.equal(txt.includes('Tamsorin'), PRODUCT_KEYS.includes(k), `product name in ${lang}.${k}`);
      const tags = txt.match(/<[^>]*>/g) || [];
      if (BOLD_KEYS.includes(k)) assert.ok(tags.length >= 2 && tags.every(x => x === '<b>' || x === '</b>'), `${lang}.${k} tags`);
      else assert.deepEqual(tags, [], `${lang}.${k} holds markup`);
    }
    // Western digits everywhere, Bengali digits only for the app version.
    assert.equal(/[০-৯]/.test(bn[k]), k === 'share_need_phone', `Bengali digits in ${k}`);
  }
  assert.equal(KEYS.filter(k => en[k].endsWith('.')).length, 31);
  // The desktop's own texts follow the same rules, the cable's device names in Latin script.
  for (const k of [...DESKTOP_KEYS, ...NOTICE_KEYS]) {
    assert.equal(bn[k].endsWith('।'), en[k].endsWith('.'), `danda rule: ${k}`);
    for (const lang of ['en', 'bn']) assert.deepEqual(STRINGS[lang][k].match(/<[^>]*>/g), null, `${lang}.${k} holds markup`);
    for (const name of ['CABLE Input', 'CABLE Output']) assert.equal(bn[k].includes(name), en[k].includes(name), `${name} in ${k}`);
    assert.notEqual(bn[k], en[k], `${k} is translated`);
  }
  assert.deepEqual(KEYS.filter(k => en[k] === bn[k]), ['pin', 'stats_fps', 'obs_other']);
  assert.deepEqual(KEYS.filter(k => / & /.test(en[k])).map(k => en[k]).sort(), [
    'Files & folders', 'HD & 4K webcam', 'Microphone & speaker', 'OBS & apps', 'Share files & links',
    'Text & links', 'Use Tamsorin in OBS, Zoom, Meet & Discord'].sort());
  assert.equal(bn.clear, bn.forget);
  assert.equal(bn.cancel, bn.st_cancelled);
  // The same bold names in both languages.
  for (const k of BOLD_KEYS) assert.deepEqual(bn[k].match(/<b>[^<]*<\/b>/g), en[k].match(/<b>[^<]*<\/b>/g), k);
  for (const k of ['screen_step2', 'screen_step3']) assert.ok(en[k].includes('→') && bn[k].includes('→'), k);
});

test('texts that are fixed word for word', () => {
  const en = {
    not_connected: 'Phone is not connected', nothing_to_send: 'Nothing to send', st_queued: 'Waiting',
    st_active: 'Sending', st_active_in: 'Receiving', st_done: 'Done', st_failed: 'Failed', st_cancelled: 'Cancelled',
    toast_saved: 'Saved', toast_connected: 'connected', toast_disconnected: 'Phone disconnected', copied: 'Copied',
    got_text: 'Phone shared:', files_n: 'files', nav_obs: 'OBS & apps',
    step2: 'Tap "Scan QR" and point the camera at this code',
    screen_step2: 'In OBS add a <b>Video Capture Device</b> → <b>Tamsorin Virtual Camera</b>. In Zoom or Meet pick the same camera.',
    mic_help_win: 'In any app choose the microphone "CABLE Output".',
    ob_feat_cam: 'HD & 4K webcam', play_store: 'Open Google Play',
  };
  const bn = {
    nav_home: 'হোম', not_connected: 'ফোন কানেক্টেড নয়', nothing_to_send: 'পাঠানোর মতো কিছু নেই', st_active_in: 'আসছে',
    files_n: 'টি ফাইল', got_text: 'ফোন শেয়ার করেছে:', toast_connected: 'কানেক্ট হয়েছে',
    screen_step1: 'ফোনে <b>Screen</b> বেছে <b>Start</b> চাপুন।', ob_welcome: 'Tamsorin-এ স্বাগতম',
    share_need_phone: 'শেয়ার করতে ফোন কানেক্ট করুন। ফোনে Tamsorin (১.১ বা নতুন ভার্সন) খুলে এই পিসিতে কানেক্ট করুন।',
    obs_cam_3: 'সবচেয়ে মসৃণ ফলের জন্য Resolution ও Frame Rate ক্যামেরা যা দেখায় তাতেই রাখুন: এটি ফোনের সাথে মিলে যায় (যেমন 1920x1080, 30 FPS)।',
  };
  for (const [k, v] of Object.entries(en)) assert.equal(STRINGS.en[k], v, k);
  for (const [k, v] of Object.entries(bn)) assert.equal(STRINGS.bn[k], v, k);
});

// Every English text that is fixed word for word, as one table.
const ENGLISH = [
  ['not_connected', 'Phone is not connected'],
  ['nothing_to_send', 'Nothing to send'],
  ['st_queued', 'Waiting'],
  ['st_active', 'Sending'],
  ['st_active_in', 'Receiving'],
  ['st_done', 'Done'],
  ['st_failed', 'Failed'],
  ['st_cancelled', 'Cancelled'],
  ['toast_saved', 'Saved'],
  ['toast_connected', 'connected'],
  ['toast_disconnected', 'Phone disconnected'],
  ['copied', 'Copied'],
  ['got_text', 'Phone shared:'],
  ['files_n', 'files'],
  ['nav_home', 'Home'],
  ['nav_screen', 'Screen share'],
  ['nav_share', 'Share'],
  ['nav_camera', 'Camera'],
  ['nav_audio', 'Audio'],
  ['nav_setup', 'Setup'],
  ['nav_obs', 'OBS & apps'],
  ['nav_settings', 'Settings'],
  ['status_waiting', 'Waiting for phone'],
  ['status_connected', 'Connected'],
  ['connect_sub', 'Both devices must be on the same Wi-Fi or your phone\'s hotspot.'],
  ['step1', 'Open the Tamsorin app on your Android phone'],
  ['step2', 'Tap "Scan QR" and point the camera at this code'],
  ['step3', 'Pick a mode and tap Start'],
  ['or_pick', 'Your PC also appears automatically in the phone app list. When asked, enter this PIN:'],
  ['usb_title', 'No Wi-Fi? Use USB'],
  ['usb_text', 'Enable USB debugging on the phone, connect the cable and run:'],
  ['screen_sub', 'See your phone screen here, and use it in OBS, Zoom or Meet like a camera.'],
  ['screen_how', 'Use it in OBS or a call'],
  ['screen_step1', 'On the phone, pick <b>Screen</b> and tap <b>Start</b>.'],
  ['screen_step2', 'In OBS add a <b>Video Capture Device</b> → <b>Tamsorin Virtual Camera</b>. In Zoom or Meet pick the same camera.'],
  ['screen_step3', 'For the phone\'s sound add an <b>Audio Input Capture</b> → the Tamsorin microphone (<b>CABLE Output</b>).'],
  ['screen_audio_tip', 'Phone sound needs Android 10 or newer. The picture is always 16:9; a tall phone screen sits on a soft blurred background.'],
  ['screen_obs_tip', 'It is also on the Tamsorin Virtual Camera, ready for OBS and calls.'],
  ['share_need_phone', 'Connect your phone to share. Open Tamsorin on the phone (version 1.1 or newer) and connect to this PC.'],
  ['mic_help_linux', 'In any app choose the microphone "Tamsorin Virtual Mic".'],
  ['mic_help_win', 'In any app choose the microphone "CABLE Output".'],
  ['spk_mode_phone', 'Phone only (new "Tamsorin Phone Speaker" output)'],
  ['spk_help_win', 'Everything your PC plays is sent to the phone. Turn on "Speaker" on the phone to listen.'],
  ['setup_sub', 'One-time setup so other apps can see Tamsorin as a camera and microphone.'],
  ['btn_vbcable', 'Get VB-CABLE (free)'],
  ['linux_install_help', 'Install v4l2loopback first, then press the button:'],
  ['obs_title', 'Use Tamsorin in OBS, Zoom, Meet & Discord'],
  ['obs_cam', 'Add the camera in OBS'],
  ['obs_cam_1', 'In Sources click + and choose "Video Capture Device".'],
  ['obs_cam_2', 'Pick "Tamsorin Virtual Camera" in Device and press OK.'],
  ['obs_cam_3', 'For the smoothest result keep Resolution and Frame Rate at what the camera offers: it follows the phone (e.g. 1920x1080, 30 FPS).'],
  ['obs_mic', 'Add the microphone in OBS'],
  ['obs_mic_1', 'In Sources click + and choose "Audio Input Capture".'],
  ['obs_other', 'Zoom, Meet, Teams, Discord'],
  ['obs_other_1', 'Open the app\'s video and audio settings and pick Tamsorin as camera and microphone.'],
  ['obs_tip', 'Tips for smooth video: use 5 GHz Wi-Fi or USB, keep the phone charging, and choose 30 FPS on weak networks.'],
  ['ob_welcome', 'Welcome to Tamsorin'],
  ['ob_welcome_sub', 'Turn your Android phone into a wireless HD webcam, microphone and speaker for this PC.'],
  ['ob_feat_cam', 'HD & 4K webcam'],
  ['ob_feat_cam_sub', 'Smooth 30/60 FPS, works in OBS, Zoom, Meet, Discord'],
  ['ob_app_sub', 'Get Tamsorin for Android from Google Play (free).'],
  ['ob_drivers_sub', 'So OBS and other apps can see Tamsorin.'],
  ['ob_connect_sub', 'Scan this QR code with the Tamsorin phone app.'],
  ['play_store', 'Open Google Play'],
];

test('the fixed English texts, all of them, as one table', () => {
  assert.equal(ENGLISH.length, 64);
  assert.equal(new Set(ENGLISH.map(([k]) => k)).size, 64, 'each key once');
  const wrong = ENGLISH.filter(([k, v]) => STRINGS.en[k] !== v).map(([k, v]) => `${k}: ${JSON.stringify(STRINGS.en[k])} is not ${JSON.stringify(v)}`);
  assert.deepEqual(wrong, []);
});

test('lookup: current language, English fallback, the key itself; own keys only', () => {
  const cases = [
    // [LANG, key, expected]
    ['en', 'nav_home', 'Home'],
    ['bn', 'nav_home', 'হোম'],
    ['bn', 'not_connected', 'ফোন কানেক্টেড নয়'],
    ['fr', 'nav_home', 'Home'],
    ['', 'send', 'Send'],
    ['en', 'send_failed', 'send_failed'],
    ['bn', 'not a web link', 'not a web link'],
    ['en', 'constructor', 'constructor'],
    ['en', '__proto__', '__proto__'],
    ['en', 'toString', 'toString'],
    ['en', 'hasOwnProperty', 'hasOwnProperty'],
    ['__proto__', 'nav_home', 'Home'],
    ['constructor', 'send', 'Send'],
  ];
  for (const [lang, key, want] of cases) {
    setLang(lang);
    assert.equal(t(key), want, `${lang}/${key}`);
  }
  setLang('bn');
  for (const k of KEYS) assert.equal(t(k), STRINGS.bn[k]);
  setLang('en');
});
