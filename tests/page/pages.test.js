// The window page in headless Chromium, under the window's security policy, with a stand-in bridge.
'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const h = require('./harness');
const fx = require('./fixtures');

let server, base, browser;
before(async () => {
  ({ server, base } = await h.startServer());
  browser = await h.launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const PAGE_IDS = ['home', 'screen', 'share', 'camera', 'audio', 'setup', 'obs', 'settings'];

async function open(fixture, opts) {
  return h.openPage(browser, base, fixture, opts);
}

async function go(page, id) {
  await page.click(`#nav [data-nav="${id}"]`);
  await page.waitForSelector(`#nav [data-nav="${id}"].active`);
}

const text = (page, sel) => page.$eval(sel, el => el.textContent);
const count = (page, sel) => page.$$eval(sel, els => els.length);

function connected(over = {}) {
  return fx.fixture({
    state: { session: fx.sessionInfo(), ...over.state },
    stats: { width: 1920, height: 1080, latency_us: 45000, vcam_device: 'Tamsorin Virtual Camera', frames: 100, bytes: 1000000, ...over.stats },
    xfer: over.xfer,
  });
}

describe('pages', () => {
  test('every page renders from each fixture without errors or policy violations', async () => {
    const cases = [
      ['no phone', fx.fixture()],
      ['no phone, nothing set up, no network', fx.fixture({ state: { ...fx.unready(), ips: [] }, xfer: { connected: false, items: [], messages: [] } })],
      ['camera session', connected()],
      ['screen session', connected({ state: { session: fx.sessionInfo({ config: { video: { enabled: true, facing: 'screen' } } }) } })],
      ['session without stream configuration', connected({ state: { session: fx.sessionInfo({ config: null }) } })],
      ['Bengali', fx.fixture({ state: { settings: { language: 'bn' } } })],
      ['unknown language', fx.fixture({ state: { settings: { language: 'fr' } } })],
    ];
    for (const [name, fixture] of cases) {
      const p = await open(fixture);
      await h.emit(p.page, 'phone_status', fx.phoneStatus());
      await h.emit(p.page, 'preview', fx.previewPicture());
      for (const id of PAGE_IDS) {
        await go(p.page, id);
        assert.ok((await text(p.page, '#main .page-title')).length > 0, `${name}/${id} has a title`);
      }
      assert.deepEqual(await p.problems(), [], name);
      await p.close();
    }
  });

  test('a snapshot whose language is empty or unknown draws English; "bn" draws Bengali', async () => {
    for (const [lang, home] of [['', 'Home'], ['fr', 'Home'], ['bn', 'হোম']]) {
      const p = await open(fx.fixture({ state: { settings: { language: lang } } }));
      assert.equal(await text(p.page, '#nav [data-nav="home"] span'), home, lang);
      await p.close();
    }
  });

  test('the policy blocks inline script and foreign loads; the page uses neither', async () => {
    const p = await open(fx.fixture());
    const html = await p.page.content();
    assert.doesNotMatch(html, /\son[a-z]+=/i, 'no handler attributes');
    const inline = await p.page.$$eval('script', els => els.filter(s => !s.src).length);
    assert.equal(inline, 0);
    // The policy really is in force: an injected inline script does not run.
    await p.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true';
      document.body.appendChild(s);
    });
    assert.equal(await p.page.evaluate(() => window.__inlineRan === true), false);
    const foreign = p.log.requests.filter(u => !u.startsWith(base));
    assert.deepEqual(foreign, []);
    await p.close();
  });
});

describe('shell', () => {
  test('navigation order, labels, active button and badges', async () => {
    const p = await open(fx.fixture({ state: fx.unready() }));
    const nav = await p.page.$$eval('#nav .nav-btn', els => els.map(e => [e.dataset.nav, e.querySelector('span').textContent]));
    assert.deepEqual(nav, [['home', 'Home'], ['screen', 'Screen share'], ['share', 'Share'], ['camera', 'Camera'],
      ['audio', 'Audio'], ['setup', 'Setup'], ['obs', 'OBS & apps'], ['settings', 'Settings']]);
    assert.equal(await count(p.page, '#nav [data-nav="setup"] .dot.wait'), 1, 'setup badge while not ready');
    assert.equal(await count(p.page, '#nav .nav-btn.active'), 1);
    assert.equal(await text(p.page, '#conn b'), 'Waiting for phone');
    assert.equal(await text(p.page, '#conn .muted'), 'STUDIO-PC');

    // Unread: a new incoming batch and an incoming text count once each; progress and outgoing do not.
    await h.emit(p.page, 'transfer', { kind: 'item', item: fx.item({ id: 'in-9', dir: 'in', state: 'active' }) });
    await h.emit(p.page, 'transfer', { kind: 'item', item: fx.item({ id: 'in-9', dir: 'in', state: 'active', bytes_done: 30000000 }) });
    await h.emit(p.page, 'transfer', { kind: 'item', item: fx.item({ id: 'out-5-5', dir: 'out' }) });
    await h.emit(p.page, 'transfer', { kind: 'message', message: { dir: 'in', text: 'hello', at_ms: 1 } });
    await h.emit(p.page, 'transfer', { kind: 'message', message: { dir: 'out', text: 'bye', at_ms: 2 } });
    assert.equal(await text(p.page, '#nav [data-nav="share"] .badge-count'), '2');
    await p.page.click('#main [data-nav-go="setup"]');
    await p.page.waitForSelector('#nav [data-nav="setup"].active');
    assert.equal(await text(p.page, '#nav [data-nav="share"] .badge-count'), '2', 'data-nav-go keeps unread');
    await go(p.page, 'share');
    assert.equal(await count(p.page, '#nav .badge-count'), 0, 'opening Share clears unread');
    await p.close();

    const q = await open(connected({ state: { session: fx.sessionInfo({ config: { video: { enabled: true, facing: 'screen' } } }) } }));
    assert.equal(await count(q.page, '#nav [data-nav="screen"] .dot.on'), 1, 'screen badge while sharing');
    assert.equal(await count(q.page, '#nav [data-nav="setup"] .dot'), 0);
    assert.equal(await text(q.page, '#conn b'), 'Pixel 8');
    assert.equal(await count(q.page, '#main .screen-card'), 1, 'Home shows the screen card');
    assert.equal(await count(q.page, '#main [data-ctl="switch_camera"]'), 0, 'and no camera controls');
    await go(q.page, 'screen');
    assert.equal(await q.page.$eval('#main [data-fullscreen]', b => b.disabled), false);
    await q.close();
  });

  test('an attack shows one lasting notice on every page until the state clears it', async () => {
    const notices = () => p.page.$$eval('.attack-notice', els => els.map(e => e.textContent));
    const p = await open(fx.fixture({ state: { attack: { bounds: true, pin_budget: true, addresses: 23 } } }));
    for (const id of PAGE_IDS) {
      await go(p.page, id);
      const n = await notices();
      assert.equal(n.length, 1, id);
      for (const part of ['Someone on the network is trying to get into this PC', 'the PC closes them',
        'Pairing by PIN is paused', 'Addresses taking part: 23.', 'Phones you paired before still connect.'])
        assert.ok(n[0].includes(part), `${id}: ${part} in ${n[0]}`);
    }
    // Many events of the attack, one notice; and no toast of its own.
    for (let i = 0; i < 5; i++) await h.emit(p.page, 'settings_changed', null);
    await p.page.waitForFunction(() => window.__calls.filter(c => c.cmd === 'get_state').length >= 6);
    assert.equal((await notices()).length, 1);
    assert.equal(await count(p.page, '#toasts .toast'), 0);
    // Only the kind under way is named.
    await p.page.evaluate(() => { window.__fx.state.attack = { bounds: false, pin_budget: true, addresses: 2 }; });
    await h.emit(p.page, 'settings_changed', null);
    await p.page.waitForFunction(() => (document.querySelector('.attack-notice') || {}).textContent?.includes(': 2.'));
    assert.ok(!(await notices())[0].includes('closes them'));
    // The attack is over: the notice goes.
    await p.page.evaluate(() => { window.__fx.state.attack = null; });
    await h.emit(p.page, 'settings_changed', null);
    await p.page.waitForFunction(() => !document.querySelector('.attack-notice'));
    // A malformed count reaches the markup only as a number.
    await p.page.evaluate(() => { window.__fx.state.attack = { bounds: true, addresses: '<img src=x>' }; });
    await h.emit(p.page, 'settings_changed', null);
    await p.page.waitForSelector('.attack-notice');
    assert.ok((await notices())[0].includes('Addresses taking part: 0.'));
    assert.deepEqual(await p.problems(), []);
    await p.close();
    // In Bengali.
    const b = await open(fx.fixture({ state: { settings: { language: 'bn' }, attack: { bounds: true, pin_budget: false, addresses: 4 } } }));
    const bn = await b.page.$eval('.attack-notice', e => e.textContent);
    assert.ok(bn.includes('নেটওয়ার্কে কেউ') && bn.includes('অংশ নেওয়া ঠিকানা: 4') && bn.includes('আগে পেয়ার করা ফোন'), bn);
    await b.close();
  });

  test('session events: one notice per connection, refresh, and the end clears preview and status', async () => {
    const f = fx.fixture();
    const p = await open(f);
    const toasts = () => p.page.$$eval('#toasts .toast', els => els.map(e => e.textContent));
    await p.page.evaluate(s => { window.__fx.state.session = s; }, fx.sessionInfo());
    await h.emit(p.page, 'session', fx.sessionInfo());
    await p.page.waitForSelector('#disconnect');
    await h.emit(p.page, 'session', fx.sessionInfo());
    await p.page.waitForFunction(() => window.__calls.filter(c => c.cmd === 'get_state').length >= 3);
    assert.deepEqual(await toasts(), ['Pixel 8 connected']);
    await h.emit(p.page, 'preview', fx.previewPicture());
    await p.page.waitForSelector('#pv');
    await p.page.evaluate(() => { window.__fx.state.session = null; });
    await h.emit(p.page, 'session', null);
    await p.page.waitForFunction(() => !document.querySelector('#disconnect'));
    assert.deepEqual(await toasts(), ['Pixel 8 connected', 'Phone disconnected']);
    assert.deepEqual(await p.page.evaluate(() => [S.preview, S.phone]), [null, null]);
    await h.emit(p.page, 'session', null);
    await p.page.waitForTimeout(50);
    assert.equal((await toasts()).length, 2, 'a null session when none was known gives no notice');
    await h.emit(p.page, 'toast', 'Phone X entered a wrong PIN');
    assert.ok((await toasts()).includes('Phone X entered a wrong PIN'));
    await h.emit(p.page, 'toast', 'pairing_paused');
    assert.ok((await toasts()).includes('Pairing is paused for a minute: too many wrong PINs were tried.'));
    await p.close();
  });

  test('a settings file the core could not read is told once, in a notice that stays until closed', async () => {
    const kept = '/home/me/.config/Tamsorin/settings.json.unreadable-20261231-180102';
    const p = await open(fx.fixture({ state: { settings_unreadable: { kept, reason: 'trailing characters' } } }));
    const notices = () => p.page.$$eval('#toasts .toast-lasting', els => els.map(e => e.querySelector('span').textContent));
    await p.page.waitForSelector('#toasts .toast-lasting');
    assert.deepEqual(await notices(), ['The settings file could not be read, so the default settings are in use. ' +
      'The old file, trusted phones included, was kept as: ' + kept]);
    // Every later snapshot carries it too; the notice is not repeated.
    await p.page.evaluate(() => { S.state.__seen = true; });
    await h.emit(p.page, 'settings_changed', null);
    await p.page.waitForFunction(() => S.state && !S.state.__seen && S.state.settings_unreadable);
    assert.equal((await notices()).length, 1);
    await p.page.click('#toasts .toast-lasting .toast-close');
    assert.equal(await count(p.page, '#toasts .toast-lasting'), 0);
    await p.close();

    const q = await open(fx.fixture({ state: { settings_unreadable: { kept: null, reason: 'not UTF-8 text' } } }));
    await q.page.waitForSelector('#toasts .toast-lasting');
    assert.equal(await q.page.$eval('#toasts .toast-lasting span', e => e.textContent),
      'The settings file could not be read, so the default settings are in use. ' +
      'The old file could not be kept aside and is replaced at the next change.');
    await q.close();

    const r = await open(fx.fixture());
    await r.page.waitForFunction(() => window.__calls.some(c => c.cmd === 'get_state'));
    assert.equal(await count(r.page, '#toasts .toast-lasting'), 0, 'no notice when the file read well');
    await r.close();
  });

  test('session events count in the order they arrive, even before the first re-read comes back', async () => {
    const p = await open(fx.fixture());
    const toasts = () => p.page.$$eval('#toasts .toast', els => els.map(e => e.textContent));
    const gets = () => p.page.evaluate(() => window.__calls.filter(c => c.cmd === 'get_state').length);
    const hold = () => p.page.evaluate(() => { window.__hold.get_state = new Promise(r => { window.__release = r; }); });
    const release = () => p.page.evaluate(() => { delete window.__hold.get_state; window.__release(); });

    // The accept and the stream configuration, both before any reply.
    await hold();
    await p.page.evaluate(s => { window.__fx.state.session = s; }, fx.sessionInfo());
    const n = await gets();
    await h.emit(p.page, 'session', fx.sessionInfo());
    await h.emit(p.page, 'session', fx.sessionInfo({ config: null }));
    await release();
    await p.page.waitForSelector('#disconnect');
    await p.page.waitForFunction(k => window.__calls.filter(c => c.cmd === 'get_state').length >= k + 2, n);
    assert.deepEqual(await toasts(), ['Pixel 8 connected']);

    // A session that ends before its first re-read: it still says so, and its battery is gone.
    await p.page.evaluate(() => { window.__fx.state.session = null; });
    await h.emit(p.page, 'session', null);
    await p.page.waitForFunction(() => !document.querySelector('#disconnect'));
    await hold();
    await h.emit(p.page, 'session', fx.sessionInfo({ device_name: 'Galaxy S23' }));
    await h.emit(p.page, 'phone_status', fx.phoneStatus({ battery: 12, charging: false }));
    await h.emit(p.page, 'session', null);
    await p.page.evaluate(s => { window.__fx.state.session = s; }, fx.sessionInfo({ device_name: 'Pixel 8' }));
    await h.emit(p.page, 'session', fx.sessionInfo({ device_name: 'Pixel 8' }));
    await release();
    await p.page.waitForSelector('#disconnect');
    await p.page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length >= 5);
    assert.deepEqual(await toasts(), ['Pixel 8 connected', 'Phone disconnected', 'Galaxy S23 connected',
      'Phone disconnected', 'Pixel 8 connected']);
    assert.equal(await p.page.evaluate(() => S.phone), null, "the ended session's status does not carry over");
    assert.equal(await text(p.page, '.stats .stat:last-child b'), '—');
    await p.close();
  });

  test('controls send their commands and settings patches', async () => {
    const p = await open(connected());
    await h.emit(p.page, 'phone_status', fx.phoneStatus({ torch: false }));
    await p.page.click('[data-ctl="switch_camera"]');
    await p.page.click('[data-ctl="torch"]');
    await p.page.$eval('#zoom', el => { el.value = '3.2'; el.dispatchEvent(new Event('input')); });
    assert.equal(await text(p.page, '#zoomv'), '3.2×');
    await p.page.$eval('#exposure', el => { el.value = '-2'; el.dispatchEvent(new Event('input')); });
    await p.page.click('.switch:has([data-setting="speaker_enabled"])');
    await p.page.waitForFunction(() => window.__calls.some(c => c.cmd === 'update_settings'));
    const ctl = (await h.calls(p.page, 'send_control')).map(c => c.args);
    assert.deepEqual(ctl, [{ cmd: 'switch_camera', value: null }, { cmd: 'torch', value: true },
      { cmd: 'zoom', value: 3.2 }, { cmd: 'exposure', value: -2 }]);
    assert.deepEqual((await h.calls(p.page, 'update_settings')).map(c => c.args), [{ patch: { speaker_enabled: true } }]);

    await go(p.page, 'camera');
    await p.page.click('[data-rot="270"]');
    await p.page.waitForSelector('[data-rot="270"].on');
    await p.page.click('[data-rotate]');
    await p.page.waitForSelector('[data-rot="0"].on');
    await p.page.click('[data-toggle="flip"]');
    await p.page.waitForSelector('[data-toggle="flip"].on');
    const box = await p.page.$('#pv').catch(() => null);
    assert.equal(box, null, 'no picture before the first preview');
    await h.emit(p.page, 'preview', fx.previewPicture());
    const pv = await p.page.waitForSelector('#pv');
    const r = await pv.boundingBox();
    await p.page.mouse.click(r.x + r.width / 4, r.y + r.height / 2);
    const patches = (await h.calls(p.page, 'update_settings')).map(c => c.args.patch);
    assert.deepEqual(patches.slice(1), [{ rotation: 270 }, { rotation: 0 }, { flip: true }]);
    const focus = (await h.calls(p.page, 'send_control')).pop().args;
    assert.equal(focus.cmd, 'focus_at');
    assert.ok(Math.abs(focus.value.x - 0.25) < 0.01 && Math.abs(focus.value.y - 0.5) < 0.01, JSON.stringify(focus));
    await p.page.click('#nav [data-nav="home"]');
    await p.page.click('#disconnect');
    assert.equal((await h.calls(p.page, 'disconnect')).length, 1);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('a preview with no new picture loses its LIVE badge after about three seconds, and the next picture brings it back', async () => {
    const p = await open(connected());
    await h.emit(p.page, 'preview', fx.previewPicture('one'));
    await p.page.waitForSelector('#pv');
    assert.equal(await count(p.page, '.preview .overlay .live'), 1);
    // Pictures that keep coming, for longer than the badge waits, keep it all along.
    const fed = await p.page.evaluate(pic => new Promise(resolve => {
      let lost = false, n = 0;
      const watch = new MutationObserver(() => { if (!document.querySelector('.preview .live')) lost = true; });
      watch.observe(document.querySelector('#main'), { childList: true, subtree: true });
      const feed = setInterval(() => {
        window.__emit('preview', pic);
        if (++n < 16) return;
        clearInterval(feed);
        watch.disconnect();
        window.__lastPicture = performance.now();
        resolve(lost);
      }, 300);
    }), fx.previewPicture('two'));
    assert.equal(fed, false, 'the badge went while pictures came');
    await p.page.waitForSelector('.preview .live', { state: 'detached', timeout: 8000 });
    const after = await p.page.evaluate(() => performance.now() - window.__lastPicture);
    assert.ok(after >= 2900 && after <= 6000, `the badge went ${Math.round(after)} ms after the last picture`);
    // A redraw keeps it off; the next picture puts it back at once.
    await go(p.page, 'camera');
    await go(p.page, 'home');
    assert.equal(await count(p.page, '.preview .live'), 0);
    await h.emit(p.page, 'preview', fx.previewPicture('three'));
    assert.equal(await count(p.page, '.preview .overlay .live'), 1);
    assert.equal(await p.page.$eval('.preview .overlay', o => o.firstElementChild.className), 'live');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('the waiting dot pulses from 1 to .35 at the half and back over 1.6 s, without end, in few steps', async () => {
    const p = await open(fx.fixture({ state: fx.unready() }));
    for (const sel of ['#conn .dot.wait', '#nav [data-nav="setup"] .dot.wait']) {
      const r = await p.page.$eval(sel, dot => {
        const [a] = dot.getAnimations();
        const timing = a.effect.getTiming();
        const frames = a.effect.getKeyframes().map(k => [k.offset, k.opacity]).sort((x, y) => x[0] - y[0]);
        a.pause();
        const at = ms => { a.currentTime = ms; return Number(getComputedStyle(dot).opacity); };
        const levels = new Set();
        for (let ms = 0; ms < 1600; ms += 5) levels.add(at(ms));
        return { name: a.animationName, duration: timing.duration, iterations: String(timing.iterations),
          frames, levels: levels.size, start: at(0), half: at(800), least: Math.min(...levels) };
      });
      assert.deepEqual([r.name, r.duration, r.iterations], ['pulse', 1600, 'Infinity'], sel);
      assert.deepEqual(r.frames, [[0, '1'], [0.5, '0.35'], [1, '1']], sel);
      assert.deepEqual([r.start, r.half, r.least], [1, 0.35, 0.35], sel);
      // Each level is a repaint: a handful a second, not one per display frame.
      assert.ok(r.levels >= 8 && r.levels <= 17, `${sel}: ${r.levels} opacity levels in a pulse`);
    }
    await p.close();
  });

  test('statistics and preview update in place', async () => {
    const p = await open(connected({ stats: { frames: 100, bytes: 1000000 } }));
    await h.emit(p.page, 'phone_status', fx.phoneStatus());
    await p.page.evaluate(() => { document.querySelector('.preview').dataset.mark = 'kept'; });
    await h.emit(p.page, 'preview', fx.previewPicture('one'));
    await p.page.waitForSelector('#pv');
    await p.page.evaluate(() => { document.querySelector('.preview').dataset.mark = 'kept'; });
    const second = fx.previewPicture('two');
    await h.emit(p.page, 'preview', second);
    assert.equal(await p.page.$eval('#pv', i => i.src), second);
    assert.equal(await p.page.$eval('.preview', e => e.dataset.mark), 'kept', 'a preview only swaps the picture');

    // Two polls give the rates; the statistics row alone is replaced.
    await p.page.waitForFunction(() => window.__calls.filter(c => c.cmd === 'get_stats').length >= 1);
    await p.page.evaluate(() => { Object.assign(window.__fx.stats, { frames: 130, bytes: 1312500 }); });
    await p.page.waitForFunction(() => S.fps === 30, null, { timeout: 3000 });
    await p.page.waitForFunction(() => document.querySelector('.stats .stat b').textContent !== '—' &&
      document.querySelectorAll('.stats .stat b')[1].textContent === '30');
    const cells = await p.page.$$eval('.stats .stat b', els => els.map(e => e.textContent));
    assert.deepEqual(cells, ['1920×1080', '30', '2.5 Mbps', '23 ms', '76% ⚡']);
    assert.equal(await p.page.$eval('.preview', e => e.dataset.mark), 'kept', 'the poll redraws nothing else');

    // A battery change alone redraws nothing; a torch change redraws.
    await h.emit(p.page, 'phone_status', fx.phoneStatus({ battery: 50 }));
    await p.page.evaluate(() => { document.querySelector('.preview').dataset.mark = 'kept'; });
    await h.emit(p.page, 'phone_status', fx.phoneStatus({ battery: 40, zoom: 2 }));
    assert.equal(await p.page.$eval('.preview', e => e.dataset.mark), 'kept');
    await h.emit(p.page, 'phone_status', fx.phoneStatus({ battery: 40, torch: true }));
    assert.equal(await p.page.$eval('.preview', e => e.dataset.mark ?? null), null);
    assert.equal(await count(p.page, '[data-ctl="torch"].on[data-val="false"]'), 1);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('statistics row and preview box rules', async () => {
    const p = await open(connected());
    const row = (state) => p.page.evaluate(st => {
      Object.assign(S, { fps: st.fps ?? 0, kbps: st.kbps ?? 0, stats: st.stats ?? {}, phone: st.phone ?? null });
      const d = document.createElement('div');
      d.innerHTML = statsRow();
      return [...d.querySelectorAll('.stat b')].map(b => b.textContent);
    }, state);
    const cases = [
      [{ stats: { latency_us: 45000 } }, 3, '23 ms'],
      [{ stats: { latency_us: 999 } }, 3, '0 ms'],
      [{ stats: { latency_us: 0 } }, 3, '—'],
      [{ kbps: 1000 }, 2, '1000 kbps'],
      [{ kbps: 2500 }, 2, '2.5 Mbps'],
      [{ kbps: 0 }, 2, '—'],
      [{ fps: 29.6 }, 1, '30'],
      [{ stats: { width: 0, height: 0 } }, 0, '—'],
      [{ stats: { width: 1280, height: 720 } }, 0, '1280×720'],
      [{ phone: { battery: 0 } }, 4, '0%'],
      [{ phone: { battery: 80, charging: true } }, 4, '80% ⚡'],
      [{ phone: {} }, 4, '—'],
      [{ phone: { battery: null } }, 4, '—'],
      [{ phone: 'not an object' }, 4, '—'],
    ];
    for (const [st, cell, want] of cases) assert.equal((await row(st))[cell], want, JSON.stringify(st));

    const controls = ph => p.page.evaluate(x => {
      S.phone = x;
      const d = document.createElement('div');
      d.innerHTML = quickControls();
      const z = d.querySelector('#zoom'), e = d.querySelector('#exposure');
      return { zoom: z && [z.min, z.max, z.value, d.querySelector('#zoomv').textContent], exposure: e && [e.min, e.max, e.value] };
    }, ph);
    assert.deepEqual(await controls({ zoom_max: 1 }), { zoom: null, exposure: null });
    assert.deepEqual((await controls({ zoom_max: 25 })).zoom, ['1', '10', '1', '1.0×']);
    assert.deepEqual((await controls({ zoom_max: 4, zoom: 0 })).zoom, ['1', '4', '1', '1.0×']);
    assert.deepEqual((await controls({ exposure_min: 2, exposure_max: 2 })).exposure, null);
    assert.deepEqual((await controls({ exposure_min: -3, exposure_max: 3 })).exposure, ['-3', '3', '0']);

    const box = (state, preview) => p.page.evaluate(([st, pv]) => {
      window.__fx.state = st;
      S.state = st; S.preview = pv;
      const d = document.createElement('div');
      d.innerHTML = previewBox();
      return { pic: !!d.querySelector('#pv'), text: d.querySelector('.empty')?.textContent ?? null, live: !!d.querySelector('.live') };
    }, [state, preview]);
    const pic = fx.previewPicture();
    assert.deepEqual(await box(fx.state({ settings: { preview_enabled: false }, session: fx.sessionInfo() }), pic),
      { pic: false, text: 'The preview is turned off in Settings.', live: true });
    assert.deepEqual(await box(fx.state({ session: fx.sessionInfo() }), pic), { pic: true, text: null, live: true });
    assert.deepEqual(await box(fx.state({ session: fx.sessionInfo({ config: null }) }), pic),
      { pic: false, text: 'No video from the phone. Start the camera or Screen mode on the phone.', live: false });
    assert.deepEqual(await box(fx.state({ session: fx.sessionInfo() }), null), { pic: false, text: 'Waiting for phone…', live: true });
    await p.close();
  });

  test('the connect card says the PC is in the phone app list only while it is announced, else why not', async () => {
    const EN_LISTED = 'Your PC also appears automatically in the phone app list. When asked, enter this PIN:';
    const EN_PIN = 'Scan the code or enter an address instead. When asked, enter this PIN:';
    const cases = [
      ['announced', { announced: true, reason: '', detail: '' }, 'en', EN_LISTED],
      ['a core without the field', undefined, 'en', EN_LISTED],
      ['no daemon', { announced: false, reason: 'no_daemon', detail: 'Daemon not running' }, 'en',
        'Your PC is not announced in the phone app list: the Avahi daemon is not running. It appears there as soon as the daemon runs. ' + EN_PIN],
      ['daemon starting', { announced: false, reason: 'starting', detail: '' }, 'en',
        'Your PC is not announced in the phone app list yet: the Avahi daemon is starting. ' + EN_PIN],
      ['refused, with the daemon\'s words as text', { announced: false, reason: 'failed', detail: '<b>Local</b> name collision' }, 'en',
        'Your PC is not announced in the phone app list: the Avahi daemon refused it. (<b>Local</b> name collision) ' + EN_PIN],
      ['a reason the page does not know', { announced: false, reason: '__proto__', detail: 7 }, 'en',
        'Your PC is not announced in the phone app list: the Avahi daemon refused it. ' + EN_PIN],
      ['no daemon, Bengali', { announced: false, reason: 'no_daemon', detail: 'Daemon not running' }, 'bn',
        'আপনার পিসি ফোনের অ্যাপের তালিকায় দেখানো হচ্ছে না: Avahi ডেমন চলছে না। ডেমন চালু হলেই পিসি সেখানে দেখা যাবে। ' +
        'তার বদলে কোডটি স্ক্যান করুন বা একটি ঠিকানা লিখুন। জানতে চাইলে এই PIN দিন:'],
    ];
    for (const [name, discovery, language, want] of cases) {
      const p = await open(fx.fixture({ state: { discovery, settings: { language } } }));
      assert.equal(await text(p.page, '#main .connect p.small.muted'), want, name);
      assert.equal(await count(p.page, '#main .connect p.small.muted b'), 0, name);
      assert.deepEqual(await p.problems(), [], name);
      await p.close();
    }
    // Once the daemon runs, the next re-read of the state puts the usual line back.
    const p = await open(fx.fixture({ state: { discovery: { announced: false, reason: 'no_daemon', detail: '' } } }));
    await p.page.evaluate(() => { window.__fx.state.discovery = { announced: true, reason: '', detail: '' }; recheck(); });
    await p.page.waitForFunction(t => document.querySelector('#main .connect p.small.muted').textContent === t, EN_LISTED);
    await p.close();
  });

  test('the 15 s re-check runs only without a phone on Home or Setup', async () => {
    const run = async (fixture, pageId) => {
      const p = await open(fixture);
      if (pageId !== 'home') await go(p.page, pageId);
      const before = (await h.calls(p.page, 'get_state')).length;
      await p.page.evaluate(() => recheck());
      await p.page.waitForTimeout(50);
      const n = (await h.calls(p.page, 'get_state')).length - before;
      await p.close();
      return n;
    };
    assert.equal(await run(fx.fixture(), 'home'), 1);
    assert.equal(await run(fx.fixture(), 'setup'), 1);
    assert.equal(await run(fx.fixture(), 'camera'), 0);
    assert.equal(await run(connected(), 'home'), 0);
  });

  test('start-up that cannot reach the program: no bridge, or a state that is no object', async () => {
    const cases = [
      ['no bridge', { ...fx.fixture(), noBridge: true }, /bridge unavailable/],
      ['a null state', { ...fx.fixture(), state: null }, null],
      ['a text for a state', { ...fx.fixture(), state: 'not a state' }, null],
    ];
    for (const [name, fixture, shown] of cases) {
      const p = await open(fixture, { started: false });
      assert.equal(await count(p.page, '#nav button'), 0, name);
      assert.equal(await p.page.$eval('#conn', e => getComputedStyle(e).display), 'none', name);
      assert.equal(await text(p.page, '.brand b'), 'Tamsorin', name);
      if (shown) assert.match(await text(p.page, '#main'), shown, name);
      else assert.equal((await text(p.page, '#main')).trim(), '', name);
      assert.deepEqual(await p.page.evaluate(() => Object.keys(window.__handlers || {})), [], `${name}: no listener`);
      await p.page.waitForTimeout(1200);  // past the first statistics poll a started page would make
      assert.equal(await p.page.evaluate(() => (window.__calls || []).filter(c => c.cmd === 'get_stats').length), 0, `${name}: no timer`);
      assert.deepEqual(await p.problems(), [], name);
      await p.close();
    }
    // A transfer view that cannot be read does not stop the start.
    const q = await open(fx.fixture({ errors: { transfer_state: 'no transfers yet' } }));
    assert.equal(await count(q.page, '#nav button'), 8);
    await q.close();
  });

  test('a failing first state read leaves only the brand block', async () => {
    const p = await open(fx.fixture({ errors: { get_state: 'state is not managed' } }));
    assert.equal(await count(p.page, '#nav button'), 0);
    assert.equal(await p.page.$eval('#conn', e => getComputedStyle(e).display), 'none');
    assert.match(await text(p.page, '#main'), /state is not managed/);
    assert.deepEqual(await p.page.evaluate(() => Object.keys(window.__handlers)), []);
    await p.close();
  });
});

describe('hostile input', () => {
  const H = `<img src=x class="pwn" data-pwn="1" onerror="window.__pwned=1">"'&<b class=pwn>`;
  const ATTR = `x" data-pwn="1" onclick="window.__pwned=1`;
  const hostileState = () => fx.state({
    pc_name: H, version: H, port: ATTR, pin: H, ips: [H, ATTR], site_url: ATTR,
    session: fx.sessionInfo({ device_name: H, model: H, address: ATTR, mic_device: H, speaker_device: ATTR,
      config: { video: { enabled: true, facing: H } } }),
    settings: { pc_name: ATTR, trusted: [{ id: ATTR, name: H }], language: 'en' },
    vcam: { ready: true, detail: H, fix: 'none' }, vcam_error: H,
    audio: { mic_ready: false, mic_detail: H, mic_fix: 'win_vbcable', speaker_ready: false, speaker_detail: H },
  });
  const hostilePhone = { battery: H, charging: true, torch: H, zoom: ATTR, zoom_max: `9"><i class="pwn"></i>`,
    exposure: H, exposure_min: ATTR, exposure_max: '5" data-pwn="1', facing: H };
  const hostileXfer = {
    connected: true, receive_dir: ATTR,
    items: [fx.item({ id: ATTR, name: H, error: H, state: 'queued' }), fx.item({ id: 'x', name: 'odd state', state: H }),
      fx.item({ id: 'in-1', dir: 'in', state: 'done', path: ATTR, name: H, files: H, bytes: H, bytes_done: ATTR })],
    messages: [{ dir: H, text: `${H} https://a.example/"onmouseover="x <x> https://b.example/?q=<b class=pwn>`, at_ms: H }],
  };

  test('markup in names, status values, file names and texts renders as text and adds no element or attribute', async () => {
    const p = await open({ state: hostileState(), stats: fx.stats({ vcam_device: H, width: H, height: ATTR, latency_us: H }), xfer: hostileXfer, errors: { send_text: H } });
    await h.emit(p.page, 'phone_status', hostilePhone);
    await h.emit(p.page, 'preview', `data:image/png;base64,AAAA" data-pwn="1`);
    const injected = () => p.page.evaluate(() =>
      document.querySelectorAll('.pwn, [data-pwn], [onerror], [onclick], [onmouseover], img[src="x"]').length + (window.__pwned ? 100 : 0));
    for (const id of PAGE_IDS) {
      await go(p.page, id);
      assert.equal(await injected(), 0, `page ${id}`);
    }
    await go(p.page, 'home');
    assert.equal(await text(p.page, '#conn b'), H, 'the name shows as text');
    assert.equal(await text(p.page, '#main .page-title'), H);
    await go(p.page, 'settings');
    assert.equal(await p.page.$eval('[data-forget]', b => b.dataset.forget), ATTR, 'the id survives as an attribute value');
    await p.page.click('[data-forget]');
    assert.deepEqual((await h.calls(p.page, 'forget_device')).map(c => c.args.id), [ATTR]);
    await go(p.page, 'share');
    assert.equal(await p.page.$eval('[data-cancel]', b => b.dataset.cancel), ATTR);
    assert.equal(await p.page.$eval('[data-reveal]', b => b.dataset.reveal), ATTR);
    assert.equal(await p.page.$eval('.recv-path', e => e.title), ATTR);
    const links = await p.page.$$eval('a[data-link]', as => as.map(a => a.dataset.link));
    assert.deepEqual(links, ['https://a.example/', 'https://b.example/?q=']);
    // Events and notices with markup.
    await h.emit(p.page, 'transfer', { kind: 'message', message: { dir: 'in', text: H, at_ms: 0 } });
    await h.emit(p.page, 'transfer', { kind: 'item', item: fx.item({ id: 'in-2', dir: 'in', name: H, state: 'active' }) });
    await h.emit(p.page, 'toast', H);
    await h.emit(p.page, 'session', fx.sessionInfo({ device_name: H }));
    await p.page.fill('#shareText', 'x');
    await p.page.click('#sendText');
    await p.page.waitForTimeout(250);
    assert.equal(await injected(), 0, 'after events');
    const toasts = await p.page.$$eval('#toasts .toast', els => els.map(e => e.textContent));
    assert.ok(toasts.includes(H) && toasts.includes('Phone shared: ' + H.slice(0, 80)), JSON.stringify(toasts));
    assert.deepEqual((await p.problems()).filter(x => !x.startsWith('console: Failed to load resource')), []);
    await p.close();
  });

  test('status values are coerced to numbers before they reach markup', async () => {
    const p = await open(connected());
    await h.emit(p.page, 'phone_status', { battery: '55', zoom_max: '4', zoom: '2.5', exposure_min: '-2', exposure_max: '2', exposure: '1' });
    assert.equal((await p.page.$$eval('.stats .stat b', els => els.map(e => e.textContent)))[4], '55%');
    assert.deepEqual(await p.page.$eval('#zoom', z => [z.max, z.value]), ['4', '2.5']);
    assert.equal(await text(p.page, '#zoomv'), '2.5×');
    assert.equal(await text(p.page, '#expv'), '1');
    await p.close();
  });

  test('look-ups use own keys: "__proto__" or "constructor" as error or state fall back', async () => {
    const p = await open(fx.fixture());
    const r = await p.page.evaluate(() => [errText('__proto__'), errText('constructor'), errText('not_connected'),
      errText('send_failed'), stateLabel({ state: 'constructor' }), stateLabel({ state: '__proto__', dir: 'in' }),
      t('toString'), icon('constructor') === icon('help'), icon('__proto__') === icon('help')]);
    assert.deepEqual(r, ['__proto__', 'constructor', 'Phone is not connected', 'send_failed', 'constructor', '__proto__',
      'toString', true, true]);
    await p.close();
  });
});

describe('share page', () => {
  test('sending text: Ctrl+Enter, as typed, box emptied; blank sends nothing; errors translated', async () => {
    const p = await open(fx.fixture());
    await go(p.page, 'share');
    await p.page.fill('#shareText', '   \n  ');
    await p.page.press('#shareText', 'Control+Enter');
    assert.equal((await h.calls(p.page, 'send_text')).length, 0);
    await p.page.fill('#shareText', '  hello there ');
    await p.page.press('#shareText', 'Control+Enter');
    await p.page.waitForFunction(() => document.querySelector('#shareText').value === '');
    assert.deepEqual((await h.calls(p.page, 'send_text')).map(c => c.args.text), ['  hello there ']);

    // A half-typed text survives a redraw of the page (a link event).
    await p.page.fill('#shareText', 'half typed');
    await h.emit(p.page, 'transfer', { kind: 'link', connected: true });
    assert.equal(await p.page.$eval('#shareText', e => e.value), 'half typed');

    await p.page.evaluate(() => { window.__fx.errors.send_text = 'not_connected'; window.__fx.state.settings.language = 'bn'; });
    await p.page.evaluate(() => saveSettings({ language: 'bn' }, true));
    await p.page.click('#sendText');
    await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some(t => t.textContent === 'ফোন কানেক্টেড নয়'));
    assert.equal(await p.page.$eval('#shareText', e => e.value), 'half typed', 'a failed send keeps the text');
    await p.page.evaluate(() => { window.__fx.errors.send_text = 'send_failed'; });
    await p.page.click('#sendText');
    await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some(t => t.textContent === 'send_failed'));
    await p.close();
  });

  test('received list, links, copy, cancel, reveal, clear and the receive folder', async () => {
    const p = await open(fx.fixture());
    await go(p.page, 'share');
    const rows = await p.page.$$eval('#xferList .xfer', els => els.map(e => [e.className, e.querySelector('.chip').textContent,
      e.querySelector('.bar i').style.width, e.querySelector('.small').textContent, !!e.querySelector('[data-cancel]'), !!e.querySelector('[data-reveal]')]));
    assert.deepEqual(rows, [
      ['xfer active', 'Sending 40%', '40%', '20.0 MB / 50.0 MB', true, false],
      ['xfer done', 'Done', '100%', '28.6 MB / 28.6 MB · 12/12 files', false, true],
      ['xfer failed', 'Failed', '38%', '390.6 KB / 1024.0 KB · disconnected', false, false],
    ]);
    await p.page.click('[data-cancel]');
    await p.page.click('[data-reveal]');
    const msg = await p.page.$$eval('#msgList .msg', els => els.map(e => [e.className, e.querySelectorAll('a[data-link]').length, e.querySelector('[data-open-link]')?.dataset.openLink ?? null]));
    assert.deepEqual(msg, [['msg in', 2, 'https://example.org/a?b=1&c=2'], ['msg out', 0, null]]);
    await p.page.click('#msgList a[data-link] >> nth=1');
    await p.page.click('[data-open-link]');
    await p.page.click('[data-copy-msg="1"]');
    await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some(t => t.textContent === 'Copied'));
    assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()), 'Meeting notes:\n  line two');
    assert.deepEqual((await h.calls(p.page, 'cancel_transfer')).map(c => c.args), [{ id: 'out-1766350000000-0' }]);
    assert.deepEqual((await h.calls(p.page, 'open_received')).map(c => c.args), [{ path: '/home/me/Downloads/Tamsorin/Photos' }]);
    assert.deepEqual((await h.calls(p.page, 'open_link')).map(c => c.args.url), ['http://example.com/x', 'https://example.org/a?b=1&c=2']);

    await p.page.evaluate(() => { window.__fx.chosenDir = '/data/inbox'; });
    await p.page.click('#changeRecv');
    await p.page.waitForFunction(() => document.querySelector('.recv-path span').textContent === '/data/inbox');
    await p.page.click('#openRecv');
    assert.deepEqual((await h.calls(p.page, 'open_received')).pop().args, { path: null });
    await p.page.evaluate(() => { window.__fx.xfer = { connected: true, items: [], messages: [], receive_dir: '/data/inbox' }; });
    await p.page.click('#clearXfers');
    await p.page.waitForFunction(() => !document.querySelector('#clearXfers') && document.querySelectorAll('.msg').length === 0);

    // An incoming text: notice with the first 80 characters, the history keeps it whole.
    const long = 'x'.repeat(100);
    await h.emit(p.page, 'transfer', { kind: 'message', message: { dir: 'in', text: long, at_ms: 5 } });
    assert.equal(await text(p.page, '#msgList .msg-text'), long);
    assert.ok(await p.page.$$eval('.toast', (els, want) => els.some(e => e.textContent === want), 'Phone shared: ' + 'x'.repeat(80)));
    assert.equal(await count(p.page, '#nav .badge-count'), 0, 'on the Share page nothing counts as unread');
    for (let i = 0; i < 61; i++) await h.emit(p.page, 'transfer', { kind: 'message', message: { dir: 'out', text: 'm' + i, at_ms: i } });
    assert.equal(await p.page.evaluate(() => S.xfer.messages.length), 60);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('item events repaint the list at most once per 120 ms and never the page', async () => {
    const p = await open(fx.fixture({ xfer: { items: [] } }));
    await go(p.page, 'share');
    await p.page.evaluate(() => {
      window.__paints = 0;
      document.querySelector('#main').dataset.mark = 'kept';
      new MutationObserver(() => { window.__paints += 1; }).observe(document.querySelector('#xferList'), { childList: true });
    });
    const early = await p.page.evaluate(async items => {
      for (const it of items) window.__emit('transfer', { kind: 'item', item: it });
      const n = S.xfer.items.length;
      await new Promise(r => setTimeout(r, 30));
      return [window.__paints, n];
    }, Array.from({ length: 20 }, (_, i) => fx.item({ id: 'out-1-' + (i % 4), bytes_done: i * 1000000 })));
    assert.deepEqual(early, [0, 4], 'the data changes at once, the list is not painted yet');
    await p.page.waitForFunction(() => document.querySelectorAll('#xferList .xfer').length === 4, null, { timeout: 1000 });
    await p.page.waitForTimeout(200);
    assert.equal(await p.page.evaluate(() => window.__paints), 1, 'one repaint shows all events');
    assert.equal(await count(p.page, '#clearXfers'), 0, 'the Clear button waits for a full redraw');
    assert.equal(await p.page.$eval('#main', e => e.dataset.mark), 'kept');
    await p.close();
  });

  test('drag and drop: highlight, switch to Share, send; drops without paths only clear', async () => {
    const p = await open(fx.fixture({ errors: { send_paths: 'not_connected' } }));
    await go(p.page, 'share');
    await h.emit(p.page, 'drag-enter', null);
    assert.equal(await count(p.page, '#dropzone.over'), 1);
    await h.emit(p.page, 'drag-drop', {});
    assert.equal(await count(p.page, '#dropzone.over'), 0);
    assert.equal((await h.calls(p.page, 'send_paths')).length, 0);
    await go(p.page, 'camera');
    await h.emit(p.page, 'transfer', { kind: 'message', message: { dir: 'in', text: 'hi', at_ms: 5 } });
    await h.emit(p.page, 'drag-drop', { paths: ['/home/me/a.txt', '/home/me/dir'] });
    await p.page.waitForSelector('#nav [data-nav="share"].active');
    assert.equal(await count(p.page, '#nav .badge-count'), 0);
    assert.deepEqual((await h.calls(p.page, 'send_paths')).map(c => c.args.paths), [['/home/me/a.txt', '/home/me/dir']]);
    await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some(t => t.textContent === 'Phone is not connected'));
    await p.page.click('[data-pick="folder"]');
    assert.deepEqual((await h.calls(p.page, 'pick_and_send')).map(c => c.args), [{ kind: 'folder' }]);
    await p.close();
  });

  test('byte counts', async () => {
    const p = await open(fx.fixture());
    const cases = [[0, '0 B'], [null, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
      [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [5 * 2 ** 30, '5.0 GB'], [2 ** 30, '1.0 GB'], [2 ** 40, '1.0 TB'], [2 ** 50, '1024.0 TB']];
    const got = await p.page.evaluate(c => c.map(([n]) => fmtBytes(n)), cases);
    assert.deepEqual(got, cases.map(c => c[1]));
    const pct = await p.page.evaluate(() => [percent({ bytes: 0, state: 'done' }), percent({ bytes: 0, state: 'active' }),
      percent({ bytes: 10, bytes_done: 20 }), percent({ bytes: 3, bytes_done: 2 })]);
    assert.deepEqual(pct, [100, 0, 100, 66]);
    await p.close();
  });
});

describe('setup, settings and introduction', () => {
  test('setup page: Windows fix codes give their buttons; registering disables until the reply', async () => {
    const f = fx.fixture({ state: { ...fx.unready(), os: 'windows' } });
    const p = await open(f);
    await go(p.page, 'setup');
    assert.equal(await count(p.page, '#main .status-item'), 3);
    assert.equal(await count(p.page, '#main .chip.warn'), 2);
    await p.page.evaluate(() => { window.__release = null; window.__hold.setup_vcam = new Promise(r => { window.__release = r; }); });
    await p.page.click('#setupVcam');
    assert.equal(await p.page.$eval('#setupVcam', b => b.disabled), true);
    await p.page.click('#setupVcam', { force: true }).catch(() => {});
    // Redraws while the registration runs: a re-read, and a trip to another page and back.
    const reads = (await h.calls(p.page, 'get_state')).length;
    await h.emit(p.page, 'settings_changed', null);
    await p.page.waitForFunction(k => window.__calls.filter(c => c.cmd === 'get_state').length > k, reads);
    await go(p.page, 'home');
    await go(p.page, 'setup');
    assert.equal(await p.page.$eval('#setupVcam', b => b.disabled), true, 'still disabled after redraws');
    await p.page.click('#setupVcam', { force: true }).catch(() => {});
    await p.page.$eval('#setupVcam', b => b.click());
    await p.page.evaluate(() => {
      Object.assign(window.__fx.state.vcam, { ready: true, detail: 'Tamsorin Virtual Camera (V4L2)', fix: 'none' });
      window.__fx.setupReply = 'Tamsorin Virtual Camera registered';
      window.__release();
    });
    await p.page.waitForFunction(() => !document.querySelector('#setupVcam'));
    assert.equal((await h.calls(p.page, 'setup_vcam')).length, 1, 'one registration');
    assert.ok(await p.page.$$eval('.toast', els => els.some(e => e.textContent === 'Tamsorin Virtual Camera registered')));
    await p.page.click('#main [data-url]');
    assert.deepEqual((await h.calls(p.page, 'plugin:opener|open_url')).map(c => c.args.url), ['https://vb-audio.com/Cable/']);
    const n = (await h.calls(p.page, 'get_state')).length;
    await p.page.click('#recheck');
    await p.page.waitForFunction(k => window.__calls.filter(c => c.cmd === 'get_state').length > k, n);

    // The camera error line shows only while the camera is ready; all ready offers no buttons.
    await p.page.evaluate(() => {
      window.__fx.state.vcam_error = 'camera busy';
      Object.assign(window.__fx.state.audio, { mic_ready: true, mic_fix: 'none' });
    });
    await p.page.click('#recheck');
    await p.page.waitForFunction(() => !document.querySelector('#recheck'));
    assert.equal(await text(p.page, '#main .danger-text'), 'camera busy');
    assert.equal(await count(p.page, '#main button'), 0);
    await p.close();
  });

  test('setup page: without the loopback module it names the package and the command, then offers registering', async () => {
    const detail = 'The v4l2loopback kernel module is not installed. Install it with: sudo apt install v4l2loopback-dkms linux-headers-$(uname -r)';
    const f = fx.fixture({ state: { ...fx.unready() } });
    f.state.vcam = { ready: false, detail, fix: 'linux_module' };
    const p = await open(f);
    await go(p.page, 'setup');
    const cam = '#main .status-item:first-child';
    assert.equal(await text(p.page, `${cam} .code span`), 'sudo apt install v4l2loopback-dkms linux-headers-$(uname -r)');
    assert.ok((await text(p.page, cam)).includes('Install v4l2loopback first, then press the button:'));
    assert.ok((await text(p.page, cam)).includes(detail));
    await p.page.click(`${cam} [data-copy]`);
    assert.equal(await count(p.page, '#setupVcam'), 1);
    await p.close();
  });

  test('the audio cable on Linux: made from the window, kept for the next log-in, removed', async () => {
    const f = fx.fixture({ state: { ...fx.unready() } });
    f.cable = { made: false, kept: false, server: 'pulseaudio' };
    const p = await open(f);
    await go(p.page, 'setup');
    await p.page.waitForSelector('#makeCable');
    assert.equal(await count(p.page, '#main [data-url]'), 0, 'no driver download on Linux');
    assert.equal(await text(p.page, '#makeCable'), 'Make the cable');
    await p.page.check('#keepCable');
    // The wish survives a redraw before the cable is made.
    await h.emit(p.page, 'settings_changed', null);
    await p.page.waitForFunction(() => window.__calls.filter(c => c.cmd === 'get_state').length >= 2);
    assert.equal(await p.page.$eval('#keepCable', b => b.checked), true);

    await p.page.evaluate(() => { window.__hold.make_cable = new Promise(r => { window.__release = r; }); });
    await p.page.click('#makeCable');
    await p.page.waitForFunction(() => document.querySelector('#makeCable').disabled);
    await p.page.$eval('#makeCable', b => b.click());
    await p.page.evaluate(() => { delete window.__hold.make_cable; window.__release(); });
    await p.page.waitForSelector('#removeCable');
    assert.deepEqual((await h.calls(p.page, 'make_cable')).map(c => c.args), [{ keep: true }], 'one cable, kept');
    assert.ok(await p.page.$$eval('.toast', els => els.some(e => e.textContent === 'Cable ready: in other apps choose the microphone "CABLE Output".')));
    assert.match(await text(p.page, '#main .status-item:nth-child(2) p'), /^Playing into "CABLE Input"/);
    assert.equal(await count(p.page, '#main .status-item:nth-child(2) .chip.ok'), 1);
    assert.equal(await p.page.$eval('#keepCable', b => b.checked), true);

    // The Audio page offers the same; letting go of "keep" tells the core at once.
    await go(p.page, 'audio');
    await p.page.uncheck('#keepCable');
    await p.page.waitForFunction(() => window.__calls.filter(c => c.cmd === 'make_cable').length === 2);
    assert.deepEqual((await h.calls(p.page, 'make_cable')).pop().args, { keep: false });
    await p.page.waitForSelector('#removeCable:not([disabled])');
    await p.page.click('#removeCable');
    await p.page.waitForSelector('#makeCable');
    assert.equal((await h.calls(p.page, 'remove_cable')).length, 1);
    assert.ok(await p.page.$$eval('.toast', els => els.some(e => e.textContent === 'Cable removed')));

    // A refusal of the sound server is shown as it comes.
    await p.page.evaluate(() => { window.__fx.errors.make_cable = 'cannot reach the audio server: Connection refused'; });
    await p.page.click('#makeCable');
    await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some(e => e.textContent.startsWith('cannot reach')));
    assert.equal(await count(p.page, '#makeCable:not([disabled])'), 1);
    assert.deepEqual(await p.problems(), []);
    await p.close();

    // The introduction's step 2, in Bengali.
    const q = await open(fx.fixture({ state: { ...fx.unready(), settings: { onboarding_done: false, language: 'bn' } } }));
    await q.page.click('#obNext');
    await q.page.click('#obNext');
    assert.equal(await text(q.page, '#onboard #makeCable'), 'ক্যাবল তৈরি করুন');
    await q.page.click('#onboard #makeCable');
    await q.page.waitForSelector('#onboard #removeCable');
    await q.close();
  });

  test('the outputs card and the Audio page tell the session\'s own microphone and capture: its device, else its error', async () => {
    const line = (page, key) => page.$eval(`#main .toggle-row:has([data-setting="${key}"]) .sub`,
      e => [e.textContent, e.classList.contains('warn-text'), e.querySelector('.danger-text')?.textContent ?? null]);
    const cableError = 'the default output is the audio cable "CABLE Input"';
    // The cable was made after the phone asked for the microphone; the session has not got it yet.
    const failed = fx.sessionInfo({ mic_device: null, mic_error: 'VB-CABLE is not installed',
      speaker_device: null, speaker_error: cableError });
    const p = await open(connected({ state: { session: failed } }));
    await p.page.waitForSelector('#main [data-setting="mic_enabled"]', { state: 'attached' });
    assert.deepEqual(await line(p.page, 'mic_enabled'), ['VB-CABLE is not installed', true, null]);
    assert.deepEqual(await line(p.page, 'speaker_enabled'), [cableError, true, null]);
    await go(p.page, 'audio');
    assert.deepEqual(await line(p.page, 'mic_enabled'), ['CABLE InputVB-CABLE is not installed', false, 'VB-CABLE is not installed']);
    assert.deepEqual(await line(p.page, 'speaker_enabled'), [`Built-in Audio (loopback)${cableError}`, false, cableError]);

    // The session took the cable and follows the default output.
    const running = fx.sessionInfo({ mic_device: 'CABLE Input', speaker_device: 'Speakers (loopback)' });
    await p.page.evaluate(s => { window.__fx.state.session = s; }, running);
    await h.emit(p.page, 'session', running);
    await p.page.waitForFunction(() => !document.querySelector('#main .danger-text'));
    assert.deepEqual(await line(p.page, 'mic_enabled'), ['CABLE Input', false, null]);
    await go(p.page, 'home');
    assert.deepEqual(await line(p.page, 'mic_enabled'), ['CABLE Input', false, null]);
    assert.deepEqual(await line(p.page, 'speaker_enabled'), ['Speakers (loopback)', false, null]);

    // Neither asked for: what the PC offers.
    const idle = fx.sessionInfo({ mic_device: null, speaker_device: null });
    await p.page.evaluate(s => { window.__fx.state.session = s; }, idle);
    await h.emit(p.page, 'session', idle);
    await p.page.waitForFunction(() => document.querySelector('#main .toggle-row:has([data-setting="mic_enabled"]) .sub').textContent === 'CABLE Output');
    assert.deepEqual(await line(p.page, 'speaker_enabled'), ['Built-in Audio (loopback)', false, null]);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('introduction: every step fits the default window, Back and Next in sight and clear of notices', async () => {
    for (const language of ['en', 'bn']) {
      const p = await open(fx.fixture({ state: { ...fx.unready(), settings: { onboarding_done: false, language } } }));
      for (let step = 0; step < 4; step++) {
        await p.page.waitForFunction(n => document.querySelectorAll('#onboard .ob-progress i.done').length === n + 1, step);
        // A notice at its longest, as the step's own buttons give them.
        await p.page.evaluate(() => { for (let i = 0; i < 3; i++) toast('cannot reach the audio server: Connection refused'); });
        for (const id of ['#obNext', '#obSkip'].concat(step > 0 ? ['#obBack'] : [])) {
          const seen = await p.page.$eval(id, el => {
            const r = el.getBoundingClientRect();
            const x = r.left + r.width / 2, y = r.top + r.height / 2;
            const top = document.elementFromPoint(x, y);
            return { inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth,
              hit: !!top && (top === el || el.contains(top)) };
          });
          assert.deepEqual(seen, { inside: true, hit: true }, `${language} step ${step} ${id}`);
        }
        if (step < 3) await p.page.click('#obNext');
      }
      assert.deepEqual(await p.problems(), []);
      await p.close();
    }
  });

  test('the statistics row forgets the session when it ends', async () => {
    const p = await open(connected({ stats: { width: 1280, height: 720, latency_us: 999, frames: 100, bytes: 1000000 } }));
    await p.page.waitForFunction(() => document.querySelector('.stats .stat b').textContent === '1280×720');
    await p.page.evaluate(() => { Object.assign(window.__fx.stats, { frames: 130, bytes: 1312500 }); });
    await p.page.waitForFunction(() => S.fps === 30, null, { timeout: 3000 });
    // The phone goes; the core still reports its last size and latency.
    await p.page.evaluate(() => { window.__fx.state.session = null; window.__emit('session', null); });
    await go(p.page, 'camera');
    await p.page.waitForSelector('.stats');
    const cells = await p.page.$$eval('.stats .stat b', els => els.map(e => e.textContent));
    assert.deepEqual(cells, ['—', '—', '—', '—', '—']);
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('a link that cannot be opened says why', async () => {
    const f = fx.fixture({ state: { settings: { onboarding_done: false } } });
    f.errors = { open_url: 'Operation not supported' };
    const p = await open(f);
    await p.page.click('#obNext');
    await p.page.click('#onboard [data-url]');
    await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some(e => e.textContent === 'Operation not supported'));
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('settings: language, switches, PC name, remembered phones', async () => {
    const p = await open(fx.fixture());
    await go(p.page, 'settings');
    await p.page.fill('#pcName', '   ');
    await p.page.click('#saveName');
    await p.page.waitForFunction(() => [...document.querySelectorAll('.toast')].some(t => t.textContent === 'Saved'));
    assert.deepEqual((await h.calls(p.page, 'update_settings')).pop().args.patch, { pc_name: 'STUDIO-PC' });
    await p.page.fill('#pcName', '  Desk PC ');
    await p.page.click('#saveName');
    await p.page.waitForFunction(() => document.querySelector('#pcName').value === 'Desk PC');
    assert.equal(await p.page.$eval('#pcName', e => e.maxLength), 40);
    await p.page.click('[data-forget="dev-1"]');
    await p.page.waitForFunction(() => document.querySelectorAll('[data-forget]').length === 1);
    await p.page.click('[data-forget="dev-2"]');
    await p.page.waitForFunction(() => document.querySelector('#main').textContent.includes('No phones remembered yet'));
    await p.page.selectOption('#lang', 'bn');
    await p.page.waitForFunction(() => document.querySelector('#main .page-title').textContent === 'সেটিংস');
    assert.equal(await p.page.evaluate(() => LANG), 'bn');
    assert.equal(await text(p.page, '#nav [data-nav="home"] span'), 'হোম');
    await p.page.click('[data-onboard-again]');
    await p.page.waitForSelector('#onboard:not(.hidden) .ob-card');
    assert.deepEqual(await p.problems(), []);
    await p.close();
  });

  test('introduction: steps, language on step 0, PIN on step 3, ends by Skip, Finish or a phone', async () => {
    const f = fx.fixture({ state: { settings: { onboarding_done: false } } });
    const p = await open(f);
    const step = () => p.page.evaluate(() => ({
      shown: !document.querySelector('#onboard').classList.contains('hidden'),
      label: document.querySelector('#onboard .ob-step-label')?.textContent ?? null,
      done: document.querySelectorAll('#onboard .ob-progress i.done').length,
      next: document.querySelector('#obNext')?.textContent ?? null,
    }));
    assert.deepEqual(await step(), { shown: true, label: null, done: 1, next: 'Get started' });
    assert.equal(await p.page.$eval('#obBack', b => getComputedStyle(b).visibility), 'hidden');
    await p.page.selectOption('#obLang', 'bn');
    await p.page.waitForFunction(() => document.querySelector('#obNext').textContent === 'শুরু করুন');
    assert.equal((await step()).done, 1, 'still step 0');
    await p.page.selectOption('#obLang', 'en');
    await p.page.waitForFunction(() => document.querySelector('#obNext').textContent === 'Get started');
    await p.page.click('#obNext');
    assert.deepEqual(await step(), { shown: true, label: 'Step 1 / 3', done: 2, next: 'Next' });
    await p.page.click('#onboard [data-url]');
    await p.page.click('#obBack');
    assert.equal((await step()).done, 1);
    await p.page.click('#obNext');
    await p.page.click('#obNext');
    assert.equal((await step()).label, 'Step 2 / 3');
    assert.equal(await count(p.page, '#onboard .status-item'), 3);
    assert.equal(await count(p.page, '#onboard .page-title'), 0, 'the setup title is cut away');
    await p.page.click('#obNext');
    assert.deepEqual(await step(), { shown: true, label: 'Step 3 / 3', done: 4, next: 'Finish' });
    assert.equal(await count(p.page, '#onboard .ip-list'), 0, 'compact connect card');
    assert.equal((await text(p.page, '#onboard')).split('Connect your phone').length - 1, 1, 'the step names itself once');
    await p.page.click('#onboard #newPin');
    await p.page.waitForFunction(() => document.querySelector('#onboard .pin').textContent === '482914');
    assert.equal((await step()).label, 'Step 3 / 3');
    // A phone that connects on step 3 ends the introduction.
    await p.page.evaluate(s => { window.__fx.state.session = s; }, fx.sessionInfo());
    await h.emit(p.page, 'session', fx.sessionInfo());
    await p.page.waitForSelector('#onboard.hidden', { state: 'attached' });
    assert.deepEqual((await h.calls(p.page, 'update_settings')).pop().args.patch, { onboarding_done: true });
    assert.match((await h.calls(p.page, 'plugin:opener|open_url'))[0].args.url, /^https:\/\//);
    await p.close();

    // Next on step 2 while a phone is connected ends at once; Skip ends on any step.
    const q = await open(fx.fixture({ state: { session: fx.sessionInfo(), settings: { onboarding_done: false } } }));
    await q.page.click('#obNext');
    await q.page.click('#obNext');
    await q.page.click('#obNext');
    await q.page.waitForSelector('#onboard.hidden', { state: 'attached' });
    assert.equal(await q.page.evaluate(() => S.onboardStep), 0);
    assert.equal(await q.page.$eval('#onboard', e => getComputedStyle(e).display), 'none', 'hidden wins over the grid display');
    await go(q.page, 'settings');
    await q.page.click('[data-onboard-again]');
    await q.page.waitForSelector('#onboard:not(.hidden) .ob-card');
    assert.equal((await q.page.evaluate(() => document.querySelectorAll('#onboard .ob-progress i.done').length)), 1, 'starts at step 0');
    await q.page.click('#obNext');
    await q.page.click('#obSkip');
    await q.page.waitForSelector('#onboard.hidden', { state: 'attached' });
    assert.deepEqual(await q.problems(), []);
    await q.close();
  });
});

describe('look', () => {
  test('Bengali loads the Bengali faces; English loads only the Latin face', async () => {
    const p = await open(fx.fixture());
    await p.page.evaluate(() => document.fonts.ready);
    const fontReqs = () => p.log.requests.filter(u => u.endsWith('.woff2')).map(u => u.split('/').pop());
    assert.ok(fontReqs().includes('plus-jakarta-sans-latin-wght-normal.woff2'));
    assert.ok(!fontReqs().some(f => f.startsWith('hind-siliguri')), fontReqs().join());
    await go(p.page, 'settings');
    await p.page.selectOption('#lang', 'bn');
    await p.page.waitForFunction(() => document.querySelector('#main .page-title').textContent === 'সেটিংস');
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.waitForFunction(() => [...document.fonts].some(f => f.family.replace(/"/g, '') === 'Hind Siliguri' && f.status === 'loaded'));
    const loaded = await p.page.evaluate(() => [...document.fonts].filter(f => f.status === 'loaded').map(f => f.family.replace(/"/g, '') + ' ' + f.weight));
    for (const w of ['400', '700']) assert.ok(loaded.includes('Hind Siliguri ' + w), loaded.join());
    assert.ok(fontReqs().includes('hind-siliguri-bengali-400-normal.woff2'));
    assert.ok(await p.page.evaluate(() => document.fonts.check('16px "Hind Siliguri"', 'হোম')));
    await p.close();
  });

  test('the dark scheme darkens the page but keeps the QR box white and notices inverted', async () => {
    for (const [scheme, bg, textColour] of [['light', 'rgb(245, 247, 251)', 'rgb(15, 23, 42)'], ['dark', 'rgb(11, 16, 32)', 'rgb(231, 234, 246)']]) {
      const p = await open(fx.fixture(), { colorScheme: scheme });
      const look = await p.page.evaluate(() => {
        toast('x');
        const cs = e => getComputedStyle(document.querySelector(e));
        return { body: cs('body').backgroundColor, text: cs('body').color, qr: cs('.qr-box').backgroundColor,
          toast: cs('.toast').backgroundColor, toastText: cs('.toast').color, card: cs('.card').backgroundColor, scheme: cs(':root').colorScheme };
      });
      assert.equal(look.body, bg, scheme);
      assert.equal(look.text, textColour);
      assert.equal(look.qr, 'rgb(255, 255, 255)');
      assert.equal(look.toast, textColour, 'notice background is the text colour');
      assert.equal(look.toastText, bg);
      assert.equal(look.scheme, scheme);
      await p.close();
    }
  });

  test('long words stay in their boxes: a phone name without breaks, the brand line, the rotate control', async () => {
    const long = 'Pixel' + 'X'.repeat(400);
    for (const lang of ['en', 'bn']) {
      const p = await open(connected({ state: { session: fx.sessionInfo({ device_name: long }), settings: { language: lang, rotation: 270 } } }));
      await h.emit(p.page, 'phone_status', fx.phoneStatus());
      const box = await p.page.evaluate(() => {
        const title = document.querySelector('#main .page-title');
        const off = document.querySelector('#disconnect').getBoundingClientRect();
        return {
          page: document.documentElement.scrollWidth, main: [document.querySelector('#main').scrollWidth, document.querySelector('#main').clientWidth],
          cut: title.scrollWidth > title.clientWidth, ellipsis: getComputedStyle(title).textOverflow, full: title.title,
          offRight: off.right, offTop: off.top, titleTop: title.getBoundingClientRect().top,
        };
      });
      assert.ok(box.page <= 1180, `page ${box.page} px wide`);
      assert.ok(box.main[0] <= box.main[1], `main scrolls sideways: ${box.main}`);
      assert.ok(box.cut && box.ellipsis === 'ellipsis', 'the name is cut with an ellipsis');
      assert.equal(box.full, long, 'the whole name on hover');
      assert.ok(box.offRight <= 1180 - 32 && Math.abs(box.offTop - box.titleTop) < 20, 'Disconnect stays beside the title');

      // Each control's label on one line, inside its button; the brand line breaks only after the arrow.
      const lines = await p.page.evaluate(() => {
        const one = node => {
          const r = document.createRange();
          r.selectNodeContents(node);
          const rects = [...r.getClientRects()].filter(x => x.width > 0);
          return new Set(rects.map(x => Math.round(x.top))).size;
        };
        const ctrls = [...document.querySelectorAll('.ctrl-grid')[0].querySelectorAll('.ctrl')].map(b => {
          const r = document.createRange();
          r.selectNodeContents(b);
          const texts = [...b.childNodes].filter(n => n.nodeType === 3);
          const tr = document.createRange();
          tr.setStart(texts[0], 0);
          tr.setEnd(texts[texts.length - 1], texts[texts.length - 1].length);
          const w = tr.getBoundingClientRect().width, inner = b.clientWidth;
          return { text: b.textContent, lines: new Set([...tr.getClientRects()].map(x => Math.round(x.top))).size, fits: w <= inner, h: b.offsetHeight };
        });
        const brand = [...document.querySelectorAll('.brand .small span')].map(one);
        return { ctrls, brand, brandText: document.querySelector('.brand .small').textContent };
      });
      for (const c of lines.ctrls) assert.ok(c.lines === 1 && c.fits, `${lang}: ${JSON.stringify(c)}`);
      assert.equal(new Set(lines.ctrls.map(c => c.h)).size, 1, 'four even controls');
      assert.equal(lines.brandText, 'Phone → Webcam · Mic · Speaker');
      assert.deepEqual(lines.brand, [1, 1]);
      await p.close();
    }
  });

  test('breakpoint: two columns above 1080 px, one at 1080 px', async () => {
    for (const [width, cols] of [[1081, 2], [1080, 1]]) {
      const p = await open(connected(), { viewport: { width, height: 760 } });
      const n = await p.page.$eval('.grid.two', e => getComputedStyle(e).gridTemplateColumns.split(' ').length);
      assert.equal(n, cols, String(width));
      await p.close();
    }
  });

  test('icons: every name draws an SVG; an unknown name draws help at 20 px', async () => {
    const p = await open(fx.fixture());
    const r = await p.page.evaluate(() => ({
      n: Object.keys(ICONS).length,
      unknown: icon('nope') === icon('help', 20),
      size: new DOMParser().parseFromString(icon('nope'), 'image/svg+xml').documentElement.getAttribute('width'),
      ok: Object.keys(ICONS).every(k => { const d = document.createElement('div'); d.innerHTML = icon(k); return d.firstChild.tagName === 'svg' && d.firstChild.children.length > 0; }),
    }));
    assert.deepEqual(r, { n: 48, unknown: true, size: '20', ok: true });
    await p.close();
  });
});

describe('screenshots', () => {
  test('each page in both languages, light and dark', async () => {
    const shots = [];
    for (const lang of ['en', 'bn']) {
      for (const scheme of ['light', 'dark']) {
        const f = connected({ state: { settings: { language: lang } } });
        const p = await open(f, { colorScheme: scheme });
        await h.emit(p.page, 'phone_status', fx.phoneStatus());
        await h.emit(p.page, 'preview', fx.previewPicture());
        for (const id of PAGE_IDS) {
          if (id === 'screen') {
            await p.page.evaluate(() => { window.__fx.state.session.config.video.facing = 'screen'; });
            await p.page.evaluate(() => refresh());
          }
          await go(p.page, id);
          await h.screenshot(p.page, `${id}-${lang}-${scheme}`);
          shots.push(id);
          if (id === 'screen') {
            await p.page.evaluate(() => { window.__fx.state.session.config.video.facing = 'back'; });
            await p.page.evaluate(() => refresh());
          }
        }
        // Home and Setup without a phone and with nothing set up.
        await p.page.evaluate(u => { Object.assign(window.__fx.state, u, { session: null }); }, fx.unready());
        await p.page.evaluate(() => refresh());
        await go(p.page, 'home');
        await h.screenshot(p.page, `home-waiting-${lang}-${scheme}`);
        await go(p.page, 'setup');
        await h.screenshot(p.page, `setup-unready-${lang}-${scheme}`);
        await go(p.page, 'audio');
        await h.screenshot(p.page, `audio-unready-${lang}-${scheme}`);
        await p.page.evaluate(() => { window.__fx.state.settings.onboarding_done = false; });
        await p.page.evaluate(() => refresh());
        for (let i = 0; i < 4; i++) {
          await h.screenshot(p.page, `intro-${i}-${lang}-${scheme}`);
          if (i < 3) await p.page.click('#obNext');
        }
        assert.deepEqual(await p.problems(), [], `${lang} ${scheme}`);
        await p.close();
      }
    }
    assert.equal(shots.length, 32);
  });
});
