// Test harness: serves the real ui/ files on localhost with the window's security policy,
// starts Debian's Chromium through playwright-core and puts a stand-in bridge into the page.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');

const UI_DIR = path.resolve(__dirname, '../../ui');
const ARTIFACTS = path.join(__dirname, 'artifacts');

// The window's policy, with the bridge channel replaced by the test server's own origin.
const CSP = "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function startServer() {
  const server = http.createServer((req, res) => {
    let rel = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (rel === '/' || rel === '') rel = '/index.html';
    let file = path.join(UI_DIR, path.normalize(rel));
    // Like the window's own file table, a path it does not hold answers the page skeleton.
    if (!file.startsWith(UI_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      file = path.join(UI_DIR, 'index.html');
    }
    const ext = path.extname(file);
    const headers = { 'Content-Type': TYPES[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise(resolve => {
    server.listen(0, '127.0.0.1', () => resolve({ server, base: `http://127.0.0.1:${server.address().port}` }));
  });
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      const p = execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
      if (p) return p;
    } catch (e) { /* try the next name */ }
  }
  throw new Error('chromium not found on PATH (apt-get install chromium)');
}

async function launch() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

// Runs inside the page before app.js: the bridge of the window, answering from window.__fx.
function bridgeScript(fx) {
  const clone = v => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  window.__fx = fx;
  window.__calls = [];
  window.__handlers = {};
  window.__csp = [];
  window.__hold = {};
  document.addEventListener('securitypolicyviolation', e => {
    window.__csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const answer = (cmd, args) => {
    const f = window.__fx;
    if (f.errors && Object.prototype.hasOwnProperty.call(f.errors, cmd)) throw f.errors[cmd];
    switch (cmd) {
      case 'get_state': return f.state;
      case 'update_settings':
        Object.assign(f.state.settings, args.patch);
        return f.state;
      case 'regenerate_pin':
        f.state.pin = String(Number(f.state.pin) + 1).padStart(6, '0');
        return f.state;
      case 'forget_device':
        f.state.settings.trusted = f.state.settings.trusted.filter(d => d.id !== args.id);
        return f.state;
      case 'get_stats': return f.stats;
      case 'transfer_state': return f.xfer;
      case 'setup_vcam': return f.setupReply || 'registered';
      case 'choose_receive_dir': return f.chosenDir || f.xfer.receive_dir;
      case 'send_control': return true;
      case 'send_paths': return 'out-1-0';
      case 'pick_and_send': return null;
      // The desktop's audio cable, made and removed in a sound server of the stand-in's own.
      case 'cable_state': return f.cable || null;
      case 'make_cable':
        f.cable = { made: true, kept: args.keep === true, server: 'pulseaudio' };
        Object.assign(f.state.audio, { mic_ready: true, mic_fix: 'none', mic_detail: 'Playing into "CABLE Input". In apps choose the microphone "CABLE Output".' });
        return f.cable;
      case 'remove_cable':
        f.cable = { made: false, kept: false, server: 'pulseaudio' };
        Object.assign(f.state.audio, { mic_ready: false, mic_fix: 'win_vbcable', mic_detail: 'Make the audio cable to get a virtual microphone.' });
        return f.cable;
      default: return null;
    }
  };
  if (fx.noBridge) return;
  window.appBridge = {
    invoke(cmd, args = {}) {
      // The real bridge carries JSON: anything that does not survive the trip would be lost.
      const sent = JSON.parse(JSON.stringify(args));
      window.__calls.push({ cmd, args: sent });
      const run = () => new Promise((resolve, reject) => {
        try { resolve(clone(answer(cmd, sent))); } catch (e) { reject(typeof e === 'string' ? e : String(e)); }
      });
      const hold = window.__hold[cmd];
      return hold ? hold.then(run) : run();
    },
    listen(event, handler) {
      (window.__handlers[event] = window.__handlers[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    opener: {
      openUrl(url) {
        window.__calls.push({ cmd: 'plugin:opener|open_url', args: { url } });
        const f = window.__fx;
        if (f.errors && Object.prototype.hasOwnProperty.call(f.errors, 'open_url')) return Promise.reject(f.errors.open_url);
        return Promise.resolve();
      },
    },
  };
  window.__emit = (event, payload) => {
    for (const h of window.__handlers[event] || []) h({ event, id: 1, payload });
  };
}

// One page per test: collects console errors, page errors, policy violations and requests.
async function openPage(browser, base, fx, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1180, height: 760 },
    colorScheme: opts.colorScheme || 'light',
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base }).catch(() => {});
  const page = await context.newPage();
  const log = { errors: [], requests: [] };
  page.on('console', m => { if (m.type() === 'error') log.errors.push('console: ' + m.text()); });
  page.on('pageerror', e => log.errors.push('pageerror: ' + e.message));
  page.on('request', r => log.requests.push(r.url()));
  await page.addInitScript(bridgeScript, fx);
  await page.goto(base + '/index.html');
  if (opts.started === false) {
    await page.waitForLoadState('load');
    await page.waitForTimeout(200);
  } else {
    await page.waitForFunction(() => document.querySelector('#nav button') || document.querySelector('#main .card'));
  // The listeners are installed right after the first redraw.
    await page.waitForFunction(() => Object.keys(window.__handlers).length >= 10 || document.querySelector('#main .card h3'));
  }
  const problems = async () => {
    const csp = await page.evaluate(() => window.__csp || []);
    const foreign = log.requests.filter(u => !u.startsWith(base + '/') && !u.startsWith('data:'));
    return [...log.errors, ...csp.map(c => 'csp: ' + c), ...foreign.map(u => 'foreign request: ' + u)];
  };
  return { page, context, log, problems, close: () => context.close() };
}

async function emit(page, event, payload) {
  await page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
}

async function calls(page, cmd) {
  return page.evaluate(c => window.__calls.filter(x => x.cmd === c), cmd);
}

async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.evaluate(() => document.fonts.ready);
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
}

module.exports = { startServer, launch, openPage, emit, calls, screenshot, UI_DIR, CSP };
