// Opens an offline archive in Debian's headless chromium and reports what a
// person would see, as one JSON object on standard output.
//
//   node drive_archive.js PLAN.json
//
// The plan: {"archive": path, "screenshot": path, "wrong_password": text,
// "password": text, "vault": name to open, "item": title to open,
// "reveal": [field labels], "downloads": [attachment names], "download_dir": dir,
// "search": [queries], "folder": "Parent/Child" (a folder of "vault" whose
// items to list), "argon2": [{password, salt, iterations, memory_kib,
// parallelism}]}; every key but "archive" may be left out. The report's
// "folder_tree" gives each vault's folders as paths ("Parent/Child"), its
// "detail_text" all the text of the open item's pane, its "downloads" each
// attachment name with the path it was saved at.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.KIVO_CHROMIUM || '/usr/bin/chromium';

async function visibleTitles(page) {
  return page.$$eval('#list .row', (rows) => rows.map((r) => r.dataset.title));
}

async function main() {
  const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const report = { requests: [], console_errors: [], page_errors: [] };
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
  try {
    const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    // Anything but the archive itself and the viewer's own blob: and data:
    // addresses is a network request the archive must never make.
    page.on('request', (r) => {
      const url = r.url();
      if (!url.startsWith('data:') && !url.startsWith('blob:') && url !== 'file://' + path.resolve(plan.archive)) {
        report.requests.push(url);
      }
    });
    page.on('console', (m) => {
      if (m.type() === 'error') report.console_errors.push(m.text());
    });
    page.on('pageerror', (e) => report.page_errors.push(String(e)));

    const started = Date.now();
    await page.goto('file://' + path.resolve(plan.archive));
    report.encrypted = await page.isVisible('#unlock');
    if (report.encrypted) {
      if (plan.wrong_password !== undefined) {
        await page.fill('#password', plan.wrong_password);
        await page.click('#unlock-button');
        await page.waitForFunction(() => {
          const t = document.getElementById('unlock-message').textContent;
          return t && t !== 'Opening…';
        }, null, { timeout: 60000 });
        report.wrong_password_message = await page.textContent('#unlock-message');
        report.app_visible_after_wrong_password = await page.isVisible('#app');
        report.items_in_page_after_wrong_password = await page.$$eval('#list .row', (r) => r.length);
      }
      if (plan.password !== undefined) {
        const unlockStart = Date.now();
        await page.fill('#password', plan.password);
        await page.click('#unlock-button');
        await page.waitForSelector('#app', { state: 'visible', timeout: 60000 });
        report.unlock_ms = Date.now() - unlockStart;
      }
    }
    if (await page.isVisible('#notice')) report.notice = await page.textContent('#notice');
    if (!(await page.isVisible('#app'))) {
      process.stdout.write(JSON.stringify(report));
      return;
    }
    await page.waitForFunction(() => window.kivoArchiveRendered !== undefined);
    report.first_render_ms = await page.evaluate(() => window.kivoArchiveRendered);
    report.load_to_render_ms = Date.now() - started;
    report.stats = await page.textContent('#stats');
    report.vaults = await page.$$eval('#sidebar .vault', (v) => v.map((e) => e.dataset.vault));
    report.scopes = await page.$$eval('#sidebar .scope', (s) =>
      s.map((e) => [e.querySelector('.name').textContent, Number(e.querySelector('.count').textContent)]));

    report.folder_tree = await page.$$eval('#sidebar .vault', (vaults) => Object.fromEntries(vaults.map((v) => [
      v.dataset.vault,
      [...v.querySelectorAll('li.folder')].map((li) => {
        const names = [];
        for (let f = li; f && f !== v; f = f.parentElement.closest('li.folder, li.vault')) names.unshift(f.dataset.folder);
        return names.join('/');
      })])));

    if (plan.vault && plan.folder) {
      await page.evaluate(([vault, wanted]) => {
        const v = document.querySelector(`#sidebar .vault[data-vault="${vault}"]`);
        let li = v;
        for (const name of wanted.split('/')) {
          li = [...li.querySelectorAll(':scope > ul > li.folder')].find((f) => f.dataset.folder === name);
        }
        li.querySelector(':scope > .scope').click();
      }, [plan.vault, plan.folder]);
      report.folder_titles = await visibleTitles(page);
    }
    if (plan.vault) {
      await page.click(`#sidebar .vault[data-vault="${plan.vault}"] > .scope`);
      report.vault_titles = await visibleTitles(page);
      report.vault_trashed = await page.$$eval('#list .row', (rows) =>
        rows.filter((r) => r.querySelector('.badge.trashed')).map((r) => r.dataset.title));
    }
    if (plan.item) {
      await page.click(`#list .row[data-title="${plan.item}"]`);
      report.item_title = await page.textContent('#detail .item-title');
      report.hidden = {};
      report.revealed = {};
      for (const label of plan.reveal || []) {
        const field = `#detail .field[data-field="${label}"]`;
        report.hidden[label] = await page.textContent(`${field} .value`);
        await page.click(`${field} .reveal`);
        report.revealed[label] = await page.textContent(`${field} .value`);
      }
      report.fields = await page.$$eval('#detail .field', (f) =>
        f.map((e) => [e.dataset.field, e.querySelector('.value').textContent]));
      report.detail_text = await page.textContent('#detail');
      report.downloads = {};
      for (const name of plan.downloads || []) {
        const [download] = await Promise.all([
          page.waitForEvent('download'),
          page.click(`#detail .attachment[data-attachment="${name}"] .download`),
        ]);
        const saved = path.join(plan.download_dir, download.suggestedFilename());
        await download.saveAs(saved);
        report.downloads[name] = saved;
      }
    }
    report.search = {};
    for (const query of plan.search || []) {
      await page.click('#sidebar .scope[data-scope="all"]');
      await page.fill('#search', query);
      await page.waitForFunction((q) => document.getElementById('stats').dataset.query === q, query);
      report.search[query] = { stats: await page.textContent('#stats'), titles: await visibleTitles(page) };
    }
    if (plan.argon2) {
      report.argon2 = await page.evaluate(async (cases) => {
        const out = [];
        for (const c of cases) {
          out.push(await hashwasm.argon2id({ password: c.password, salt: c.salt, iterations: c.iterations,
            memorySize: c.memory_kib, parallelism: c.parallelism, hashLength: 32, outputType: 'hex' }));
        }
        return out;
      }, plan.argon2);
    }
    if (plan.screenshot) {
      fs.mkdirSync(path.dirname(plan.screenshot), { recursive: true });
      await page.screenshot({ path: plan.screenshot, fullPage: false });
      report.screenshot = plan.screenshot;
    }
  } finally {
    await browser.close();
  }
  process.stdout.write(JSON.stringify(report));
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
