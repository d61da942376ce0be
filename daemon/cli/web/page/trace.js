// A run's trace as a picture: the flow's steps as boxes in their order, the
// path the run took marked on them, the branch each condition chose, failed
// steps with their error, the time each step took, and jumps as arrows.
//
// `run` is one element of the daemon's "trace" answer; `shape` the flow as
// configured ({"steps": [...]}, see flow_shapes.h), or undefined. The trace
// names steps by position: when the configured steps no longer match the ones
// the run visited, only the visited steps are drawn.

import {svg, duration} from './dom.js';

const WIDTH = 360;      // of the boxes' column, in picture units
const BOX = 44;         // a box's height
const GAP = 22;         // between boxes
const ERROR_LINE = 14;  // one line of an error text
const LANE = 14;        // between the lanes of jump arrows
const TOP = 34;         // room for the start mark

const OUTCOME_TEXT = {
  done: 'done',
  skipped: 'skipped',
  branch_alt: 'goto_alt',
  throttled: 'throttled',
  error: 'error',
  aborted: 'aborted',
};

// Whether the configured steps are the ones the run visited.
function matches(run, shape) {
  if (!shape || !Array.isArray(shape.steps)) return false;
  return (run.trace || []).every((visit) => {
    const step = shape.steps[visit.position];
    return step && (step.id || '') === (visit.id || '') && step.type === visit.type;
  });
}

// What a step does, in a few words.
function doing(step) {
  if (!step) return '';
  const what = step.action || step.function || step.source || '';
  const cond = step.conditions ? ` if ${step.conditions} condition${step.conditions > 1 ? 's' : ''}` : '';
  return `${step.type}${what ? ` ${what}` : ''}${cond}`;
}

// Cuts a text into lines of at most `width` characters, at most `max` lines.
function wrap(text, width, max) {
  const words = String(text).split(/\s+/);
  const lines = [];
  let line = '';
  for (const word of words) {
    let w = word;
    while (w.length > width) {
      if (line) { lines.push(line); line = ''; }
      lines.push(w.slice(0, width));
      w = w.slice(width);
    }
    if (!line) line = w;
    else if (line.length + 1 + w.length <= width) line += ` ${w}`;
    else { lines.push(line); line = w; }
  }
  if (line) lines.push(line);
  if (lines.length > max) {
    const kept = lines.slice(0, max);
    kept[max - 1] = `${kept[max - 1].slice(0, width - 1)}…`;
    return kept;
  }
  return lines;
}

function clip(text, width) {
  const s = String(text);
  return s.length > width ? `${s.slice(0, width - 1)}…` : s;
}

// Where the step at `visit` went, in words: the branch a condition chose.
function choice(visit, step) {
  const target = visit.target || '';
  if (visit.outcome === 'branch_alt' || visit.outcome === 'throttled') {
    return `→ goto_alt ${target || (step && step.goto_alt) || 'next'}`;
  }
  if (visit.outcome === 'error') return target ? `→ goto_alt ${target}` : '';
  if (step && step.type === 'branch' && visit.outcome === 'done') {
    return `→ goto ${target || 'next'}`;
  }
  if (target) return `→ goto ${target}`;
  return '';
}

export function drawTrace(run, shape) {
  const visits = Array.isArray(run.trace) ? run.trace : [];
  const full = matches(run, shape);
  // The boxes: every configured step, or the visited ones alone.
  let positions;
  const stepAt = new Map();
  if (full) {
    positions = shape.steps.map((_, i) => i);
    shape.steps.forEach((s, i) => stepAt.set(i, s));
  } else {
    positions = [...new Set(visits.map((v) => v.position))].sort((a, b) => a - b);
    for (const v of visits) if (!stepAt.has(v.position)) stepAt.set(v.position, {id: v.id, type: v.type});
  }

  // What happened at each position: its visits in order.
  const visitsAt = new Map();
  visits.forEach((v, i) => {
    if (!visitsAt.has(v.position)) visitsAt.set(v.position, []);
    visitsAt.get(v.position).push({...v, order: i});
  });

  // Rows: a box, then the error lines under it.
  const rows = new Map();
  let y = TOP;
  for (const pos of positions) {
    const seen = visitsAt.get(pos) || [];
    const failed = seen.find((v) => v.outcome === 'error');
    const errorLines = failed ? wrap(failed.error || 'error', 54, 4) : [];
    const height = BOX + errorLines.length * ERROR_LINE + (errorLines.length ? 8 : 0);
    rows.set(pos, {y, height, seen, failed, errorLines});
    y += height + GAP;
  }
  const bottom = y;

  // Jumps: consecutive visits that are not neighbours in the order.
  const jumps = new Map();  // "from>to" -> {from, to, count, label}
  for (let i = 0; i + 1 < visits.length; i++) {
    const a = visits[i];
    const b = visits[i + 1];
    const ia = positions.indexOf(a.position);
    const ib = positions.indexOf(b.position);
    if (ib === ia + 1) continue;
    const key = `${a.position}>${b.position}`;
    if (!jumps.has(key)) {
      const alt = a.outcome === 'branch_alt' || a.outcome === 'throttled' || a.outcome === 'error';
      jumps.set(key, {from: a.position, to: b.position, count: 0, alt});
    }
    jumps.get(key).count++;
  }
  const lanes = [...jumps.values()];
  const width = WIDTH + 24 + lanes.length * LANE + 10;
  const last = visits[visits.length - 1];
  const ended = run.outcome && run.outcome !== 'running';
  const height = bottom + (ended ? 30 : 0);

  const picture = svg('svg', {
    class: 'trace',
    viewBox: `0 0 ${width} ${height}`,
    width,
    role: 'img',
    'aria-label': `Steps of run ${run.run_id} of flow ${run.flow}`,
    'data-run': run.run_id,
  });
  picture.append(svg('defs', {},
    svg('marker', {id: 'tq-arrow', viewBox: '0 0 8 8', refX: '7', refY: '4', markerWidth: '7',
      markerHeight: '7', markerUnits: 'userSpaceOnUse', orient: 'auto-start-reverse'}, svg('path', {d: 'M0,0 L8,4 L0,8 z', class: 'arrowhead'})),
    svg('marker', {id: 'tq-arrow-taken', viewBox: '0 0 8 8', refX: '7', refY: '4', markerWidth: '9',
      markerHeight: '9', markerUnits: 'userSpaceOnUse', orient: 'auto-start-reverse'}, svg('path', {d: 'M0,0 L8,4 L0,8 z', class: 'arrowhead taken'}))));

  const cx = 12 + WIDTH / 2;
  // The start mark and the edge into the first box.
  picture.append(svg('circle', {cx, cy: 10, r: 6, class: 'terminal taken'}));
  if (positions.length) {
    const first = rows.get(positions[0]);
    const tookFirst = visits.length && visits[0].position === positions[0];
    picture.append(edge(cx, 16, cx, first.y, tookFirst));
  }

  // Edges between neighbours: taken when the run went that way.
  for (let i = 0; i + 1 < positions.length; i++) {
    const a = rows.get(positions[i]);
    const b = rows.get(positions[i + 1]);
    let taken = false;
    for (let k = 0; k + 1 < visits.length; k++) {
      if (visits[k].position === positions[i] && visits[k + 1].position === positions[i + 1]) taken = true;
    }
    picture.append(edge(cx, a.y + a.height, cx, b.y, taken));
  }

  // The boxes.
  for (const pos of positions) {
    const row = rows.get(pos);
    const step = stepAt.get(pos);
    const seen = row.seen;
    const lastVisit = seen[seen.length - 1];
    const outcome = row.failed ? 'error' : lastVisit ? lastVisit.outcome : 'unvisited';
    const group = svg('g', {
      class: `step ${seen.length ? 'visited' : 'unvisited'} ${OUTCOME_TEXT[outcome] ? outcome : 'unvisited'}`,
      'data-position': pos,
      'data-id': (step && step.id) || '',
      'data-outcome': outcome,
    });
    const full = `#${pos} ${(step && step.id) || '(no id)'} · ${doing(step)}`;
    group.append(svg('rect', {x: 12, y: row.y, width: WIDTH, height: row.height, rx: 6, class: 'box'}));
    group.append(svg('text', {x: 22, y: row.y + 18, class: 'step-id',
      text: clip(`${pos + 1}. ${(step && step.id) || '(no id)'}`, 30)}));
    group.append(svg('text', {x: 22, y: row.y + 35, class: 'step-kind', text: clip(doing(step), 28)}));
    // Outcome, visits and time at the right.
    const right = 12 + WIDTH - 10;
    // A step visited more than once (a loop) says what became of each visit.
    const outcomes = [...new Set(seen.map((v) => OUTCOME_TEXT[v.outcome] || v.outcome))];
    let label = seen.length ? outcomes.join(', ') : 'not run';
    if (seen.length > 1) label += ` ×${seen.length}`;
    group.append(svg('text', {x: right, y: row.y + 18, class: 'step-outcome', 'text-anchor': 'end', text: label}));
    const ms = seen.reduce((sum, v) => sum + (Number(v.duration_ms) || 0), 0);
    const choices = [...new Set(seen.map((v) => choice(v, step)).filter(Boolean))];
    const went = choices.length > 1 ?
      `→ ${choices.map((c) => c.replace(/^→ /, '')).join(', ')}` : choices[0] || '';
    const detail = [seen.length && ms > 0 ? duration(ms) : '', went].filter(Boolean).join('  ');
    if (detail) {
      group.append(svg('text', {x: right, y: row.y + 35, class: 'step-detail', 'text-anchor': 'end', text: clip(detail, 26)}));
    }
    // The whole of what the box may cut short, for a pointer resting on it.
    group.prepend(svg('title', {text: [full, `${label}${detail ? `  ${detail}` : ''}`,
      row.failed ? row.failed.error || '' : ''].filter(Boolean).join('\n')}));
    row.errorLines.forEach((line, i) => {
      group.append(svg('text', {x: 22, y: row.y + BOX + 6 + i * ERROR_LINE, class: 'step-error', text: line}));
    });
    picture.append(group);
  }

  // Jumps, each in a lane of its own at the right.
  lanes.forEach((j, i) => {
    const a = rows.get(j.from);
    const b = rows.get(j.to);
    if (!a || !b) return;
    const x0 = 12 + WIDTH;
    const lane = x0 + 12 + i * LANE;
    const y0 = a.y + BOX / 2;
    const y1 = b.y + BOX / 2;
    const path = `M${x0},${y0} H${lane} V${y1} H${x0 + 1}`;
    const g = svg('g', {class: `jump ${j.alt ? 'alt' : ''}`, 'data-from': j.from, 'data-to': j.to});
    g.append(svg('path', {d: path, class: 'edge taken jump-line', 'marker-end': 'url(#tq-arrow-taken)'}));
    if (j.count > 1) g.append(svg('text', {x: lane + 3, y: (y0 + y1) / 2, class: 'step-detail', text: `×${j.count}`}));
    picture.append(g);
  });

  // How the run ended.
  if (ended) {
    const from = last ? rows.get(last.position) : undefined;
    const endY = bottom + 10;
    if (from && positions[positions.length - 1] !== last.position) {
      // Left before the last box: an "end" target or the loop guard.
      picture.append(svg('path', {d: `M12,${from.y + BOX / 2} H4 V${endY} H${cx - 8}`,
        class: 'edge taken', 'marker-end': 'url(#tq-arrow-taken)'}));
    } else if (from) {
      picture.append(edge(cx, from.y + from.height, cx, endY - 7, true));
    }
    const end = ['finished', 'ended', 'aborted'].includes(run.outcome) ? run.outcome : '';
    picture.append(svg('circle', {cx, cy: endY, r: 7, class: `terminal end ${end}`}));
    picture.append(svg('text', {x: cx + 14, y: endY + 4, class: 'step-detail', text: run.outcome}));
  }
  return {picture, full};
}

function edge(x0, y0, x1, y1, taken) {
  return svg('path', {
    d: `M${x0},${y0} L${x1},${y1 - 1}`,
    class: `edge ${taken ? 'taken' : 'idle'}`,
    'marker-end': taken ? 'url(#tq-arrow-taken)' : 'url(#tq-arrow)',
  });
}
