// Pictures of the page on the example configuration, for the README:
//   node screenshot.js OUT.png         the trace view of a battery_flow run
//   node screenshot.js --views FOLDER  every view, one picture each
// The heartbeat is fired with minute 70, so the simulated battery level is 30
// and battery_flow takes its low-battery branch.

import path from 'node:path';

import {fire, openPage, startBrowser, startSystem} from './system.js';

const args = process.argv.slice(2);
const views = args[0] === '--views';
const out = path.resolve(views ? args[1] : args[0] || 'web-trace.png');

const system = await startSystem();
const browser = await startBrowser();
try {
  const page = await openPage(browser, system);
  // Short: the full-page picture is as tall as what the page shows.
  await page.setViewportSize({width: 760, height: 400});
  await fire(system, 'heartbeat', {date: '2026-12-18', time: '09:10:00', minute: 70});
  await page.click('#tabs a[data-view="runs"]');
  const row = page.locator('#runs-table tr[data-run]', {hasText: 'battery_flow'}).first();
  await row.locator('.badge', {hasText: 'finished'}).waitFor();
  const runId = await row.getAttribute('data-run');
  if (views) {
    for (const view of ['states', 'triggers', 'runs', 'trace', 'why']) {
      await page.click(`#tabs a[data-view="${view}"]`);
      if (view === 'trace') await page.goto(`${system.origin}/#trace/${runId}`);
      await page.waitForTimeout(500);
      await page.screenshot({path: path.join(out, `${view}.png`), fullPage: true});
    }
  } else {
    await page.goto(`${system.origin}/#trace/${runId}`);
    await page.locator('#trace-runs svg.trace').waitFor();
    await page.waitForTimeout(300);
    await page.screenshot({path: out, fullPage: true});
  }
} finally {
  await browser.stop();
  await system.stop();
}
