// The page of "trellquind web": five views over what the daemon knows
// (states and data records, triggers, runs, one run's trace, why a trigger
// did or did not start runs), kept current from the server's event stream,
// and the buttons that fire a trigger, run a flow and reload.

import {el, clear, show, time, duration, route, badge} from './dom.js';
import {drawTrace} from './trace.js';

const token = document.querySelector('meta[name="tq-token"]').content;
// The token was in the address on the first load; the cookie carries it now.
if (location.search) history.replaceState(null, '', `/${location.hash}`);

const $ = (id) => document.getElementById(id);

const model = {
  states: new Map(),
  data: {},
  triggers: {},
  runs: [],
  log: [],
  flows: null,     // the configured flows' shapes, once asked for
  trace: null,     // {id, answer} of the trace view
  why: null,       // the trigger the why view shows
};
const MAX_LOG = 100;

// --- The server -----------------------------------------------------------

async function getJson(path) {
  const r = await fetch(path, {cache: 'no-store'});
  if (!r.ok) throw new Error(`${r.status} ${(await r.text()).trim()}`);
  return r.json();
}

function post(path, body) {
  return fetch(path, {
    method: 'POST',
    cache: 'no-store',
    headers: {'Content-Type': 'application/json', 'X-Trellquind-Token': token},
    body: JSON.stringify(body || {}),
  });
}

async function postJson(path, body) {
  const r = await post(path, body);
  if (!r.ok) throw new Error(`${r.status} ${(await r.text()).trim()}`);
  return r.json();
}

// Parses a variables field; shows why it is not a JSON object.
function readVars(textarea, output) {
  const text = textarea.value.trim() || '{}';
  let vars;
  try {
    vars = JSON.parse(text);
  } catch (e) {
    answer(output, false, `the variables are not JSON: ${e.message}`);
    return null;
  }
  if (vars === null || typeof vars !== 'object' || Array.isArray(vars)) {
    answer(output, false, 'the variables must be a JSON object');
    return null;
  }
  return vars;
}

function answer(output, ok, text) {
  output.textContent = text;
  output.className = `answer ${ok ? 'ok' : 'failed'}`;
}

// --- Live events ----------------------------------------------------------

let events = null;

function connect() {
  if (events) return;
  events = new EventSource('/api/events');
  const on = (name, fn) => events.addEventListener(name, (e) => fn(JSON.parse(e.data)));
  on('daemon', (d) => {
    const status = $('daemon');
    status.textContent = d.connected ? 'daemon connected' : `daemon unreachable: ${d.error || ''}`;
    status.className = `badge ${d.connected ? 'ok' : 'failed'}`;
  });
  on('states', (s) => {
    model.states = new Map(Object.entries(s));
    renderStates();
  });
  on('state', ({key, value}) => {
    model.states.set(key, value);
    renderStates(key);
  });
  on('data', (d) => {
    model.data = d;
    renderData();
  });
  on('log', (m) => {
    model.log.unshift(m);
    model.log.length = Math.min(model.log.length, MAX_LOG);
    renderLog();
  });
  on('triggers', (t) => {
    model.triggers = t;
    renderTriggers();
    if (currentView() === 'why') {
      if (model.why) loadWhy(model.why);
      else showView();
    }
  });
  on('runs', (r) => {
    const before = model.runs;
    model.runs = r;
    renderRuns();
    refreshTraceIfChanged(before);
  });
  events.onerror = () => {
    if (events.readyState === EventSource.CONNECTING) {
      const status = $('daemon');
      status.textContent = 'page server unreachable, retrying';
      status.className = 'badge failed';
    }
  };
}

function disconnect() {
  if (events) events.close();
  events = null;
}

// A hidden page follows nothing: the daemon is asked nothing for it.
document.addEventListener('visibilitychange', () => {
  if (document.hidden) disconnect();
  else connect();
});

// --- States, data records and log messages --------------------------------

function renderStates(changed) {
  const body = $('states-table').tBodies[0];
  const names = [...model.states.keys()].sort();
  clear(body);
  for (const name of names) {
    const row = el('tr', {'data-state': name},
      el('th', {scope: 'row', text: name}),
      el('td', {class: 'value', text: show(model.states.get(name))}));
    if (name === changed) row.classList.add('changed');
    body.append(row);
  }
  $('states-empty').hidden = names.length > 0;
}

function renderData() {
  const box = clear($('data-records'));
  const names = Object.keys(model.data).sort();
  for (const name of names) {
    const fields = model.data[name] || {};
    const rows = Object.keys(fields).sort().map((f) =>
      el('tr', {}, el('th', {scope: 'row', text: f}), el('td', {class: 'value', text: show(fields[f])})));
    box.append(el('div', {class: 'record', 'data-record': name},
      el('h3', {text: name}),
      el('table', {}, el('tbody', {}, rows))));
  }
  $('data-empty').hidden = names.length > 0;
}

function renderLog() {
  const list = clear($('log'));
  for (const m of model.log) {
    list.append(el('li', {},
      el('a', {href: route('trace', m.run_id), class: 'run-id', text: `[${show(m.run_id)}]`}),
      ' ',
      el('span', {class: 'muted', text: `${show(m.flow_id)}/${show(m.step_id)}`}),
      ' ',
      el('span', {class: 'message', text: show(m.message)})));
  }
  $('log-empty').hidden = model.log.length > 0;
}

// --- Triggers -------------------------------------------------------------

function renderTriggers() {
  const body = clear($('triggers-table').tBodies[0]);
  const ids = Object.keys(model.triggers).sort();
  for (const id of ids) {
    const h = model.triggers[id] || {};
    const running = h.running === undefined ? badge('unknown', 'muted') :
      h.running ? badge('running', 'ok') : badge('stopped', 'failed');
    body.append(el('tr', {'data-trigger': id},
      el('th', {scope: 'row'},
        el('div', {text: id}),
        h.enabled === false ? el('div', {class: 'muted', text: 'disabled'}) : '',
        el('div', {class: 'actions'},
          el('a', {href: route('why', id), class: 'button small', text: 'Why'}),
          el('button', {type: 'button', class: 'small', 'data-fire': id, text: 'Fire…'}))),
      el('td', {text: show(h.type || h.family || '')}),
      el('td', {}, running),
      el('td', {text: time(h.last_event)}),
      el('td', {class: 'num', text: show(h.events ?? 0)}),
      el('td', {class: 'num', text: show(h.runs_started ?? 0)}),
      el('td', {text: time(h.next_fire)}),
      el('td', {text: show(h.connection || '')}),
      el('td', {class: h.last_error ? 'error-text' : '', text: h.last_error ? `${show(h.last_error)} (${time(h.last_error_at)})` : ''})));
  }
  $('triggers-empty').hidden = ids.length > 0;
  fillSelect($('fire-trigger'), ids);
  fillSelect($('why-trigger'), ids, model.why);
}

function fillSelect(select, ids, chosen) {
  const keep = chosen ?? select.value;
  clear(select);
  for (const id of ids) select.append(el('option', {value: id, text: id}));
  if (keep && !ids.includes(keep)) select.append(el('option', {value: keep, text: keep}));
  if (keep) select.value = keep;
}

$('triggers-table').addEventListener('click', (e) => {
  const button = e.target.closest('button[data-fire]');
  if (!button) return;
  $('fire-trigger').value = button.dataset.fire;
  $('fire-vars').focus();
});

$('fire-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const output = $('fire-answer');
  const vars = readVars($('fire-vars'), output);
  if (!vars) return;
  const trigger = $('fire-trigger').value;
  answer(output, true, `firing ${trigger}…`);
  try {
    const a = await postJson('/api/trigger', {trigger, vars});
    answer(output, a.ok, a.ok ? `Trigger ${trigger} fired` : `refused: ${a.error}`);
  } catch (err) {
    answer(output, false, err.message);
  }
});

// --- Runs -----------------------------------------------------------------

function renderRuns() {
  const body = clear($('runs-table').tBodies[0]);
  for (const r of model.runs) {
    const started = r.origin === 'trigger' ? `trigger ${show(r.trigger)}` : show(r.origin);
    const kind = r.outcome === 'running' ? 'running' : r.errors > 0 || r.outcome === 'aborted' ? 'failed' : 'ok';
    body.append(el('tr', {'data-run': r.run_id},
      el('td', {}, el('a', {href: route('trace', r.run_id), text: show(r.run_id)})),
      el('td', {text: show(r.flow)}),
      el('td', {text: started}),
      el('td', {text: time(r.started)}),
      el('td', {}, badge(show(r.outcome), kind)),
      el('td', {class: 'num', text: r.duration_us === undefined ? '' : duration(r.duration_us / 1000)}),
      el('td', {class: 'num', text: show(r.errors)}),
      el('td', {class: 'num', text: show(r.steps)})));
  }
  $('runs-empty').hidden = model.runs.length > 0;
  const ids = new Set(model.runs.map((r) => r.flow));
  if (model.flows) for (const id of Object.keys(model.flows)) ids.add(id);
  const list = clear($('flow-ids'));
  for (const id of [...ids].sort()) list.append(el('option', {value: id}));
}

$('runs-table').addEventListener('click', (e) => {
  const row = e.target.closest('tr[data-run]');
  if (row && !e.target.closest('a')) location.hash = route('trace', row.dataset.run);
});

$('run-form').addEventListener('submit', async (e) => {
  e.preventDefault();
  const output = $('run-answer');
  const log = $('run-output');
  const vars = readVars($('run-vars'), output);
  if (!vars) return;
  const flow = $('run-flow').value.trim();
  clear(log);
  log.hidden = true;
  answer(output, true, `starting ${flow}…`);
  try {
    const r = await post('/api/run', {flow, vars});
    if (!r.ok) throw new Error(`${r.status} ${(await r.text()).trim()}`);
    if (!(r.headers.get('Content-Type') || '').startsWith('application/x-ndjson')) {
      const a = await r.json();
      answer(output, false, `refused: ${a.error}`);
      return;
    }
    log.hidden = false;
    await followRun(r.body, flow, output, log);
  } catch (err) {
    answer(output, false, err.message);
  }
});

// Reads the run's messages as they come, as "trellquind run --wait" prints them.
async function followRun(body, flow, output, log) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buffered = '';
  let failed = false;
  for (;;) {
    const {value, done} = await reader.read();
    if (done) break;
    buffered += value;
    let nl;
    while ((nl = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, nl).trim();
      buffered = buffered.slice(nl + 1);
      if (!line) continue;
      const m = JSON.parse(line);
      if ('ok' in m) {
        const run = (m.data && m.data.run) || {};
        clear(output).append(`Run ${show(run.run_id)} of ${flow} started · `,
          el('a', {href: route('trace', run.run_id), text: 'see its trace'}));
        output.className = 'answer ok';
      } else if (m.type === 'run_log') {
        log.append(`${show(m.line)}\n`);
      } else if (m.type === 'run_end') {
        let end = `flow ${show(m.flow_id)} ${show(m.outcome)}`;
        if (m.errors > 0) {
          end += ` with ${m.errors} step error${m.errors === 1 ? '' : 's'}`;
          if (m.unrecovered > 0) end += ` (${m.unrecovered} without goto_alt)`;
        }
        if (m.dropped_lines > 0) end += `; ${m.dropped_lines} log lines not shown`;
        log.append(el('strong', {text: `${end}\n`}));
        if ((m.outcome !== 'finished' && m.outcome !== 'ended') || m.unrecovered > 0) failed = true;
      } else if (m.type === 'closed') {
        log.append(el('strong', {class: 'error-text', text: `${show(m.error)}\n`}));
        failed = true;
      }
    }
  }
  output.classList.toggle('failed', failed);
  output.classList.toggle('ok', !failed);
}

// --- Trace ----------------------------------------------------------------

async function loadTrace(id) {
  $('trace-title').textContent = `Trace of run ${id}`;
  try {
    const a = await getJson(`/api/trace?run=${encodeURIComponent(id)}`);
    if (location.hash !== route('trace', id)) return;  // the view changed meanwhile
    model.trace = {id, answer: a};
    renderTrace();
  } catch (err) {
    model.trace = {id, answer: {ok: false, error: err.message}};
    renderTrace();
  }
}

function renderTrace() {
  const box = clear($('trace-runs'));
  const note = $('trace-note');
  if (!model.trace) {
    note.hidden = false;
    return;
  }
  const a = model.trace.answer;
  if (!a.ok) {
    note.hidden = false;
    note.textContent = `No trace: ${a.error}`;
    return;
  }
  note.hidden = true;
  const flows = a.flows || {};
  for (const run of a.runs || []) {
    const {picture, full} = drawTrace(run, flows[run.flow]);
    const by = run.origin === 'trigger' ? `trigger ${show(run.trigger)}` : show(run.origin);
    const kind = run.outcome === 'running' ? 'running' : run.errors > 0 || run.outcome === 'aborted' ? 'failed' : 'ok';
    const facts = [
      `flow ${show(run.flow)}`,
      `started by ${by} at ${time(run.started)}`,
      run.duration_us === undefined ? '' : `took ${duration(run.duration_us / 1000)}`,
      `${show(run.errors)} error${run.errors === 1 ? '' : 's'}`,
    ].filter(Boolean).join(' · ');
    const parts = [el('p', {}, badge(show(run.outcome), kind), ' ', facts)];
    if (!full) {
      parts.push(el('p', {class: 'muted', text: a.flows_error ?
        `Only the visited steps are shown: ${a.flows_error}` :
        'Only the visited steps are shown: the configured flow no longer matches this run.'}));
    }
    if (run.steps_omitted) parts.push(el('p', {class: 'muted', text: `${run.steps_omitted} later steps were not kept.`}));
    box.append(el('article', {class: 'trace-run', 'data-flow': run.flow}, parts, el('div', {class: 'picture'}, picture)));
  }
}

// A run under way is drawn again as it moves on.
function refreshTraceIfChanged(before) {
  if (!model.trace || currentView() !== 'trace') return;
  const id = model.trace.id;
  const key = (list) => JSON.stringify(list.filter((r) => r.run_id === id).map((r) => [r.outcome, r.steps, r.errors]));
  if (key(before) !== key(model.runs)) loadTrace(id);
}

// --- Why ------------------------------------------------------------------

const FATES = {
  started: 'started runs',
  no_flow: 'no enabled flow names this trigger',
  filtered: 'a filter did not match',
  transform_failed: 'its transformations failed',
  dropped: 'runs dropped: the run queue was full',
  unparsed: 'the payload could not be read',
};

async function loadWhy(id) {
  model.why = id;
  $('why-trigger').value = id;
  try {
    const a = await getJson(`/api/why?trigger=${encodeURIComponent(id)}`);
    if (model.why === id) renderWhy(id, a);
  } catch (err) {
    renderWhy(id, {ok: false, error: err.message});
  }
}

function renderWhy(id, a) {
  const box = clear($('why-answer'));
  if (!a.ok) {
    box.append(el('p', {class: 'error-text', text: `No answer: ${a.error}`}));
    return;
  }
  const t = a.trigger || {};
  const verdicts = [];
  if (!a.configured) verdicts.push(`No data source "${id}" is configured.`);
  else {
    if (!a.is_trigger) verdicts.push(`"${id}" is a data source but not a trigger ("trigger": false).`);
    if (!a.enabled) verdicts.push(`"${id}" is disabled.`);
  }
  const flows = a.flows || [];
  verdicts.push(flows.length ? `Enabled flows that name it: ${flows.join(', ')}.` : 'No enabled flow names it.');
  if (t.running === false) verdicts.push('Its watch is not running.');
  if (t.last_error) verdicts.push(`Last error (${time(t.last_error_at)}): ${t.last_error}`);
  const rows = (t.recent || []).map((ev) => el('tr', {'data-fate': ev.fate},
    el('td', {text: time(ev.at)}),
    el('td', {}, badge(FATES[ev.fate] || show(ev.fate), ev.fate === 'started' ? 'ok' : 'failed')),
    el('td', {class: 'detail', text: show(ev.detail || '')}),
    el('td', {}, ev.run_id && ev.fate === 'started' ?
      el('a', {href: route('trace', ev.run_id), text: `run ${show(ev.run_id)}${ev.runs > 1 ? ` (${ev.runs} flows)` : ''}`}) :
      ev.dropped ? `${ev.dropped} dropped` : '')));
  box.append(
    el('ul', {class: 'verdicts'}, verdicts.map((v) => el('li', {text: v}))),
    el('p', {class: 'muted', text: `${show(t.events ?? 0)} events seen, ${show(t.runs_started ?? 0)} runs started` +
      (t.last_event ? `, the last event at ${time(t.last_event)}` : '') + '.'}),
    el('h3', {text: 'Its last events, newest first'}),
    rows.length ?
      el('div', {class: 'scroll'}, el('table', {class: 'why-events'},
        el('thead', {}, el('tr', {}, el('th', {text: 'At'}), el('th', {text: 'What became of it'}),
          el('th', {text: 'Detail'}), el('th', {text: 'Run'}))),
        el('tbody', {}, rows))) :
      el('p', {class: 'empty', text: 'No events seen since the daemon started.'}));
}

$('why-trigger').addEventListener('change', (e) => {
  location.hash = route('why', e.target.value);
});

// --- Reload ---------------------------------------------------------------

$('reload').addEventListener('click', async () => {
  const output = $('reload-answer');
  answer(output, true, 'reloading…');
  try {
    const a = await postJson('/api/reload');
    answer(output, a.ok, a.ok ? 'Configuration reloaded' : `reload refused: ${a.error}`);
    model.flows = null;
  } catch (err) {
    answer(output, false, err.message);
  }
});

// --- Views ----------------------------------------------------------------

const VIEWS = ['states', 'triggers', 'runs', 'trace', 'why'];

function currentView() {
  const name = location.hash.slice(1).split('/')[0];
  return VIEWS.includes(name) ? name : 'states';
}

function argument() {
  const rest = location.hash.slice(1).split('/').slice(1).join('/');
  return rest ? decodeURIComponent(rest) : undefined;
}

function showView() {
  const view = currentView();
  for (const name of VIEWS) $(`view-${name}`).hidden = name !== view;
  for (const a of $('tabs').querySelectorAll('a')) {
    a.classList.toggle('current', a.dataset.view === view);
    if (a.dataset.view === view) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const id = argument();
  if (view === 'trace') {
    if (id) loadTrace(id);
    else if (model.trace) location.replace(route('trace', model.trace.id));
  }
  if (view === 'why') {
    const chosen = id || model.why || Object.keys(model.triggers).sort()[0];
    if (chosen && chosen !== id) location.replace(route('why', chosen));
    else if (chosen) loadWhy(chosen);
  }
  if (view === 'runs' && !model.flows) {
    getJson('/api/flows').then((a) => {
      if (a.ok) {
        model.flows = a.flows;
        renderRuns();
      }
    }).catch(() => {});
  }
}

window.addEventListener('hashchange', showView);
renderStates();
renderData();
renderLog();
renderTriggers();
renderRuns();
showView();
connect();
