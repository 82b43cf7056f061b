// The agent's status page and bridge as a browser meets them: Debian's
// Chromium, headless, driven over its DevTools protocol by puppeteer-core.
// Starts its own tally_sim, platform_sim and agent on free ports, each with a
// private APPDATA, and writes the status page's picture for a person to look at.
//
//   node status_page.test.mjs --agent BIN --tally-sim BIN --platform-sim BIN \
//        --client-dir DIR --out-dir DIR [--chromium /usr/bin/chromium]
//
// --client-dir is the folder `npm ci` installed puppeteer-core into.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { parseArgs } from 'node:util';

const { values: opt } = parseArgs({
  options: {
    agent: { type: 'string' },
    'tally-sim': { type: 'string' },
    'platform-sim': { type: 'string' },
    'client-dir': { type: 'string' },
    'out-dir': { type: 'string' },
    chromium: { type: 'string', default: '/usr/bin/chromium' },
  },
});
for (const name of ['agent', 'tally-sim', 'platform-sim', 'client-dir', 'out-dir'])
  if (!opt[name]) throw new Error(`--${name} is required`);
for (const program of [opt.agent, opt['tally-sim'], opt['platform-sim'], opt.chromium])
  if (!fs.existsSync(program)) throw new Error(`${program} is missing (build first; scripts/install-deps brings Chromium)`);

const puppeteer = createRequire(path.join(opt['client-dir'], 'package.json'))('puppeteer-core');

// The portal origins the bridge lets read its replies, besides the live ones.
const PORTAL_PORT = 8080;
const API_KEY = 'browser-test-key';
const COMPANY = 'Qalvo Oman SPC';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await sleep(100);
  }
}

// A child process whose output is kept for the failure message.
function start(program, args, env = {}) {
  const child = spawn(program, args, {
    cwd: work,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.stdout.on('data', (chunk) => (child.output += chunk));
  child.stderr.on('data', (chunk) => (child.output += chunk));
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.exitStatus = null;
  child.exited.then((status) => (child.exitStatus = status));
  return child;
}

async function startSim(program, args, dir) {
  const portFile = path.join(dir, `${path.basename(program)}.port`);
  const child = start(program, [...args, '--port', '0', '--port-file', portFile]);
  await until(`${program} to listen`, () => {
    if (child.exitStatus) throw new Error(`${program} ended early: ${child.output}`);
    return fs.existsSync(portFile);
  });
  return { child, url: `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}` };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A plain page for an origin: the probes run in it, so their requests carry
// that origin, as a portal page's would.
function servePage(port) {
  const server = http.createServer((_, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><meta charset="utf-8"><title>origin probe</title><p>origin probe</p>');
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

let work, tallyData, tally, platform, agent, bridge, browser, portal, foreign;

// Muscat, four hours ahead of UTC, whatever the machine's zone.
const MUSCAT_TZ = '<+04>-4';
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// "16 Dec 2026 05:49:15" read back as the UTC instant it shows in Muscat.
function muscatToUtc(text) {
  const m = /^(\d{1,2}) ([A-Z][a-z]{2}) (\d{4}) (\d{2}):(\d{2}):(\d{2})$/.exec(text ?? '');
  if (!m) return NaN;
  return Date.UTC(+m[3], MONTHS.indexOf(m[2]), +m[1], +m[4], +m[5], +m[6]) - 4 * 3600 * 1000;
}

// Adds a voucher to the simulator's data file, written aside and renamed.
function addVoucher(voucher) {
  const data = JSON.parse(fs.readFileSync(tallyData, 'utf8'));
  data.companies[0].vouchers.unshift(voucher);
  fs.writeFileSync(`${tallyData}.tmp`, JSON.stringify(data, null, 2));
  fs.renameSync(`${tallyData}.tmp`, tallyData);
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qalvo-browser-'));
  fs.mkdirSync(path.join(work, 'appdata'));
  fs.mkdirSync(opt['out-dir'], { recursive: true });
  // The sample company in a data file the simulator follows, so a voucher
  // can be added while the agent watches.
  tallyData = path.join(work, 'tally_data.json');
  await new Promise((resolve, reject) => {
    const out = fs.openSync(tallyData, 'w');
    const child = spawn(opt['tally-sim'], ['--sample', '--print-dataset'], { stdio: ['ignore', out, 'inherit'] });
    child.on('error', reject);
    child.on('exit', (code) => (fs.closeSync(out), code === 0 ? resolve() : reject(new Error(`tally_sim exit ${code}`))));
  });
  tally = await startSim(opt['tally-sim'], ['--data', tallyData], work);
  platform = await startSim(opt['platform-sim'], ['--api-key', API_KEY], work);

  const port = await freePort();
  bridge = `http://127.0.0.1:${port}`;
  agent = start(opt.agent, ['--startup'], {
    APPDATA: path.join(work, 'appdata'),
    AGENT_BIND_PORT: String(port),
    TALLY_URL: tally.url,
    TALLY_COMPANY: COMPANY,
    QALVO_PLATFORM: platform.url,
    QALVO_API_KEY: API_KEY,
    QALVO_AUTOSEND: '1',
    QALVO_POLL_SECONDS: '1',
    TZ: MUSCAT_TZ,
  });
  // Ready once the watcher has read the company, so the page shows a
  // connected agent rather than one starting up.
  await until('the agent to read the company', async () => {
    if (agent.exitStatus) throw new Error(`the agent ended early: ${agent.output}`);
    try {
      const watch = await (await fetch(`${bridge}/watch`)).json();
      return watch.company_loaded === true;
    } catch {
      return false;
    }
  });

  try {
    portal = await servePage(PORTAL_PORT);
  } catch (e) {
    if (e.code !== 'EADDRINUSE') throw e;
    console.log(`# port ${PORTAL_PORT} is taken by another program: the allowed-origin checks are skipped`);
  }
  foreign = await servePage(0);

  browser = await puppeteer.launch({
    executablePath: opt.chromium,
    headless: true,
    pipe: true,
    userDataDir: path.join(work, 'chromium'),
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
  portal?.close();
  foreign?.close();
  for (const child of [agent, tally?.child, platform?.child]) {
    if (child && !child.exitStatus) {
      child.kill('SIGTERM');
      await child.exited;
    }
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the status page renders the connected agent, saved as a picture', async () => {
  // The agent asks the platform about its key once it has started.
  await until('the platform to accept the key', async () =>
    (await (await fetch(`${bridge}/watch`)).json()).api_key?.state === 'accepted');
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 800 });
  const response = await page.goto(`${bridge}/`, { waitUntil: 'load' });
  assert.equal(response.status(), 200);

  const seen = await page.evaluate(() => ({
    title: document.title,
    header: document.querySelector('header h1')?.textContent,
    headerColour: getComputedStyle(document.querySelector('header')).backgroundColor,
    state: document.querySelector('.state')?.textContent,
    rows: Object.fromEntries(
      [...document.querySelectorAll('main .card:first-child tr')].map((tr) => [
        tr.querySelector('th')?.textContent,
        tr.querySelector('td')?.textContent,
      ]),
    ),
  }));
  assert.equal(seen.title, 'Qalvo Tally Connector');
  assert.equal(seen.header, 'Qalvo Tally Connector');
  // The page's own style sheet applied: the blue header band.
  assert.equal(seen.headerColour, 'rgb(16, 88, 140)');
  const watch = await (await fetch(`${bridge}/watch`)).json();
  assert.equal(seen.state, watch.headline.text, 'the page says what the window says');
  assert.equal(seen.rows['TallyPrime company'], COMPANY);
  assert.equal(seen.rows['API key'], 'API key accepted');
  assert.equal(seen.rows['Send automatically'], 'yes');

  const button = await page.$('form[action="/shutdown"] button');
  const box = await button.boundingBox();
  assert.ok(box && box.width > 0 && box.height > 0, 'the stop button is laid out');
  assert.equal(await button.evaluate((b) => b.textContent), 'Stop connector');

  const picture = path.join(opt['out-dir'], 'status_page.png');
  await page.screenshot({ path: picture, fullPage: true });
  console.log(`# status page picture: ${picture}`);
  await page.close();
});

test('the page lists a held voucher, says what stops sending and shows local times', async () => {
  const party = 'Al Noor & Sons LLC';
  const today = new Date().toISOString().slice(0, 10).replaceAll('-', '');
  // A standard-rated sale without its VAT ledger: held until it is corrected in TallyPrime.
  addVoucher({
    number: 'ZRC-0900', type: 'OM Tax Invoice', date: today, party,
    items: [{ name: 'Steel Pipe 2 inch', qty: ' 5 Nos', rate: '40.000/Nos', amount: '200.000', sales_ledger: 'Sales' }],
    ledgers: [{ name: party, amount: '-200.000' }],
  });
  const watch = await until('the voucher to be held', async () => {
    const reply = await (await fetch(`${bridge}/watch`)).json();
    return reply.held.some((h) => h.voucher === 'ZRC-0900') && reply;
  });
  const held = watch.held.find((h) => h.voucher === 'ZRC-0900');
  assert.equal(held.stage, 'precheck');
  assert.equal(held.result, 'Not sent - needs correcting', 'the clerk reads plain words');
  assert.equal(held.fix, 'in TallyPrime');
  assert.equal(held.retry, true);
  assert.match(watch.last_poll, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/, 'the JSON keeps UTC');

  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 900 });
  await page.goto(`${bridge}/`, { waitUntil: 'load' });
  const seen = await page.evaluate(() => ({
    state: document.querySelector('.state')?.textContent,
    rows: Object.fromEntries(
      [...document.querySelectorAll('main .card:first-child tr')].map((tr) => [
        tr.querySelector('th')?.textContent,
        tr.querySelector('td')?.textContent,
      ]),
    ),
    attention: document.querySelector('main .card:nth-child(2) h2')?.textContent,
    held: [...document.querySelectorAll('table.held tr')].slice(1).map((tr) => [...tr.cells].map((td) => td.innerText)),
  }));
  assert.equal(seen.state, watch.headline.text);
  assert.equal(seen.rows['Held back'], String(watch.held.length));
  assert.equal(seen.attention, 'Needs your attention');
  const row = seen.held.find((cells) => cells[0].startsWith('ZRC-0900'));
  assert.ok(row, JSON.stringify(seen.held));
  assert.match(row[2], /no tax ledger posting/);
  assert.equal(row[3], 'in TallyPrime');
  // Local time, readable: Muscat is four hours ahead of the UTC the JSON keeps.
  const since = /since (.*)$/.exec(row[0])?.[1];
  assert.equal(muscatToUtc(since), Date.parse(held.since), `${since} vs ${held.since}`);
  const checked = muscatToUtc(seen.rows['Last checked']);
  assert.ok(Math.abs(checked - Date.now()) < 60000, `Last checked ${seen.rows['Last checked']}`);

  const picture = path.join(opt['out-dir'], 'status_page_held.png');
  await page.screenshot({ path: picture, fullPage: true });
  console.log(`# status page picture with a held voucher: ${picture}`);
  await page.close();
});

test('the History section searches, downloads and prints', async () => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 900 });
  await page.goto(`${bridge}/`, { waitUntil: 'load' });
  // The held voucher of the test before, found by its serial.
  await page.type('#history input[name="q"]', '0900');
  await Promise.all([page.waitForNavigation(), page.click('#history button[type="submit"]')]);
  assert.match(page.url(), /[?&]q=0900/);
  const seen = await page.evaluate(() => ({
    refresh: document.querySelector('meta[http-equiv="refresh"]') !== null,
    search: document.querySelector('#history input[name="q"]').value,
    headings: [...document.querySelectorAll('table.history th')].map((th) => th.textContent),
    rows: [...document.querySelectorAll('table.history tr')].slice(1).map((tr) => [...tr.cells].map((td) => td.innerText)),
    csv: document.querySelector('#history a[download]')?.getAttribute('href'),
  }));
  assert.equal(seen.refresh, false, 'no reload while the clerk looks through the history');
  assert.equal(seen.search, '0900');
  assert.deepEqual(seen.headings, ['Date and time', 'Invoice', 'Type', 'Customer', 'Amount (OMR)', 'VAT (OMR)',
    'Result', 'Transaction', 'What to do']);
  assert.ok(seen.rows.length >= 1, JSON.stringify(seen.rows));
  for (const row of seen.rows) {
    assert.equal(row[1], 'ZRC-0900');
    assert.equal(row[3], 'Al Noor & Sons LLC');
    assert.equal(row[4], '200.000');
    assert.equal(row[6], 'Not sent - needs correcting');
  }

  // The export in the page's language, whatever the browser's.
  assert.equal(seen.csv, '/history.csv?q=0900&lang=en');
  const csv = Buffer.from(await (await fetch(`${bridge}${seen.csv}`)).arrayBuffer());
  assert.deepEqual([...csv.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'a byte order mark for the spreadsheet');
  assert.match(csv.toString('utf8'), /\r\n[^\r]*,ZRC-0900,OM Tax Invoice,Al Noor & Sons LLC,200\.000,/);

  // Printed, the page is the table alone.
  await page.emulateMediaType('print');
  const printed = await page.evaluate(() => ({
    header: getComputedStyle(document.querySelector('header')).display,
    cards: [...document.querySelectorAll('main .card')].filter((c) => getComputedStyle(c).display !== 'none').map((c) => c.id),
    filters: getComputedStyle(document.querySelector('#history form')).display,
  }));
  assert.deepEqual(printed, { header: 'none', cards: ['history'], filters: 'none' });
  await page.screenshot({ path: path.join(opt['out-dir'], 'status_page_history_print.png'), fullPage: true });
  await page.emulateMediaType('screen');
  const picture = path.join(opt['out-dir'], 'status_page_history.png');
  await page.screenshot({ path: picture, fullPage: true });
  console.log(`# status page history picture: ${picture}`);
  await page.close();
});

test('only the portal origins read /watch from a page in the browser', async (t) => {
  const direct = await (await fetch(`${bridge}/watch`)).json();
  const foreignPort = foreign.address().port;
  const cases = [
    { origin: `http://127.0.0.1:${PORTAL_PORT}`, readable: true },
    { origin: `http://localhost:${PORTAL_PORT}`, readable: true },
    { origin: `http://127.0.0.1:${foreignPort}`, readable: false },
    { origin: `http://localhost:${foreignPort}`, readable: false },
  ];
  for (const { origin, readable } of cases) {
    const skip = readable && !portal ? `port ${PORTAL_PORT} is taken by another program` : false;
    await t.test(`${origin} ${readable ? 'reads' : 'cannot read'} the reply`, { skip }, async () => {
      const page = await browser.newPage();
      await page.goto(`${origin}/`);
      assert.equal(await page.evaluate(() => location.origin), origin);
      const probe = await page.evaluate(async (url) => {
        const out = {};
        try {
          const reply = await fetch(url, { cache: 'no-store' });
          out.cors = { status: reply.status, body: await reply.json() };
        } catch (e) {
          out.cors = { error: e.name };
        }
        const opaque = await fetch(url, { cache: 'no-store', mode: 'no-cors' });
        out.noCors = { type: opaque.type, status: opaque.status, text: await opaque.text() };
        return out;
      }, `${bridge}/watch`);
      await page.close();

      if (readable) {
        assert.equal(probe.cors.status, 200);
        assert.deepEqual(Object.keys(probe.cors.body), Object.keys(direct));
        assert.equal(probe.cors.body.company_loaded, true);
        assert.equal(probe.cors.body.tracked, direct.tracked);
      } else {
        assert.deepEqual(probe.cors, { error: 'TypeError' });
        assert.deepEqual(probe.noCors, { type: 'opaque', status: 0, text: '' });
      }
    });
  }
});

test('"Stop the connector" in the browser ends the agent cleanly', async () => {
  const page = await browser.newPage();
  await page.goto(`${bridge}/`);
  // The stop is confirmed first: dismissed, nothing happens.
  const asked = [];
  page.once('dialog', (dialog) => (asked.push(dialog.message()), dialog.dismiss()));
  await page.click('form[action="/shutdown"] button');
  assert.deepEqual(asked, ['Stop the connector? Nothing is sent to Qalvo until it is started again.']);
  assert.equal((await fetch(`${bridge}/health`)).status, 200, 'still running');
  page.once('dialog', (dialog) => dialog.accept());
  await Promise.all([page.waitForNavigation(), page.click('form[action="/shutdown"] button')]);

  assert.equal(await page.title(), 'Connector stopped');
  assert.equal(await page.$eval('h1', (h) => h.textContent), 'The connector has stopped.');
  const status = await until('the agent to exit', () => agent.exitStatus);
  assert.deepEqual(status, { code: 0, signal: null }, agent.output);
  assert.match(agent.output, /stopped on request from the status page/);
  await assert.rejects(fetch(`${bridge}/health`), 'the bridge no longer answers');
});
