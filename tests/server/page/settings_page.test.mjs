// The settings page in a real browser, against the agent in console mode with
// the Tally and cloud stand-ins on loopback.
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { World, artifacts, freePort, launchBrowser } from "./harness.mjs";

const TITLE = "Norvane Fernwick — Settings";
const TOTP_KEY = "JBSWY3DPEHPK3PXP";

// The current six-digit code of a Base32 key (30 s steps, HMAC-SHA-1).
function totp(base32) {
  let bits = "";
  for (const c of base32.replace(/=+$/, "")) bits += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567".indexOf(c).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const at = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 1000000).padStart(6, "0");
}

describe("settings page", () => {
  let world;
  let browser;
  let tally;
  let cloud;

  before(async () => {
    world = new World();
    tally = await world.startTally(["--company", "Acme Traders", "--company", "Fernwick & Co"]);
    cloud = await world.startCloud(["--source", "acme=secret-acme", "--source", "fern=secret-fern",
      "--account", "two-step@example.com=pass word ", "--totp", `two-step@example.com=${TOTP_KEY}`]);
    await world.startAgent();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await world?.close();
  });

  // A fresh page that fails the test on any dialog it does not expect.
  async function openPage(options = {}) {
    const context = await browser.newContext({ acceptDownloads: true,
      viewport: options.viewport ?? { width: 1000, height: 900 } });
    const page = await context.newPage();
    page.unexpectedDialogs = [];
    page.on("dialog", async (dialog) => {
      if (page.onDialog) return page.onDialog(dialog);
      page.unexpectedDialogs.push(dialog.message());
      await dialog.dismiss();
    });
    if (options.before) await options.before(page);
    await page.goto(world.baseURL + "/");
    return page;
  }

  async function shot(page, name) {
    await page.screenshot({ path: path.join(artifacts, name + ".png"), fullPage: true });
  }

  function configWithJobs() {
    const webhook = (id) => `http://127.0.0.1:${cloud.port}/api/webhooks/${id}`;
    return {
      tally_connections: [
        {
          label: "Head office",
          host: "127.0.0.1",
          port: tally.port,
          jobs: [
            { company_name: "Acme Traders", report_name: "Voucher Register", webhook_url: webhook("acme"),
              webhook_secret: "secret-acme" },
            { company_name: "Fernwick & Co", report_name: "Voucher Register", webhook_url: webhook("fern"),
              webhook_secret: "not-the-secret" },
          ],
        },
        {
          label: "Branch",
          host: "127.0.0.1",
          port: tally.port,
          jobs: [
            { company_name: "Closed Company", report_name: "Voucher Register", webhook_url: webhook("acme"),
              webhook_secret: "secret-acme" },
          ],
        },
      ],
      poll_interval_minutes: 15,
      overlap_days: 2,
    };
  }

  it("is served at / only", async () => {
    const page = await fetch(world.baseURL + "/");
    assert.equal(page.status, 200);
    assert.equal(page.headers.get("content-type"), "text/html; charset=utf-8");
    const body = await page.text();
    assert.ok(body.startsWith("<!DOCTYPE html>"));
    assert.ok(body.includes(`<title>${TITLE}</title>`));
    for (const [method, url] of [["GET", "/index.html"], ["POST", "/"], ["GET", "/nope/"]]) {
      const r = await fetch(world.baseURL + url, { method });
      assert.equal(r.status, 404, `${method} ${url}`);
      assert.equal(await r.text(), "404 page not found\n", `${method} ${url}`);
    }
  });

  it("starts with its status line, an empty list and the report presets", async () => {
    // The agent's first pass may already have ended: show the page as it is
    // before any pass by blanking last_sync.
    const page = await openPage({
      before: (p) => p.route("**/status", async (route) => {
        const response = await route.fetch();
        const status = await response.json();
        status.last_sync = {};
        await route.fulfill({ response, json: status });
      }),
    });
    await assert.doesNotReject(page.getByText("v1.16.0 — 0 job(s) across 0 connection(s)").waitFor());
    assert.equal(await page.title(), TITLE);
    assert.equal(await page.locator("#lastSync").textContent(), "No sync has run yet");
    assert.equal(await page.locator("#connList").innerText(),
        "No Tally connections configured yet — add one below, or create a webhook & job to add one automatically.");
    await page.locator("#catalogMsg").getByText(/known report presets? available below/).waitFor();
    assert.match(await page.locator("#catalogMsg").textContent(),
        /^\d+ known report presets? available below — any other report name can still be typed in free-form\.$/);
    assert.notEqual(await page.locator("#logPath").textContent(), "—");
    await shot(page, "no-connections");
    await page.context().close();
  });

  it("defaults the download range to the financial year", async () => {
    const cases = [
      { now: "2027-03-15T10:00:00", from: "2026-04-01", to: "2027-03-15" },
      { now: "2027-04-01T09:00:00", from: "2027-04-01", to: "2027-04-01" },
    ];
    for (const c of cases) {
      const page = await openPage({ before: (p) => p.clock.setFixedTime(new Date(c.now)) });
      assert.equal(await page.locator("#dlFrom").inputValue(), c.from, c.now);
      assert.equal(await page.locator("#dlTo").inputValue(), c.to, c.now);
      await page.context().close();
    }
  });

  it("adds and deletes a connection, showing its label as text", async () => {
    const page = await openPage();
    const label = "<img src=x onerror=alert(1)>";
    await page.locator("#addLabel").fill("  " + label + "  ");
    await page.locator("#addPort").fill(String(tally.port));
    await page.getByRole("button", { name: "Add connection" }).click();
    await page.locator("#addMsg").getByText(`Connection "${label}" added.`).waitFor();
    const card = page.locator("#connList .conn");
    await card.getByText(label, { exact: true }).waitFor();
    assert.equal(await page.locator("#connList img").count(), 0);
    assert.equal(await card.getByText("No jobs on this connection yet.").count(), 1);
    // The new connection is offered to the provisioning form.
    assert.equal(await page.locator("#provConn option").nth(1).textContent(),
        `${label} (127.0.0.1:${tally.port})`);

    const asked = [];
    page.onDialog = async (dialog) => {
      asked.push(dialog.message());
      await dialog.accept();
    };
    await card.getByRole("button", { name: "Delete connection" }).click();
    await page.locator("#banner").getByText(`Deleted connection "${label}".`).waitFor();
    assert.deepEqual(asked, [`Delete connection "${label}" and all 0 job(s) on it? This cannot be undone here ` +
        "(though nothing on Veritorn Pro itself is deleted)."]);
    await page.locator("#connList").getByText(/^No Tally connections configured yet/).waitFor();
    assert.deepEqual(page.unexpectedDialogs, []);
    await page.context().close();
  });

  it("syncs, exports and deletes jobs", async () => {
    world.writeConfig(configWithJobs());
    const page = await openPage();
    await page.getByText("v1.16.0 — 3 job(s) across 2 connection(s)").waitFor();

    await page.getByRole("button", { name: "Sync all now" }).click();
    const banner = page.locator("#banner .msg");
    await banner.waitFor();
    assert.match(await banner.textContent(), /^Sync complete — fetched \d+, pushed \d+ \(with at least one error\)$/);
    assert.equal(await banner.getAttribute("role"), "alert");
    // The refresh after the pass shows each job's result in its colour.
    const rows = page.locator("#connList tbody tr");
    await rows.nth(1).locator("td").nth(4).getByText(/^error: /).waitFor();
    const result = (i) => rows.nth(i).locator("td").nth(4).locator("span");
    assert.match(await result(0).textContent(), /^fetched \d+, pushed \d+$/);
    assert.equal(await result(0).getAttribute("class"), "ok");
    assert.equal(await result(1).getAttribute("class"), "bad");
    assert.match(await result(2).textContent(), /^skipped: /);
    assert.equal(await result(2).getAttribute("class"), "warn");
    assert.match(await page.locator("#lastSync").textContent(), /^Last sync: .+ — fetched \d+, pushed \d+ \(error\)$/);
    await shot(page, "jobs-after-pass");

    // One job's Sync now: everything is already seen.
    const reply = page.waitForResponse((r) => r.url().endsWith("/sync-now") && r.request().method() === "POST");
    await rows.nth(0).getByRole("button", { name: "Sync now" }).click();
    const job = await (await reply).json();
    assert.equal(job.pushed, 0);
    await rows.nth(0).getByRole("button", { name: "Sync now" }).waitFor();

    // Export CSV saves the file under the name the agent gives it.
    const downloading = page.waitForEvent("download");
    await rows.nth(0).getByRole("button", { name: "Export CSV" }).click();
    const file = await downloading;
    const saved = path.join(world.work, file.suggestedFilename());
    await file.saveAs(saved);
    assert.match(file.suggestedFilename(), /\.csv$/);
    assert.match(readFileSync(saved, "utf8").split("\n")[0], /(^|,)external_ref$/);
    await rows.nth(0).getByText("Downloaded " + file.suggestedFilename()).waitFor();

    // Delete asks first, then the job is gone from the file.
    const asked = [];
    page.onDialog = async (dialog) => {
      asked.push(dialog.message());
      await dialog.accept();
    };
    await rows.nth(2).getByRole("button", { name: "Delete" }).click();
    await page.locator("#banner").getByText("Deleted job.").waitFor();
    assert.deepEqual(asked, ['Delete the job "Closed Company / Voucher Register"? This only removes it from this ' +
        "agent — it does not delete anything on Veritorn Pro."]);
    assert.equal(world.readConfig().tally_connections[1].jobs?.length ?? 0, 0);
    assert.deepEqual(page.unexpectedDialogs, []);
    await page.context().close();
  });

  it("shows what a re-check found, deletions in amber", async () => {
    world.writeConfig(configWithJobs());
    // A pass result as the agent gives it once a re-check found changes.
    const found = { back_dated: 2, changed: 1, deleted_in_tally: 3 };
    const page = await openPage({
      before: (p) => p.route("**/status", async (route) => {
        const response = await route.fetch();
        const status = await response.json();
        status.last_sync = { at: new Date().toISOString().replace(/\.\d+Z$/, "Z"), fetched: 20, pushed: 3,
          already_seen: 17, jobs: status.jobs.map((j, i) => ({ job_key: j.job_key, fetched: 10,
            pushed: i === 0 ? 3 : 0, already_seen: i === 0 ? 7 : 10, skipped: false, ...(i === 0 ? found : {}) })) };
        await route.fulfill({ response, json: status });
      }),
    });
    const rows = page.locator("#connList tbody tr");
    const cell = (i) => rows.nth(i).locator("td").nth(4);
    await cell(0).getByText(/^fetched 10/).waitFor();
    assert.equal(await cell(0).locator("span").textContent(), "fetched 10, pushed 3 (2 back-dated, 1 changed)");
    assert.equal(await cell(0).locator("span").getAttribute("class"), "ok");
    const deleted = cell(0).locator(".deleted");
    assert.equal(await deleted.textContent(), "3 deleted in Tally — still on Veritorn Pro");
    assert.equal(await deleted.evaluate((d) => getComputedStyle(d).color),
        await page.evaluate(() => { const probe = document.createElement("span"); probe.className = "warn";
          document.body.append(probe); const color = getComputedStyle(probe).color; probe.remove(); return color; }));
    assert.equal(await cell(1).locator("span").textContent(), "fetched 10, pushed 0");
    assert.equal(await cell(1).locator(".deleted").isHidden(), true);
    await shot(page, "recheck-found");
    await page.context().close();
  });

  it("downloads from a Tally that ignores the range and says so", async () => {
    const careless = await world.startTally(["--company", "Acme Traders", "--fault", "ignore-range"]);
    const page = await openPage();
    await page.locator("#dlPort").fill(String(careless.port));
    await page.locator("#dlCompany").fill("Acme Traders");
    await page.locator("#dlFrom").fill("2026-12-01");
    await page.locator("#dlTo").fill("2026-12-02");
    const downloading = page.waitForEvent("download");
    await page.getByRole("button", { name: "Download" }).click();
    const file = await downloading;
    const message = page.locator("#dlMsg");
    await message.getByText(/^Downloaded /).waitFor();
    const text = await message.textContent();
    assert.match(text, new RegExp("^Downloaded " + file.suggestedFilename().replace(/[.()]/g, "\\$&") +
        " \\(\\d+ rows\\) — check your browser's Downloads folder\\.\n\nNote: Tally ignored the date range " +
        "and sent vouchers dated \\d{8} to \\d{8}\\. [1-9]\\d* rows outside your range " +
        "were removed, so the file is correct — but the wait cannot be shortened from this side\\.$"));
    assert.equal(await page.getByRole("button", { name: "Download" }).isEnabled(), true);
    await shot(page, "download-range-ignored");
    await page.context().close();
  });

  it("provisions with a two-step code, keeping the password for it", async () => {
    world.writeConfig({ ...world.readConfig(), cloud_api_base: `http://127.0.0.1:${cloud.port}/api` });
    const page = await openPage();
    await page.locator("#catalogMsg").getByText(/available below/).waitFor();
    await page.locator("#provLabel").fill("Provisioned");
    await page.locator("#provPort").fill(String(tally.port));
    await page.locator("#provCompany").fill("Acme Traders");
    assert.equal(await page.getByLabel("Dataset name").inputValue(), "Acme Traders - Voucher Register");
    await page.getByLabel("Veritorn Pro email").fill("two-step@example.com");
    await page.getByLabel("Veritorn Pro password").fill("pass word ");
    await page.getByRole("button", { name: "Create webhook & job" }).click();

    const message = page.locator("#provMsg");
    await message.getByText(/two-step verification/).waitFor();
    assert.equal(await message.textContent(), "This Veritorn Pro account uses two-step verification — enter the " +
        "6-digit code from your authenticator app (or a recovery code) and submit again.");
    assert.equal(await page.getByLabel("Veritorn Pro password").inputValue(), "pass word ");
    assert.equal(await page.evaluate(() => document.activeElement.id), "provCode");
    await shot(page, "provision-asks-code");

    await page.keyboard.type(totp(TOTP_KEY));
    await page.getByRole("button", { name: "Create webhook & job" }).click();
    await message.getByText(/^Created job /).waitFor();
    // The job is named by company and report: the webhook URL is never shown.
    assert.match(await message.textContent(),
        /^Created job "Acme Traders \/ Voucher Register" on connection "Provisioned" \(Veritorn Pro dataset \S+\)\.$/);
    assert.equal(await page.getByLabel("Veritorn Pro password").inputValue(), "");
    assert.equal(await page.getByLabel("Dataset name").inputValue(), "");
    await page.getByText(/^v1\.16\.0 — \d+ job\(s\) across 3 connection\(s\)$/).waitFor();

    // A cloud that fails after creating the dataset: the ids are kept for the user.
    const failing = await world.startCloud(["--account", "plain@example.com=secret", "--api-fault", "data-source-500"]);
    world.writeConfig({ ...world.readConfig(), cloud_api_base: `http://127.0.0.1:${failing.port}/api` });
    await page.locator("#provConn").selectOption({ label: `Provisioned (127.0.0.1:${tally.port})` });
    assert.equal(await page.locator("#provNewConn").isHidden(), true);
    await page.getByLabel("Dataset name").fill("Retry");
    await page.getByLabel("Veritorn Pro email").fill("plain@example.com");
    await page.getByLabel("Veritorn Pro password").fill("secret");
    await page.getByRole("button", { name: "Create webhook & job" }).click();
    await message.getByText(/was already created before this failed/).waitFor();
    assert.match(await message.textContent(), /\n\nVeritorn Pro dataset id \S+ \(data source id \S+\) was already created before this failed — note these ids so nothing is lost; you can retry wiring up the job, or clean up that dataset on Veritorn Pro directly\.$/);
    assert.equal(await page.getByLabel("Veritorn Pro password").inputValue(), "");
    assert.equal(await message.getAttribute("role"), "alert");
    await shot(page, "provision-partial-failure");
    await page.context().close();
  });

  it("saves the agent settings after checking them", async () => {
    const page = await openPage();
    await page.getByText(/^v1\.16\.0 — /).waitFor();
    assert.equal(await page.getByLabel("Poll interval (minutes)").inputValue(), "15");
    assert.equal(await page.getByLabel("Re-check past months").isChecked(), true);
    await page.getByLabel("Poll interval (minutes)").fill("0");
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#setMsg").getByText("Poll interval and overlap days must both be at least 1.").waitFor();
    await page.getByLabel("Poll interval (minutes)").fill("30");
    await page.getByLabel("Auto-update").uncheck();
    await page.getByLabel("Re-check past months").uncheck();
    await page.getByRole("button", { name: "Save" }).click();
    await page.locator("#setMsg").getByText("Settings saved.").waitFor();
    const saved = world.readConfig();
    assert.equal(saved.poll_interval_minutes, 30);
    assert.equal(saved.auto_update, false);
    assert.equal(saved.recheck, false);
    await page.context().close();

    // The next page shows the re-check off; turning it on again leaves the
    // key out of the file, as its default.
    const again = await openPage();
    await again.getByText(/^v1\.16\.0 — /).waitFor();
    assert.equal(await again.getByLabel("Re-check past months").isChecked(), false);
    await again.getByLabel("Re-check past months").check();
    await again.getByRole("button", { name: "Save" }).click();
    await again.locator("#setMsg").getByText("Settings saved.").waitFor();
    assert.equal("recheck" in world.readConfig(), false);
    await again.context().close();
  });

  it("keeps the settings form empty when the agent was unreachable at start", async () => {
    let first = true;
    const page = await openPage({
      before: (p) => p.route("**/status", (route) => {
        if (first) {
          first = false;
          return route.abort("connectionrefused");
        }
        return route.continue();
      }),
    });
    await page.locator("#banner").getByText(/^Could not load status from the agent: Could not reach the agent at \/status: /)
        .waitFor();
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.getByText(/^v1\.16\.0 — /).waitFor();
    assert.equal(await page.getByLabel("Poll interval (minutes)").inputValue(), "");
    await page.context().close();
  });

  it("keeps each job's own Sync now outcome until a newer pass result, naming jobs by company and report", async () => {
    const config = configWithJobs();
    config.tally_connections = config.tally_connections.slice(0, 1);
    world.writeConfig(config);
    const page = await openPage();
    await page.getByText("v1.16.0 — 2 job(s) across 1 connection(s)").waitFor();
    const rows = page.locator("#connList tbody tr");
    const lastResult = (i) => rows.nth(i).locator("td").nth(4);
    await page.getByRole("button", { name: "Sync all now" }).click();
    await lastResult(0).getByText(/^fetched \d+, pushed \d+$/).waitFor();
    assert.match(await lastResult(0).locator(".source").textContent(), /^Pass at .+/);

    // Tally goes away: the job's own run fails, and the row says so until a newer pass.
    const deadPort = await freePort();
    config.tally_connections[0].port = deadPort;
    world.writeConfig(config);
    await rows.nth(0).getByRole("button", { name: "Sync now" }).click();
    await lastResult(0).getByText(/^error: /).waitFor();
    assert.equal(await lastResult(0).locator("span").getAttribute("class"), "bad");
    assert.match(await lastResult(0).locator(".source").textContent(), /^Sync now at .+/);
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.waitForResponse((r) => r.url().endsWith("/status"));
    await sleep(100);
    assert.match(await lastResult(0).textContent(), /^error: .*Sync now at /);
    // The other job still shows the pass.
    assert.match(await lastResult(1).locator(".source").textContent(), /^Pass at /);

    // A pass after the run takes its place again. A pass's time is in whole
    // seconds, so it starts in a later second than the run ended.
    await sleep(1100);
    config.tally_connections[0].port = tally.port;
    world.writeConfig(config);
    await page.getByRole("button", { name: "Sync all now" }).click();
    await lastResult(0).getByText(/^fetched \d+, pushed \d+$/).waitFor();
    assert.match(await lastResult(0).locator(".source").textContent(), /^Pass at /);

    // Failures name the job, never its id or its webhook URL.
    await page.route("**/jobs/*/sync-now", (route) => route.abort("connectionrefused"));
    await rows.nth(0).getByRole("button", { name: "Sync now" }).click();
    const line = rows.nth(0).locator(".line");
    await line.getByText(/^Could not reach the agent/).waitFor();
    assert.match(await line.textContent(),
        /^Could not reach the agent for the job "Acme Traders \/ Voucher Register": \S/);
    await page.unroute("**/jobs/*/sync-now");
    world.writeConfig({ ...config, tally_connections: [{ ...config.tally_connections[0], jobs: [] }] });
    await rows.nth(1).getByRole("button", { name: "Export CSV" }).click();
    await rows.nth(1).locator(".line").getByText(/no longer configured/).waitFor();
    assert.equal(await rows.nth(1).locator(".line").textContent(),
        'The job "Fernwick & Co / Voucher Register" is no longer configured on this agent.');
    await page.context().close();
  });

  it("keeps focus and scroll through a background refresh, and redraws what changed", async () => {
    const config = configWithJobs();
    world.writeConfig(config);
    const page = await openPage({ before: (p) => p.clock.install(), viewport: { width: 1000, height: 500 } });
    await page.getByText("v1.16.0 — 3 job(s) across 2 connection(s)").waitFor();
    const button = page.locator("#connList tbody tr").nth(1).getByRole("button", { name: "Export CSV" });
    await button.scrollIntoViewIfNeeded();
    await button.focus();
    await button.evaluate((b) => { b.dataset.probe = "kept"; });
    const scrolled = await page.evaluate(() => window.scrollY);
    assert.ok(scrolled > 0);

    config.tally_connections[1].jobs.push({ company_name: "Later Company", report_name: "Day Book" });
    world.writeConfig(config);
    await page.clock.runFor(12000);
    await page.getByText("v1.16.0 — 4 job(s) across 2 connection(s)").waitFor();
    await page.locator("#connList").getByText("Later Company").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.dataset.probe), "kept");
    assert.equal(await page.evaluate(() => window.scrollY), scrolled);
    await page.context().close();
  });

  it("says in the header when the agent stops answering, and clears it when it answers again", async () => {
    let down = false;
    const page = await openPage({
      before: async (p) => {
        await p.clock.install();
        await p.route("**/status", (route) => (down ? route.abort("connectionrefused") : route.continue()));
      },
    });
    await page.getByText(/^v1\.16\.0 — /).waitFor();
    const quiet = page.locator("#agentDown");
    down = true;
    await page.clock.runFor(12000);
    await sleep(200);
    assert.equal(await quiet.isHidden(), true, "one failure stays silent");
    await page.clock.runFor(12000);
    await quiet.waitFor();
    assert.equal(await quiet.textContent(), "The agent is not answering — retrying");
    assert.equal(await page.locator("#banner").textContent(), "");
    await page.getByRole("button", { name: "Refresh" }).click();
    await page.locator("#banner").getByText(/^Could not load status from the agent: /).waitFor();

    down = false;
    await page.clock.runFor(12000);
    await quiet.waitFor({ state: "hidden" });
    assert.equal(await page.locator("#banner").textContent(), "");
    await page.context().close();
  });

  it("refuses settings that are not whole numbers and sends large ones digit for digit", async () => {
    const page = await openPage();
    await page.getByText(/^v1\.16\.0 — /).waitFor();
    const posted = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.url().endsWith("/config")) posted.push(r.postData());
    });
    for (const bad of ["1e3", "2.5", "-4"]) {
      await page.getByLabel("Poll interval (minutes)").fill(bad);
      await page.getByRole("button", { name: "Save" }).click();
      await page.locator("#setMsg").getByText("Poll interval and overlap days must both be at least 1.").waitFor();
      await page.locator("#setMsg").evaluate((m) => { m.hidden = true; });
    }
    assert.deepEqual(posted, []);
    // Only what is sent matters here: the agent's answer is stood in for.
    await page.route("**/config", (route) => (route.request().method() === "POST"
      ? route.fulfill({ json: world.readConfig() }) : route.continue()));
    await page.getByLabel("Poll interval (minutes)").fill("9007199254740993");
    const request = page.waitForRequest((r) => r.method() === "POST" && r.url().endsWith("/config"));
    await page.getByRole("button", { name: "Save" }).click();
    assert.match((await request).postData(), /^\{"poll_interval_minutes":9007199254740993,"overlap_days":\d+,/);
    await page.locator("#setMsg").getByText("Settings saved.").waitFor();
    await page.context().close();
  });

  it("wraps long names and needs no sideways scroll at 920 and 400 pixels", async () => {
    const long = (word, n) => word.repeat(n);
    const webhook = `http://127.0.0.1:${cloud.port}/api/webhooks/acme`;
    const jobs = (from, n) => Array.from({ length: n }, (_, i) => ({
      company_name: i % 5 === 0 ? long("Verylongcompanyname", 6) + (from + i) : `Company ${from + i}`,
      report_name: i % 7 === 0 ? long("ReportWithoutSpaces", 4) : "Voucher Register",
      webhook_url: webhook, webhook_secret: "secret-acme",
    }));
    world.writeConfig({
      tally_connections: [
        { label: long("HeadOfficeWithoutAnySpace", 6), host: "127.0.0.1", port: tally.port, jobs: jobs(0, 30) },
        { label: "Branch", host: "127.0.0.1", port: tally.port, skip_company_check: true, jobs: jobs(30, 20) },
      ],
      poll_interval_minutes: 15,
      overlap_days: 2,
    });
    for (const width of [920, 400]) {
      const page = await openPage({ viewport: { width, height: 900 } });
      await page.getByText("v1.16.0 — 50 job(s) across 2 connection(s)").waitFor();
      const layout = await page.evaluate(() => {
        const overflowing = [];
        for (const card of document.querySelectorAll("#connList .conn")) {
          const edge = card.getBoundingClientRect().right;
          for (const cell of card.querySelectorAll("td, .conn-title")) {
            if (cell.getBoundingClientRect().right > edge + 0.5) overflowing.push(cell.textContent.slice(0, 40));
          }
        }
        const head = document.querySelector("#connList thead");
        return { scrollWidth: document.documentElement.scrollWidth, innerWidth: window.innerWidth, overflowing,
          headShown: head && getComputedStyle(head).display !== "none" };
      });
      assert.ok(layout.scrollWidth <= layout.innerWidth, `${width}px: page is ${layout.scrollWidth}px wide`);
      assert.deepEqual(layout.overflowing, [], `${width}px`);
      assert.equal(layout.headShown, width > 640, `${width}px: table head`);
      await shot(page, `fifty-jobs-long-names-${width}px`);
      await page.context().close();
    }
  });

  it("stays quiet in the background and says so on Refresh when the agent goes away", async () => {
    const page = await openPage({ before: (p) => p.clock.install() });
    await page.getByText(/^v1\.16\.0 — /).waitFor();
    await world.stopAgent();
    await page.clock.runFor(12000);
    await page.clock.runFor(12000);
    assert.equal(await page.locator("#banner").textContent(), "");
    await page.getByRole("button", { name: "Refresh" }).click();
    const banner = page.locator("#banner .msg");
    await banner.waitFor();
    assert.match(await banner.textContent(), /^Could not load status from the agent: Could not reach the agent at \/status: /);
    assert.equal(await banner.getAttribute("role"), "alert");
    await shot(page, "agent-gone");
    await page.context().close();
  });
  // The testing build's short deadline stands in for the 16 minutes a
  // request that runs a pass or provisions may take.
  describe("work that outlasts the reply deadline", () => {
    const DEADLINE_MS = 2000;
    let slowTally;
    let slowCloud;

    before(async () => {
      slowTally = await world.startTally(["--company", "Acme Traders", "--fault", "slow", "--delay-ms", "1500"]);
      slowCloud = await world.startCloud(["--account", "slow@example.com=secret", "--api-fault", "slow",
        "--slow-ms", "1000"]);
      world.writeConfig({ tally_connections: [], poll_interval_minutes: 60,
        cloud_api_base: `http://127.0.0.1:${slowCloud.port}/api` });
      await world.stopAgent();
      await world.startAgent({ FERNWICK_TEST_LONG_WORK_DEADLINE_MS: String(DEADLINE_MS) });
      // The agent's first pass, over no jobs, is out of the way.
      for (let i = 0; i < 100; i++) {
        if ((await (await fetch(world.baseURL + "/status")).json()).last_sync.at) break;
        await sleep(100);
      }
    });

    it("runs one pass for one click and says it is still running", async () => {
      const page = await openPage();
      await page.getByText(/^v1\.16\.0 — 0 job/).waitFor();
      world.writeConfig({
        ...world.readConfig(),
        tally_connections: [{ label: "Slow", host: "127.0.0.1", port: slowTally.port, jobs: [
          { company_name: "Acme Traders", report_name: "Voucher Register",
            webhook_url: `http://127.0.0.1:${cloud.port}/api/webhooks/acme`, webhook_secret: "secret-acme",
            // Synced before: the pass asks for the last few days in one request.
            last_synced_at: new Date(Date.now() - 86400000).toISOString().replace(/\.\d+Z$/, "Z") }] }],
      });
      const requested = world.logLines("/sync-now requested").length;
      await page.getByRole("button", { name: "Sync all now" }).click();
      const banner = page.locator("#banner .msg");
      await banner.getByText(/^Sync still running — /).waitFor({ timeout: 10000 });
      assert.equal(await banner.textContent(), "Sync still running — the sync pass is taking longer than the " +
          "agent waits to answer; it goes on, and its result will show on the page at the next refresh");
      // The pass ends and shows at the next refresh; the browser sent the request once.
      await page.getByRole("button", { name: "Sync all now" }).waitFor();
      for (let i = 0; i < 200; i++) {
        const status = await (await fetch(world.baseURL + "/status")).json();
        if (status.last_sync.jobs?.length === 1) break;
        await sleep(100);
      }
      await page.getByRole("button", { name: "Refresh" }).click();
      await banner.getByText(/^Sync complete — /).waitFor();
      assert.match(await banner.textContent(), /^Sync complete — fetched [1-9]\d*, pushed \d+$/);
      assert.match(await page.locator("#lastSync").textContent(), /^Last sync: .+ — fetched [1-9]\d*, pushed \d+$/);
      await sleep(500);
      assert.equal(world.logLines("/sync-now requested").length - requested, 1);
      await page.context().close();
    });

    it("provisions once for one click and says where the job will show", async () => {
      const page = await openPage();
      await page.getByText(/^v1\.16\.0 — 1 job/).waitFor();
      const provisioned = world.logLines("provisioning dataset").length;
      await page.locator("#provLabel").fill("Slow cloud");
      await page.locator("#provPort").fill(String(slowTally.port));
      await page.locator("#provCompany").fill("Acme Traders");
      await page.getByLabel("Veritorn Pro email").fill("slow@example.com");
      await page.getByLabel("Veritorn Pro password").fill("secret");
      await page.getByRole("button", { name: "Create webhook & job" }).click();
      const message = page.locator("#provMsg");
      await message.getByText(/taking longer/).waitFor({ timeout: 10000 });
      assert.equal(await message.textContent(), "Veritorn Pro is taking longer than the agent waits to answer; " +
          "provisioning goes on, and the new job will be listed on the page at the next refresh if it was created " +
          "— check the list before trying again, so that no second dataset is made");
      // Provisioning ends on its own; the next refresh lists the job, made once.
      for (let i = 0; i < 100 && !world.readConfig().tally_connections.some((c) => c.label === "Slow cloud"); i++) {
        await sleep(100);
      }
      await page.getByRole("button", { name: "Refresh" }).click();
      await page.getByText(/^v1\.16\.0 — 2 job\(s\) across 2 connection\(s\)$/).waitFor();
      await sleep(500);
      const counters = await (await fetch(`http://127.0.0.1:${slowCloud.port}/sim/cloud`)).json();
      assert.equal(counters.datasets, 1);
      assert.equal(world.logLines("provisioning dataset").length - provisioned, 1);
      await page.context().close();
    });
  });
});
