// "trellquind web" in a real browser against the real daemon, on the example
// configuration and one flow of the tests' own.

import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';

import {cookie, fire, openPage, request, startBrowser, startSystem, withViews} from '../system.js';

// Branches to a step that fails and recovers at its goto_alt: a jump on the
// branch, a failed step, a jump on the recovery, and steps never visited.
const PROBE_FLOW = {
  id: 'probe_flow',
  name: 'Branch, fail and recover',
  enabled: true,
  triggers: [],
  steps: [
    {id: 'decide', type: 'branch', if: [{op: '>', left_var: 'size', right_const: 3}],
      goto: 'fetch', goto_alt: 'small'},
    {id: 'small', type: 'action', action: 'log_heartbeat', params: {time: 'small'}, goto: 'end'},
    {id: 'fetch', type: 'get', source: 'nowhere', goto_alt: 'recover'},
    {id: 'never', type: 'action', action: 'log_heartbeat', params: {time: 'never'}},
    {id: 'recover', type: 'action', action: 'log_heartbeat', params: {time: 'recovered'}},
  ],
};

let system;
let browser;

before(async () => {
  system = await startSystem({flows: [PROBE_FLOW]});
  browser = await startBrowser();
});

after(async () => {
  if (browser) await browser.stop();
  if (system) {
    const ended = await system.stop();
    assert.equal(ended.web.code, 0, `web: ${system.web.err}`);
  }
});

async function stateCell(page, name) {
  return page.locator(`#states-table tr[data-state="${name}"] td`);
}

describe('the page', () => {
  test('shows a state that a trigger then changes, without reloading', {timeout: 60000}, async () => {
    const page = await openPage(browser, system);
    await withViews(page, 'state-changes', async () => {
      // The timer fires two seconds after start: its flow stores the time.
      await page.locator('#states-table tr[data-state="last_heartbeat"]').waitFor();
      await page.evaluate(() => { window.sameDocument = true; });

      await page.click('#tabs a[data-view="triggers"]');
      await page.locator('#triggers-table tr[data-trigger="heartbeat"] .badge.ok').waitFor();
      await page.click('#triggers-table button[data-fire="heartbeat"]');
      await page.fill('#fire-vars', '{"date": "day-one", "time": "t1", "minute": 10}');
      await page.click('#fire-form button[type="submit"]');
      await page.locator('#fire-answer.ok', {hasText: 'Trigger heartbeat fired'}).waitFor();

      await page.click('#tabs a[data-view="states"]');
      await (await stateCell(page, 'last_heartbeat')).filter({hasText: 'day-one t1'}).waitFor();
      await (await stateCell(page, 'power_mode')).filter({hasText: /^normal$/}).waitFor();

      // Another event, from outside the page: 100 - 70 is below 50.
      await fire(system, 'heartbeat', {date: 'day-two', time: 't2', minute: 70});
      await (await stateCell(page, 'last_heartbeat')).filter({hasText: 'day-two t2'}).waitFor();
      await (await stateCell(page, 'battery_level')).filter({hasText: /^30$/}).waitFor();
      await (await stateCell(page, 'power_mode')).filter({hasText: /^saver$/}).waitFor();
      await page.locator('#data-records [data-record="battery"] td', {hasText: /^30$/}).waitFor();
      await page.locator('#log li', {hasText: 'Battery low (30%), switching to saver mode'}).waitFor();
      assert.equal(await page.evaluate(() => window.sameDocument), true, 'the page was loaded again');
      assert.deepEqual(page.problems, []);
    });
    await page.close();
  });

  test('draws a run with a failed step and a taken branch', {timeout: 60000}, async () => {
    const page = await openPage(browser, system);
    await withViews(page, 'trace', async () => {
      await page.click('#tabs a[data-view="runs"]');
      await page.fill('#run-flow', 'probe_flow');
      await page.fill('#run-vars', '{"size": 5}');
      await page.click('#run-form button[type="submit"]');
      // Followed live as "run --wait" does.
      await page.locator('#run-output', {hasText: 'flow probe_flow finished with 1 step error'}).waitFor();
      assert.match(await page.locator('#run-output').innerText(), /Execute - Flow probe_flow started/);
      // The runs list shows it without a reload.
      await page.locator('#runs-table tr', {hasText: 'probe_flow'}).waitFor();

      await page.click('#run-answer a');
      const picture = page.locator('#trace-runs svg.trace');
      await picture.waitFor();
      const step = (id) => picture.locator(`g.step[data-id="${id}"]`);
      // The branch chose its goto: taken, and marked with where it went.
      assert.equal(await step('decide').getAttribute('data-outcome'), 'done');
      assert.match(await step('decide').locator('.step-detail').textContent(), /goto fetch/);
      // The failed step, with its error, and where the run went on.
      assert.equal(await step('fetch').getAttribute('data-outcome'), 'error');
      assert.match(await step('fetch').getAttribute('class'), /\bvisited\b.*\berror\b/);
      assert.notEqual((await step('fetch').locator('.step-error').allTextContents()).join(' ').trim(), '');
      assert.match(await step('fetch').locator('.step-detail').textContent(), /goto_alt recover/);
      assert.equal(await step('recover').getAttribute('data-outcome'), 'done');
      // Steps the run jumped over are drawn, not marked.
      for (const id of ['small', 'never']) {
        assert.match(await step(id).getAttribute('class'), /\bunvisited\b/, id);
      }
      // Both jumps as arrows: decide (0) to fetch (2), fetch (2) to recover (4).
      await picture.locator('g.jump[data-from="0"][data-to="2"]').waitFor();
      await picture.locator('g.jump.alt[data-from="2"][data-to="4"]').waitFor();
      assert.deepEqual(page.problems, []);
    });
    await page.close();
  });

  test('explains why a filtered event started nothing', {timeout: 60000}, async () => {
    const page = await openPage(browser, system);
    await withViews(page, 'why', async () => {
      // The heartbeat writes last_heartbeat; the state trigger battery_changed
      // sees it and its filter wants battery_level.
      await fire(system, 'heartbeat', {date: 'day-three', time: 't3', minute: 20});
      await page.click('#tabs a[data-view="why"]');
      await page.selectOption('#why-trigger', 'battery_changed');
      const filtered = page.locator('#why-answer tr[data-fate="filtered"]',
        {hasText: 'filter state_key: wanted battery_level, saw last_heartbeat'});
      await filtered.first().waitFor();
      assert.match(await filtered.first().innerText(), /a filter did not match/);
      await page.locator('#why-answer li', {hasText: 'Enabled flows that name it: battery_flow.'}).waitFor();
      // A started run links to its trace.
      await page.locator('#why-answer tr[data-fate="started"] a', {hasText: /^run /}).first().waitFor();
      assert.deepEqual(page.problems, []);
    });
    await page.close();
  });

  test('shows a value holding markup as text', {timeout: 60000}, async () => {
    const page = await openPage(browser, system);
    await withViews(page, 'markup', async () => {
      const hostile = '<script>window.pwned = 1</script><img src=x onerror="window.pwned = 2">';
      await fire(system, 'heartbeat', {date: 'day-four', time: hostile, minute: 10});
      const cell = await stateCell(page, 'last_heartbeat');
      await cell.filter({hasText: 'day-four'}).waitFor();
      assert.equal(await cell.textContent(), `day-four ${hostile}`);
      await page.locator('#log li .message', {hasText: `Heartbeat at ${hostile}`}).first().waitFor();
      assert.equal(await page.locator('main script, main img').count(), 0);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.deepEqual(page.problems, []);
    });
    await page.close();
  });
});

describe('the server refuses', () => {
  const withCookie = () => ({Cookie: cookie(system)});

  test('a request without the token', async () => {
    for (const path of ['/', '/app.js', '/api/events', '/api/flows', '/api/why?trigger=heartbeat']) {
      const r = await request(system, {path});
      assert.equal(r.status, 403, path);
    }
    const wrong = await request(system, {path: `/?token=${'0'.repeat(64)}`});
    assert.equal(wrong.status, 403);
    const wrongCookie = await request(system, {path: '/api/flows', headers: {Cookie: `tq_token_${system.port}=x`}});
    assert.equal(wrongCookie.status, 403);
    // The printed URL opens the page and hands out the cookie.
    const first = await request(system, {path: `/?token=${system.token}`});
    assert.equal(first.status, 200);
    assert.match(first.headers['set-cookie'][0], new RegExp(`^tq_token_${system.port}=${system.token}; .*HttpOnly; SameSite=Strict`));
    assert.equal((await request(system, {path: '/api/flows', headers: withCookie()})).status, 200);
  });

  test('another Host', async () => {
    for (const host of ['evil.example', `evil.example:${system.port}`, `localhost:${system.port}`, '127.0.0.1']) {
      const r = await request(system, {path: `/?token=${system.token}`, headers: {Host: host}});
      assert.equal(r.status, 403, host);
      assert.equal(r.body, 'wrong host\n');
    }
  });

  test('a GET that would change something, and a POST without the token header', async () => {
    const events = async () => {
      const r = await request(system, {path: '/api/why?trigger=heartbeat', headers: withCookie()});
      return JSON.parse(r.body).trigger.events;
    };
    const before = await events();
    for (const path of ['/api/trigger?trigger=heartbeat', '/api/run?flow=heartbeat_flow', '/api/reload']) {
      const r = await request(system, {path, headers: withCookie()});
      assert.equal(r.status, 405, path);
      assert.equal(r.headers.allow, 'POST');
    }
    const post = (headers) => request(system, {method: 'POST', path: '/api/trigger',
      headers: {'Content-Type': 'application/json', ...withCookie(), ...headers},
      body: JSON.stringify({trigger: 'heartbeat', vars: {minute: 10}})});
    assert.equal((await post({})).status, 403);
    assert.equal((await post({'X-Trellquind-Token': 'nope'})).status, 403);
    assert.equal((await post({'X-Trellquind-Token': system.token, Origin: 'http://evil.example'})).status, 403);
    assert.equal(await events(), before, 'a refused request fired the trigger');
    const ok = await post({'X-Trellquind-Token': system.token, Origin: system.origin});
    assert.equal(ok.status, 200);
    assert.deepEqual(JSON.parse(ok.body), {ok: true});
  });

  test('script and style from anywhere else', async () => {
    const r = await request(system, {path: '/', headers: withCookie()});
    const policy = r.headers['content-security-policy'];
    assert.match(policy, /default-src 'none'/);
    assert.match(policy, /script-src 'self'/);
    assert.doesNotMatch(policy, /unsafe/);
    assert.equal(r.headers['x-content-type-options'], 'nosniff');
    assert.doesNotMatch(r.body, /<script>|<script [^>]*>[^<]/, 'an inline script');
  });
});
