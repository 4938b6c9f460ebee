#!/usr/bin/env node
// Detections on the page from a running sonivaleDemo: the demo clip (every test
// signal over noise and babble) is fed to the program through the host SDK while
// the page is open, and every test signal's detection must appear on the page,
// newest on top, in the order the signals were placed and under the camera event
// name the program raised for it. Event clips are on: each detection gets its
// clip's play control and waveform, the clip is the audio the program heard,
// and the play control plays it.
//   node program_events_test.js PROGRAM MAKE_CLIP SOUNDPACK_DIR HTML_DIR [SCREENSHOT]
// The browser is handed the page files from HTML_DIR (camera_page.js).
// SCREENSHOT, when given, is where a picture of the page is saved at the end
// (a clip playing).
'use strict';

const assert = require('assert');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const cameraPage = require('./camera_page');

const STEP_MS = 20000;
const ROOT = path.resolve(__dirname, '..', '..');
const playwright = cameraPage.playwrightOrExit();

const [program, makeClip, packDir, htmlDir, screenshot] = process.argv.slice(2);
if (!program || !makeClip || !packDir || !htmlDir) {
  console.error('usage: node program_events_test.js PROGRAM MAKE_CLIP SOUNDPACK_DIR HTML_DIR [SCREENSHOT]');
  process.exit(2);
}

// The demo's clip: every test signal once, over noise and babble.
const SIGNALS = ['plate-glass-test', 'gunshot-test', 'aggression-test', 'cleensaw-test',
  'tempered-glass-test', 'fuzzedsaw-test', 'reversesaw-test', 'singletone-test', 'tonerise-test',
  'tophat-test', 'twotone-test'];

// A home laid out by scripts/make_home.sh, with the clip and where its signals lie.
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivale-events-'));
  execFileSync(path.join(ROOT, 'scripts', 'make_home.sh'), ['--clips', home, packDir]);
  const tsv = execFileSync(makeClip, ['--mix', path.join(home, 'clip.wav'), '--seed', '2',
    '--seconds', '70', '--background', 'both', '--snr', '20:30', '--signals', SIGNALS.join(',')]);
  const placed = tsv.toString().trim().split('\n').map((l) => {
    const [name, on, off] = l.split('\t');
    return { name, on: Number(on), off: Number(off) };
  });
  return { home, placed };
}

// The samples of a 16 kHz mono 16-bit WAV file, as the raw stream the SDK reads.
function pcmOf(wavPath) {
  const b = fs.readFileSync(wavPath);
  assert.strictEqual(b.toString('ascii', 0, 4), 'RIFF');
  let at = 12, fmt = null;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4), size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') fmt = { channels: b.readUInt16LE(at + 10), rate: b.readUInt32LE(at + 12), bits: b.readUInt16LE(at + 22) };
    if (id === 'data') {
      assert.deepStrictEqual(fmt, { channels: 1, rate: 16000, bits: 16 }, 'clip format');
      return b.subarray(at + 8, at + 8 + size);
    }
    at += 8 + size + (size & 1);
  }
  throw new Error(`${wavPath}: no data chunk`);
}

// Expected model of a test signal: "plate-glass-test" is heard by Test_Plate_Glass.
function modelOf(signal) {
  const words = signal.replace(/-test$/, '').split('-');
  return 'Test_' + words.map((w) => w[0].toUpperCase() + w.slice(1)).join('_');
}

function startProgram(home) {
  const env = { ...process.env, TK_APP_HOME: home, TSDK_AUDIO: '-', TSDK_REALTIME: '0',
    TSDK_AT_END: 'wait', TSDK_LOG: path.join(home, 'app.log') };
  for (const k of ['TSDK_EVENTS', 'TSDK_FAIL', 'TSDK_PERIOD_BYTES', 'TSDK_MQTT_URL']) delete env[k];
  const child = spawn(program, [], { env, stdio: ['pipe', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, exited };
}

async function waitFor(what, fn) {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function logOf(home) {
  try { return fs.readFileSync(path.join(home, 'app.log'), 'utf8'); } catch (e) { return ''; }
}

// Event names of the camera events the program raised, in order (the SDK's record).
function cameraEvents(home) {
  let text = '';
  try { text = fs.readFileSync(path.join(home, 'app.log.events'), 'utf8'); } catch (e) { return []; }
  return text.trim().split('\n').filter(Boolean)
    .map((l) => /<eventName>(.*)<\/eventName>/.exec(JSON.parse(l).payload)[1]);
}

async function main() {
  const { home, placed } = makeHome();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivale-chromium-'));
  const run = startProgram(home);
  let browser;
  try {
    await waitFor('the program to start', () => logOf(home).includes('STARTING SONIVALE APPLICATION'));
    browser = await cameraPage.launch(playwright, profile, { viewport: { width: 960, height: 1000 } });
    const page = browser.pages()[0] || (await browser.newPage());
    const pageErrors = [];
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await cameraPage.open(page, htmlDir);
    await page.waitForFunction(() => document.body.dataset.state === 'live' &&
      document.body.dataset.events === 'live', null, { timeout: STEP_MS });

    // Page open on both protocols: now the audio, first up to just before the
    // last signal ends, so that its detection is still going on.
    const pcm = pcmOf(path.join(home, 'clip.wav'));
    const last = placed[placed.length - 1];
    const cut = 2 * Math.round((last.off - 0.1) * 16000);
    run.child.stdin.write(pcm.subarray(0, cut));

    await checkStep('the current detection is highlighted while it lasts', async () => {
      await page.waitForFunction((model) => {
        const top = document.querySelector('#events li[data-seq]');
        return top && top.dataset.model === model && top.classList.contains('active');
      }, modelOf(last.name), { timeout: STEP_MS });
      const st = await page.evaluate(() => ({
        current: document.getElementById('current').className,
        text: document.getElementById('current').textContent,
        active: document.querySelectorAll('#events li.active').length,
      }));
      assert.deepStrictEqual({ current: st.current, active: st.active }, { current: 'active', active: 1 });
      assert.match(st.text, /Demo_CarAlarm/);
    });

    // The rest: the last signal ends long before the clip, so the last event
    // clip (2 s after its detection's END) is complete too.
    run.child.stdin.end(pcm.subarray(cut));

    // Every START of the log has its row; the clip ends in silence, so the last
    // detection has ended when the program has read everything.
    const starts = await waitFor('the program to hear the whole clip', () => {
      const log = logOf(home);
      if (!log.includes('end of audio source')) return null;
      return (log.match(/,START sp_name = /g) || []).length || null;
    });
    await page.waitForFunction((n) => document.querySelectorAll('#events li[data-state="ended"]').length >= n,
      starts, { timeout: STEP_MS }).catch(async () => {
      const rows = await page.evaluate(() => document.getElementById('events').innerText);
      throw new Error(`the page never showed ${starts} ended detections:\n${rows}`);
    });

    const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#events li[data-seq]'))
      .map((li) => ({ event: li.dataset.event, model: li.dataset.model, state: li.dataset.state,
        kind: li.dataset.kind, audioMs: Number(li.dataset.audioMs), text: li.innerText,
        margin: li.querySelector('.margin').dataset.margin, marginTip: li.querySelector('.margin').title })));
    // Newest on top: read bottom-up for the order of the clip.
    const shown = rows.slice().reverse();

    await checkStep('every test signal is on the page, in the order of the clip', () => {
      assert.strictEqual(shown.length, placed.length,
        `rows: ${shown.map((r) => r.model).join(', ')}`);
      shown.forEach((r, i) => {
        const p = placed[i];
        assert.strictEqual(r.model, modelOf(p.name), `row ${i} for ${p.name}`);
        assert.strictEqual(r.kind, 'detection');
        assert.ok(r.audioMs >= (p.on - 0.5) * 1000 && r.audioMs <= (p.off + 1.0) * 1000,
          `${p.name} at ${p.on}-${p.off} s detected at ${r.audioMs} ms`);
      });
    });

    await checkStep('each row carries the camera event the program raised', () => {
      assert.deepStrictEqual(shown.map((r) => r.event), cameraEvents(home));
      for (const r of shown) assert.ok(r.text.includes(r.event), `row text shows ${r.event}: ${r.text}`);
    });

    await checkStep('each detection shows how far past its threshold it went, and the figures behind', () => {
      // A detection starts at a score at or below its threshold: its margin,
      // threshold - score, is never negative.
      for (const r of shown) {
        const margin = Number(r.margin);
        assert.ok(r.margin !== '' && margin >= 0, `${r.model}: margin ${r.margin}`);
        const m = /threshold (\S+) minus score (\S+)\./.exec(r.marginTip);
        assert.ok(m, `${r.model}: tooltip ${r.marginTip}`);
        const [threshold, score] = [m[1], m[2]].map((x) => Number(x.replace('\u2212', '-')));
        // Both shown to 0.01: their difference is within 0.01 of the margin.
        assert.ok(Math.abs(threshold - score - margin) <= 0.0101, `${r.model}: ${r.marginTip}`);
        assert.match(r.marginTip, /[Ll]ower scores are surer/);
      }
    });

    await checkStep('hourly counts per event name add up to the rows', async () => {
      const counts = await page.evaluate(() => Object.fromEntries(Array.from(
        document.querySelectorAll('#counts li')).map((li) => [li.dataset.event,
        Number(li.querySelector('b').textContent)])));
      const want = {};
      for (const r of shown) want[r.event] = (want[r.event] || 0) + 1;
      assert.deepStrictEqual(counts, want);
    });

    await checkStep('every detection gets its clip: a play control and a waveform drawn from the file', async () => {
      await page.waitForFunction((n) => document.querySelectorAll('#events li[data-clip] .clip button').length >= n,
        shown.length, { timeout: STEP_MS }).catch(async () => {
        const st = await page.evaluate(() => Array.from(document.querySelectorAll('#events li[data-seq]'))
          .map((li) => `${li.dataset.id} ${li.dataset.clip || '-'}`).join('\n'));
        throw new Error(`not every row got its clip:\n${st}\n${logOf(home).split('\n').filter((l) => /clip/i.test(l)).join('\n')}`);
      });
      const written = new Set((logOf(home).match(/Event clip \S+ written/g) || [])
        .map((l) => path.basename(l.split(' ')[2])));
      const rowsWithClips = await page.evaluate(() => Array.from(document.querySelectorAll('#events li[data-clip]'))
        .map((li) => ({ id: li.dataset.id, clip: li.dataset.clip })));
      assert.strictEqual(rowsWithClips.length, shown.length);
      for (const r of rowsWithClips) {
        // Named by the run and the START's sequence number.
        assert.strictEqual(r.clip, r.id.replace(':', '-') + '.flac');
        assert.ok(written.has(r.clip), `${r.clip} is in the program's log`);
        assert.ok(fs.existsSync(path.join(home, 'events', r.clip)), `${r.clip} is in HOME/events`);
      }
      // Each waveform is drawn once its row comes into view.
      for (let i = 0; i < rowsWithClips.length; i++) {
        await page.evaluate((k) => document.querySelectorAll('#events li[data-clip] canvas')[k].scrollIntoView(), i);
        await page.waitForFunction((k) => {
          const c = document.querySelectorAll('#events li[data-clip] canvas')[k];
          return c && c.dataset.drawn === 'yes';
        }, i, { timeout: STEP_MS });
      }
      // Something was drawn: not every pixel of a waveform is blank.
      const inked = await page.evaluate(() => {
        const c = document.querySelector('#events li[data-clip] canvas');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 3; i < d.length; i += 4) if (d[i]) n++;
        return n;
      });
      assert.ok(inked > 300, `waveform pixels: ${inked}`);
      await page.evaluate(() => { document.getElementById('events').scrollTop = 0; });
    });

    await checkStep('a clip is the audio the program heard, from 3 s before its detection, and seeks by range', async () => {
      const top = await page.evaluate(async () => {
        const li = document.querySelector('#events li[data-clip]');
        const name = li.dataset.clip;
        const canvas = li.querySelector('canvas');
        const whole = await fetch('/events/' + name);
        const bytes = await whole.arrayBuffer();
        const part = await fetch('/events/' + name, { headers: { Range: 'bytes=100-199' } });
        const partBytes = new Uint8Array(await part.arrayBuffer());
        const buffer = await new OfflineAudioContext(1, 1, 16000).decodeAudioData(bytes.slice(0));
        const data = buffer.getChannelData(0);
        const samples = Array.from(data, (x) => Math.round(x * 32768));
        const wholeBytes = new Uint8Array(bytes);
        return {
          type: whole.headers.get('content-type'), status: part.status, range: part.headers.get('content-range'),
          partOk: partBytes.length === 100 && partBytes.every((b, i) => b === wholeBytes[100 + i]),
          size: wholeBytes.length, rate: buffer.sampleRate, samples, audioMs: Number(li.dataset.audioMs),
          startMs: Number(canvas.dataset.startMs),
        };
      });
      assert.strictEqual(top.type, 'audio/flac');
      assert.strictEqual(top.status, 206);
      assert.strictEqual(top.range, `bytes 100-199/${top.size}`);
      assert.ok(top.partOk, 'the range holds those bytes of the file');
      assert.strictEqual(top.rate, 16000);
      assert.strictEqual(top.startMs, 3000);
      const begin = (top.audioMs - top.startMs) * 16;
      const heard = new Int16Array(pcm.buffer, pcm.byteOffset, pcm.length / 2);
      assert.ok(top.samples.length > 16000 * 3, `${top.samples.length} samples`);
      let differ = -1;
      for (let i = 0; i < top.samples.length && differ < 0; i++) {
        const want = begin + i < heard.length ? heard[begin + i] : 0;
        if (top.samples[i] !== want) differ = i;
      }
      assert.strictEqual(differ, -1, `the clip differs from the input at sample ${differ}`);
    });

    await checkStep('the play control plays the clip', async () => {
      await page.click('#events li[data-clip] .clip button');
      await page.waitForFunction(() => {
        const li = document.querySelector('#events li[data-clip]');
        const audio = li.querySelector('.clip').audio;
        return li.dataset.playing === 'yes' && audio.currentTime > 0.5;
      }, null, { timeout: STEP_MS });
      const st = await page.evaluate(() => {
        const li = document.querySelector('#events li[data-clip]');
        const audio = li.querySelector('.clip').audio;
        return { duration: audio.duration, clipMs: Number(li.querySelector('.len').textContent.replace(' s', '')) * 1000 };
      });
      assert.ok(Math.abs(st.duration * 1000 - st.clipMs) <= 100, `duration ${st.duration} s, shown ${st.clipMs} ms`);
      if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
      await page.click('#events li[data-clip] .clip button');
      await page.waitForFunction(() => document.querySelector('#events li[data-clip]').dataset.playing === 'no',
        null, { timeout: STEP_MS });
    });

    await checkStep('no detection is highlighted once all have ended, nothing was dropped', async () => {
      const st = await page.evaluate(() => ({
        active: document.querySelectorAll('#events li.active').length,
        current: document.getElementById('current').className,
        dropped: document.body.dataset.dropped || '0',
      }));
      assert.deepStrictEqual(st, { active: 0, current: '', dropped: '0' });
      assert.deepStrictEqual(pageErrors, [], 'script errors');
    });

    run.child.kill('SIGTERM');
    assert.strictEqual(await run.exited, 0, 'program exit status');
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (run.child.exitCode === null) run.child.kill('SIGKILL');
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

async function checkStep(name, fn) {
  await fn();
  console.log(`ok - ${name}`);
}

const watchdog = setTimeout(() => {
  console.error('program events test: overall timeout');
  process.exit(1);
}, 110000);

main()
  .then(() => { clearTimeout(watchdog); process.exit(0); })
  .catch((e) => { clearTimeout(watchdog); console.error(e.stack || String(e)); process.exit(1); });
