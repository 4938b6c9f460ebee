// The camera's page opened in headless Debian chromium against a running
// program, for the tests that run a detection program: the program serves its
// page files from the camera's install directory, so the browser is handed the
// same files from the source tree, while both WebSockets go to the program.
'use strict';

const fs = require('fs');
const path = require('path');

const CHROMIUM = '/usr/bin/chromium';
const ORIGIN = 'http://127.0.0.1:7681';
const MIME = { '.html': 'text/html', '.png': 'image/png', '.ico': 'image/x-icon', '.jpg': 'image/jpeg' };

function playwrightOrExit() {
  try {
    return require('playwright-core');
  } catch (e) {
    console.error('playwright-core is missing: run scripts/setup.sh (npm install in web/tests)');
    process.exit(1);
  }
  return null;
}

// Launches chromium with its profile in profileDir and returns the context.
async function launch(playwright, profileDir, options = {}) {
  if (!fs.existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing: run scripts/setup.sh`);
  return playwright.chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    ...options,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-quic',
      // The page is handed over by the test, so the browser cannot tell it came
      // from the camera itself; without this it refuses the page's connection
      // to the camera's address as a public page reaching a local one.
      '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessChecks'],
  });
}

// Answers the page's HTTP requests from htmlDir the way the program's
// whitelist does, and opens the page. Event clips (/events/...) are left to the
// program, which holds them.
async function open(page, htmlDir) {
  const fromSourceTree = (url) => url.origin === ORIGIN && !url.pathname.startsWith('/events/');
  await page.route(fromSourceTree, (route) => {
    let file = new URL(route.request().url()).pathname;
    if (!(file in { '/favicon.ico': 1, '/sonivale-logo.png': 1, '/test.html': 1 })) file = '/test.html';
    route.fulfill({ path: path.join(htmlDir, file), contentType: MIME[path.extname(file)] });
  });
  await page.goto(`${ORIGIN}/`, { waitUntil: 'load' });
}

module.exports = { playwrightOrExit, launch, open };
