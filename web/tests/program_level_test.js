#!/usr/bin/env node
// The audio-level page against a running detection program: the program takes
// real audio through the host SDK (a test signal with silence either side, played
// at real time in a loop), and the page must show the levels it publishes: whole
// dB, rising with the signal and falling in the silence.
//   node program_level_test.js PROGRAM MAKE_CLIP SOUNDPACK_DIR HTML_DIR
// The program serves its page files from the camera's install directory; the
// browser is handed the same files from HTML_DIR, while the WebSocket carrying
// the level goes to the program itself.
'use strict';

const assert = require('assert');
const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const cameraPage = require('./camera_page');

const STEP_MS = 15000;
const playwright = cameraPage.playwrightOrExit();

const [program, makeClip, packDir, htmlDir] = process.argv.slice(2);
if (!program || !makeClip || !packDir || !htmlDir) {
  console.error('usage: node program_level_test.js PROGRAM MAKE_CLIP SOUNDPACK_DIR HTML_DIR');
  process.exit(2);
}

// A home as the camera lays it out, for the gunshot program with its test soundpack.
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivale-page-'));
  fs.mkdirSync(path.join(home, 'html'));
  fs.writeFileSync(path.join(home, 'amixer'), '#!/bin/sh\n', { mode: 0o755 });
  fs.copyFileSync(path.join(packDir, 'gunshot_test.spk'), path.join(home, 'gunshot_test.spk'));
  const values = { AppAudioLevel: -90, AppdetectionThreshold: 50, EnableAGC: 0, VolumeGain: 50,
    UseDemoSoundpacks: 1, EnableSaturation: 0, EnableAudioRecording: 0, EnableZULogging: 0,
    TotalAudioSamplesToRecord: 512 };
  const xml = '<ConfigParams>' +
    Object.entries(values).map(([k, v]) => `<${k}>${v}</${k}>`).join('') + '</ConfigParams>\n';
  fs.writeFileSync(path.join(home, 'html', 'configparams.xml'), xml);
  execFileSync(makeClip, ['--signal', 'aggression-test', path.join(home, 'clip.wav')]);
  return home;
}

function startProgram(home) {
  const env = { ...process.env, TK_APP_HOME: home, TSDK_AUDIO: path.join(home, 'clip.wav'),
    TSDK_AT_END: 'loop', TSDK_LOG: path.join(home, 'app.log') };
  for (const k of ['TSDK_REALTIME', 'TSDK_EVENTS', 'TSDK_FAIL', 'TSDK_PERIOD_BYTES']) delete env[k];
  const child = spawn(program, [], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  return { child, exited };
}

async function waitForLog(home, text) {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    let log = '';
    try { log = fs.readFileSync(path.join(home, 'app.log'), 'utf8'); } catch (e) { /* not yet */ }
    if (log.includes(text)) return;
    if (Date.now() > deadline) throw new Error(`the program never logged "${text}"`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function main() {
  const home = makeHome();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'sonivale-chromium-'));
  const run = startProgram(home);
  let browser;
  try {
    await waitForLog(home, 'STARTING SONIVALE APPLICATION');
    browser = await cameraPage.launch(playwright, profile);
    const page = browser.pages()[0] || (await browser.newPage());
    page.on('websocket', (ws) => ws.on('socketerror', (err) => console.log(`page: websocket error ${err}`)));
    await cameraPage.open(page, htmlDir);
    await page.waitForFunction(() => document.body.dataset.state === 'live', null, { timeout: STEP_MS })
      .catch(async (e) => {
        const state = await page.evaluate(() => `${document.body.dataset.state}: ` +
          `${(document.getElementById('status') || {}).textContent}`).catch(() => '?');
        throw new Error(`page never live (${state}); ${e.message}`);
      });

    // Four seconds of what the page shows, sampled every 50 ms: two loops of the
    // clip. The number is the level as published (a quiet room can lie below the
    // scale); the meter holds it within -90..0.
    const seen = [];
    for (let i = 0; i < 80; i++) {
      const shown = await page.evaluate(() => ({
        text: document.getElementById('level').textContent,
        meter: document.getElementById('meter').getAttribute('aria-valuenow'),
      }));
      seen.push(shown.text);
      const db = Number(shown.text);
      assert.strictEqual(shown.meter, String(Math.min(0, Math.max(-90, db))), `meter for ${shown.text}`);
      await page.waitForTimeout(50);
    }
    const levels = seen.map(Number);
    assert.ok(levels.every((v, i) => Number.isInteger(v) && String(v) === seen[i]),
      `whole numbers only: ${seen.join(' ')}`);
    const lo = Math.min(...levels), hi = Math.max(...levels);
    assert.ok(hi - lo >= 20, `the signal and the silence differ by 20 dB or more: ${seen.join(' ')}`);
    console.log(`ok - page shows the program's levels from ${lo} to ${hi} dB`);

    run.child.kill('SIGTERM');
    assert.strictEqual(await run.exited, 0, 'program exit status');
    await page.waitForFunction(() => document.body.dataset.state === 'disconnected', null,
      { timeout: STEP_MS });
    console.log('ok - page shows the connection drop when the program stops');
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (run.child.exitCode === null) run.child.kill('SIGKILL');
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const watchdog = setTimeout(() => {
  console.error('program level test: overall timeout');
  process.exit(1);
}, 90000);

main()
  .then(() => { clearTimeout(watchdog); process.exit(0); })
  .catch((e) => { clearTimeout(watchdog); console.error(e.stack || String(e)); process.exit(1); });
