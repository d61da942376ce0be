// The real system for the browser tests: the daemon on a copy of the example
// configuration (plus what a test adds), "trellquind web" in front of it, and
// Debian's chromium driven by playwright-core.

import {spawn} from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const BINARY = process.env.TQ_BINARY || path.join(ROOT, 'build/debug/daemon/trellquind');
export const CHROMIUM = process.env.TQ_CHROMIUM || '/usr/bin/chromium';
export const ARTIFACTS = process.env.TQ_BROWSER_ARTIFACTS || path.join(ROOT, 'tests/browser/artifacts');

// A child process whose output is kept for waiting on and for reports.
class Child {
  constructor(name, args, cwd) {
    this.name = name;
    this.out = '';
    this.err = '';
    this.proc = spawn(BINARY, args, {cwd, stdio: ['ignore', 'pipe', 'pipe']});
    this.proc.stdout.setEncoding('utf8').on('data', (d) => { this.out += d; });
    this.proc.stderr.setEncoding('utf8').on('data', (d) => { this.err += d; });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({code, signal})));
  }

  async waitFor(pattern, stream = 'err', ms = 15000) {
    const until = Date.now() + ms;
    for (;;) {
      const m = this[stream].match(pattern);
      if (m) return m;
      if (this.proc.exitCode !== null || Date.now() > until) {
        throw new Error(`${this.name}: no ${pattern} in its output:\n${this.out}\n${this.err}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  async stop() {
    if (this.proc.exitCode === null) this.proc.kill('SIGTERM');
    return this.exited;
  }
}

// Starts the daemon and the web client. `flows` are added to the example's
// flows.json.
export async function startSystem({flows = []} = {}) {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'tq-browser-'));
  // The example's file trigger watches a path relative to the repository's
  // top folder: the daemon runs in `dir`, which holds the same layout.
  const config = path.join(dir, 'examples/config');
  await fs.cp(path.join(ROOT, 'examples/config'), config, {recursive: true});
  await fs.chmod(path.join(config, 'secret.json'), 0o600);
  if (flows.length) {
    const file = path.join(config, 'flows.json');
    const envelope = JSON.parse(await fs.readFile(file, 'utf8'));
    envelope.data.push(...flows);
    await fs.writeFile(file, JSON.stringify(envelope, null, 2));
  }
  const socket = path.join(dir, 'sock');
  const daemon = new Child('daemon', ['-c', config, '-s', socket, '-state', path.join(dir, 'state')], dir);
  await daemon.waitFor(/Trellquin daemon listening for configuration/);
  const web = new Child('web', ['web', '-c', config, '-s', socket, '--listen', '127.0.0.1:0'], dir);
  const [, url] = await web.waitFor(/Open (http:\/\/\S+)/, 'out');
  const parsed = new URL(url);
  return {
    dir,
    config,
    socket,
    daemon,
    web,
    url,
    origin: parsed.origin,
    host: parsed.host,
    port: parsed.port,
    token: parsed.searchParams.get('token'),
    async stop() {
      const w = await web.stop();
      const d = await daemon.stop();
      await fs.rm(dir, {recursive: true, force: true});
      return {web: w, daemon: d};
    },
  };
}

// A fresh browser with a user-data folder of its own.
export async function startBrowser() {
  const profile = await fs.mkdtemp(path.join(os.tmpdir(), 'tq-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: {width: 1000, height: 800},
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async stop() {
      await context.close();
      await fs.rm(profile, {recursive: true, force: true});
    },
  };
}

// A page of the system, failing on any error the page reports (a script
// error, a resource the policy refused).
export async function openPage(browser, system) {
  const page = await browser.context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(`console: ${m.text()}`);
  });
  await page.goto(system.url);
  await page.waitForSelector('#daemon.ok');
  return page;
}

const VIEWS = ['states', 'triggers', 'runs', 'trace', 'why'];

// Runs `fn`; when it fails, keeps a screenshot of every view of the page.
export async function withViews(page, name, fn) {
  try {
    await fn();
  } catch (e) {
    await fs.mkdir(ARTIFACTS, {recursive: true});
    const slug = name.replace(/[^a-z0-9]+/gi, '-').toLowerCase();
    for (const view of VIEWS) {
      try {
        await page.click(`#tabs a[data-view="${view}"]`, {timeout: 2000});
        await page.waitForTimeout(300);
        await page.screenshot({path: path.join(ARTIFACTS, `${slug}-${view}.png`), fullPage: true});
      } catch {
        // The page may be gone; the failure itself is what matters.
      }
    }
    console.error(`screenshots of every view: ${ARTIFACTS}/${slug}-*.png`);
    throw e;
  }
}

// One HTTP request to the web client, headers exactly as given.
export function request(system, {method = 'GET', path: p = '/', headers = {}, body} = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port: system.port, method, path: p,
      headers: {Host: system.host, ...headers}}, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () =>
        resolve({status: res.statusCode, headers: res.headers, body: text}));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The cookie the page gets on its first load.
export function cookie(system) {
  return `tq_token_${system.port}=${system.token}`;
}

// Fires a trigger through the web client, as the page does.
export async function fire(system, trigger, vars) {
  const r = await request(system, {
    method: 'POST',
    path: '/api/trigger',
    headers: {'Cookie': cookie(system), 'X-Trellquind-Token': system.token, 'Content-Type': 'application/json'},
    body: JSON.stringify({trigger, vars}),
  });
  if (r.status !== 200 || !JSON.parse(r.body).ok) throw new Error(`fire ${trigger}: ${r.status} ${r.body}`);
}
