import net from 'node:net'; import http from 'node:http'; import fs from 'node:fs'; import path from 'node:path';
import {performance} from 'node:perf_hooks';
import {startSystem, cookie} from './system.js';
const BENCH_FLOW = {id: 'bench_flow', enabled: true, triggers: [], steps: [{id: 'set', type: 'action', function: 'set_state', params: {name: 'bench', variable: 'v'}}]};
const system = await startSystem({flows: [BENCH_FLOW]});
const secret = JSON.parse(fs.readFileSync(path.join(system.config, 'secret.json'), 'utf8')).data.shared_secret;
async function client(listen) { const c = net.createConnection(system.socket); await new Promise(r => c.once('connect', r)); c.setEncoding('utf8'); c.write(JSON.stringify({secret})+'\n'); await new Promise(r=>c.once('data', r)); if (listen) { c.write('{"cmd":"listen"}\n'); await new Promise(r=>c.once('data', r)); } return c; }
const listener = await client(true);
const sent = new Map(); const direct = []; const viaWeb = [];
listener.on('data', (d) => { const now = performance.now(); for (const line of d.split('\n')) { const m = line.match(/"value":"(s\d+)"/); if (m && sent.has(m[1])) direct.push(now - sent.get(m[1])); } });
const req = http.request({host:'127.0.0.1', port: system.port, path:'/api/events', headers: {Host: system.host, Cookie: cookie(system)}}, (res) => { res.setEncoding('utf8'); res.on('data', (d) => { const now = performance.now(); for (const m of d.matchAll(/"value":"(s\d+)"/g)) if (sent.has(m[1])) viaWeb.push(now - sent.get(m[1])); }); });
req.end();
await new Promise(r => setTimeout(r, 2000));
const c = await client(false);
for (let i = 0; i < 40; i++) { const v = 's'+i; sent.set(v, performance.now()); c.write(JSON.stringify({cmd:'execute_flow', flow:'bench_flow', vars:{v}})+'\n'); await new Promise(r => setTimeout(r, 50)); }
await new Promise(r => setTimeout(r, 500));
const s = (a) => a.sort((x,y)=>x-y).map(x=>x.toFixed(1)).join(' ');
console.log('direct', s(direct)); console.log('web', s(viaWeb));
req.destroy(); c.end(); listener.end(); await system.stop();
