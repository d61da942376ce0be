// What an open page of "trellquind web" costs, and how fast a state change
// reaches it. Run through bench/web_bench.sh.
//
// Each run starts the daemon on the example configuration (plus one flow
// that writes the state "bench") and then, in this order:
//   1. the daemon alone for IDLE seconds: its CPU time and resident memory;
//   2. the web client with one page open in headless chromium for IDLE
//      seconds: the CPU time and memory of the web client and of the daemon,
//      and beside it the memory of "trellquind listen", what any verb of the
//      same binary holds;
//   3. SAMPLES state changes, one every 50 ms, each started on a control
//      socket connection of the bench's own: the time from the daemon's push
//      (as a listening connection of the bench receives it) to the page
//      showing the new value (a MutationObserver on the states table); and
//      the time from the request, which adds the flow run that writes it.
// Prints each run and the medians over the runs.

import {spawn} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {performance} from 'node:perf_hooks';

import {BINARY, openPage, startBrowser, startSystem} from '../tests/browser/system.js';

const RUNS = Number(process.env.TQ_BENCH_RUNS || 3);
const IDLE = Number(process.env.TQ_BENCH_IDLE || 60);
const SAMPLES = Number(process.env.TQ_BENCH_SAMPLES || 300);
const TICK = 100; // clock ticks per second in /proc/PID/stat (USER_HZ)

const BENCH_FLOW = {
  id: 'bench_flow',
  enabled: true,
  triggers: [],
  steps: [{id: 'set', type: 'action', function: 'set_state', params: {name: 'bench', variable: 'v'}}],
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICK;  // utime + stime
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm'))[1]);
  return {rss: kib('VmRSS') / 1024, hwm: kib('VmHWM') / 1024};
}

// CPU share (percent of one core) of each pid over `seconds`.
async function cpuShare(pids, seconds) {
  const before = pids.map(cpuSeconds);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const elapsed = (performance.now() - t0) / 1000;
  return pids.map((pid, i) => (100 * (cpuSeconds(pid) - before[i])) / elapsed);
}

// An authenticated control socket connection that asks without waiting.
// With `pushed`, it also listens and notes when each value of "bench" came.
async function controlClient(socket, secret, pushed) {
  const conn = net.createConnection(socket);
  await new Promise((resolve, reject) => conn.once('connect', resolve).once('error', reject));
  conn.setEncoding('utf8');
  conn.write(`${JSON.stringify({secret})}\n`);
  await new Promise((resolve) => conn.once('data', resolve));
  if (pushed) {
    conn.write('{"cmd":"listen"}\n');
    await new Promise((resolve) => conn.once('data', resolve));
  }
  conn.on('data', (text) => {
    if (!pushed) return;
    const now = performance.timeOrigin + performance.now();
    for (const m of text.matchAll(/"key":"bench","type":"state_update","value":"(s\d+)"/g)) pushed.set(m[1], now);
  });
  return conn;
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
}

async function oneRun() {
  const system = await startSystem({flows: [BENCH_FLOW]});
  const daemonPid = system.daemon.proc.pid;
  const webPid = system.web.proc.pid;
  const out = {};
  let browser;
  try {
    // The web client started with the system; it holds no connection to the
    // daemon until a page follows the events.
    await sleep(3000);
    [out.daemonAloneCpu] = await cpuShare([daemonPid], IDLE);
    out.daemonAloneRss = memory(daemonPid).rss;

    browser = await startBrowser();
    const page = await openPage(browser, system);
    await sleep(3000);
    const listen = spawn(BINARY, ['listen', '-c', system.config, '-s', system.socket], {stdio: 'ignore'});
    [out.webIdleCpu, out.daemonWithPageCpu] = await cpuShare([webPid, daemonPid], IDLE);
    out.webIdleRss = memory(webPid).rss;
    out.daemonWithPageRss = memory(daemonPid).rss;
    out.listenRss = memory(listen.pid).rss;
    listen.kill('SIGTERM');

    // Latency: the page notes when each value appears.
    await page.evaluate(() => {
      window.seen = new Map();
      new MutationObserver(() => {
        const cell = document.querySelector('#states-table tr[data-state="bench"] td');
        if (cell && !window.seen.has(cell.textContent)) {
          window.seen.set(cell.textContent, performance.timeOrigin + performance.now());
        }
      }).observe(document.getElementById('states-table'), {childList: true, subtree: true, characterData: true});
    });
    const secret = JSON.parse(fs.readFileSync(path.join(system.config, 'secret.json'), 'utf8')).data.shared_secret;
    const pushed = new Map();
    const listener = await controlClient(system.socket, secret, pushed);
    const conn = await controlClient(system.socket, secret);
    const sent = new Map();
    for (let i = 0; i < SAMPLES; i++) {
      const v = `s${i}`;
      sent.set(v, performance.timeOrigin + performance.now());
      conn.write(`${JSON.stringify({cmd: 'execute_flow', flow: 'bench_flow', vars: {v}})}\n`);
      await sleep(50);
    }
    await sleep(1000);
    conn.end();
    listener.end();
    const seen = new Map(await page.evaluate(() => [...window.seen.entries()]));
    const since = (from) => [...from].filter(([v]) => seen.has(v)).map(([v, t]) => seen.get(v) - t)
      .sort((a, b) => a - b);
    const fromPush = since(pushed);
    const fromRequest = since(sent);
    out.samples = fromPush.length;
    out.p50 = percentile(fromPush, 50);
    out.p99 = percentile(fromPush, 99);
    out.max = fromPush[fromPush.length - 1];
    out.requestP50 = percentile(fromRequest, 50);
    out.requestP99 = percentile(fromRequest, 99);
    out.webHwm = memory(webPid).hwm;
  } finally {
    if (browser) await browser.stop();
    await system.stop();
  }
  return out;
}

const results = [];
for (let i = 0; i < RUNS; i++) {
  const r = await oneRun();
  results.push(r);
  console.log(`run ${i + 1}: ` +
    `daemon alone ${r.daemonAloneCpu.toFixed(3)} % CPU ${r.daemonAloneRss.toFixed(1)} MiB; ` +
    `with a page: daemon ${r.daemonWithPageCpu.toFixed(3)} % ${r.daemonWithPageRss.toFixed(1)} MiB, ` +
    `web ${r.webIdleCpu.toFixed(3)} % ${r.webIdleRss.toFixed(1)} MiB (peak ${r.webHwm.toFixed(1)}), ` +
    `listen ${r.listenRss.toFixed(1)} MiB; ` +
    `push to page (${r.samples} samples) p50 ${r.p50.toFixed(1)} ms p99 ${r.p99.toFixed(1)} ms ` +
    `max ${r.max.toFixed(1)} ms; request to page p50 ${r.requestP50.toFixed(1)} ms ` +
    `p99 ${r.requestP99.toFixed(1)} ms`);
}
const m = (key) => median(results.map((r) => r[key]));
console.log(`median of ${RUNS} runs (${IDLE} s idle windows, ${SAMPLES} state changes each):`);
console.log(`  web client idle with one page: ${m('webIdleCpu').toFixed(3)} % of a core, ` +
  `${m('webIdleRss').toFixed(1)} MiB resident (peak ${m('webHwm').toFixed(1)} MiB); ` +
  `"trellquind listen" beside it ${m('listenRss').toFixed(1)} MiB`);
console.log(`  daemon: ${m('daemonAloneCpu').toFixed(3)} % / ${m('daemonAloneRss').toFixed(1)} MiB alone, ` +
  `${m('daemonWithPageCpu').toFixed(3)} % / ${m('daemonWithPageRss').toFixed(1)} MiB with the page`);
console.log(`  state change (the daemon's push) to page: p50 ${m('p50').toFixed(1)} ms, ` +
  `p99 ${m('p99').toFixed(1)} ms, max ${m('max').toFixed(1)} ms`);
console.log(`  request to page (with the flow run): p50 ${m('requestP50').toFixed(1)} ms, ` +
  `p99 ${m('requestP99').toFixed(1)} ms`);
console.log(`  load average during the runs: ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
