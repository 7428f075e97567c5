#!/usr/bin/env python3
"""fernwick-tray.exe under Wine on a virtual X screen, beside
`fernwick-agent.exe console`, driven with the mouse through xdotool.

Shows: the icon in Wine's notification area (grey before the first pass,
blue after it); a second start ends at once with status 0 and adds no icon;
the menu; "Sync Now" and its "Sync Now — done" box; with the agent stopped
the icon turns red; "Quit" removes the icon and logs "tray: exiting".
Screenshots of each step are saved in the artifacts folder.

The agent serves the product port 9300, so the whole run holds the lock
/tmp/fernwick-port-9300.lock. Tally and Veritorn Pro are the Linux
simulators on loopback. Exits 77 (skipped) when a tool is missing.

    tray_wine_e2e.py --windows-build DIR --host-tools DIR --artifacts DIR
"""
import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
FILLS = {"neutral": (100, 116, 139), "ok": (29, 78, 216), "failure": (220, 38, 38)}


class Failed(Exception):
    pass


def log(msg):
    print(f"[{time.strftime('%H:%M:%S')}] {msg}", flush=True)


def wait_until(what, check, timeout, step=0.3):
    end = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise Failed(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


class Run:
    def __init__(self, args):
        self.args = args
        self.procs = []  # everything we started, ended at the close
        self.work = tempfile.mkdtemp(prefix="fernwick-tray-e2e-")
        self.art = args.artifacts
        os.makedirs(self.art, exist_ok=True)
        for old in os.listdir(self.art):
            os.remove(os.path.join(self.art, old))
        self.prefix = os.path.join(args.windows_build, "tray-e2e", "wine")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        self.env.pop("DISPLAY", None)
        self.data = os.path.join(self.prefix, "drive_c", "ProgramData", "Norvane", "Fernwick")

    # --- processes ---------------------------------------------------------
    def start(self, argv, name, **kw):
        out = open(os.path.join(self.art, name + ".log"), "wb")
        p = subprocess.Popen(argv, env=kw.pop("env", self.env), stdout=out, stderr=subprocess.STDOUT,
                             **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        # The prefix is this test's own: what still runs in it was started here.
        try:
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=20)
        except subprocess.TimeoutExpired:
            subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)
        shutil.rmtree(self.work, ignore_errors=True)

    # --- X -------------------------------------------------------------------
    def start_x(self):
        r, w = os.pipe()
        self.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten",
                    "tcp"], "xvfb", pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            display = f.readline().strip()
        if not display:
            raise Failed("Xvfb did not start")
        self.env["DISPLAY"] = ":" + display
        log(f"Xvfb on :{display}")

    def xdo(self, *argv, check=True):
        r = subprocess.run(["xdotool", *argv], env=self.env, capture_output=True, text=True)
        if check and r.returncode != 0:
            raise Failed(f"xdotool {' '.join(argv)}: {r.stderr.strip()}")
        return r.stdout.strip()

    def windows(self, name=""):
        out = self.xdo("search", "--onlyvisible", "--name", name, check=False)
        return [w for w in out.split() if w]

    def geometry(self, win):
        out = self.xdo("getwindowgeometry", "--shell", win)
        g = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def shot(self, name, crop=None):
        path = os.path.join(self.art, name + ".png")
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True)
        if crop:
            x, y, w, h = crop
            subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-scale",
                            "400%", path], check=True)
        log(f"screenshot {path}")
        return path

    def pixel(self, x, y):
        png = os.path.join(self.work, "probe.png")
        subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", png], env=self.env,
                       check=True)
        out = subprocess.run(["convert", png, "txt:-"], capture_output=True, text=True).stdout
        m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
        return tuple(int(v) for v in m.groups())

    # --- the tray's icon -----------------------------------------------------
    def tray_window(self):
        found = self.windows("^Wine System Tray$")
        return found[0] if found else None

    def icon_colour(self, slot=0):
        """The colour of our icon's fill (slot 0 is the first icon), or None."""
        win = self.tray_window()
        if win is None:
            return None
        x, y, w, h = self.geometry(win)
        if w < (slot + 1) * h:
            return None
        # The icon's upper-left area is fill; the link runs along the other diagonal.
        rgb = self.pixel(x + slot * h + 6, y + 6)
        for name, fill in FILLS.items():
            if all(abs(a - b) <= 6 for a, b in zip(rgb, fill)):
                return name
        return None

    def wait_icon(self, colour, timeout=40):
        wait_until(f"the {colour} icon", lambda: self.icon_colour() == colour, timeout)
        log(f"icon is {colour}")

    def icon_area(self):
        x, y, w, h = self.geometry(self.tray_window())
        return (x, y, w, h)

    # --- the menu --------------------------------------------------------------
    def open_menu(self):
        x, y, w, h = self.icon_area()
        before = set(self.windows())
        self.xdo("mousemove", str(x + h // 2), str(y + h // 2), "click", "3")
        # The icon's tooltip may come up beside the menu: the menu is the larger.
        def menu():
            shown = [self.geometry(m) for m in self.windows() if m not in before]
            shown = [g for g in shown if g[3] > 100]
            return max(shown, key=lambda g: g[2] * g[3]) if shown else None
        return wait_until("the menu", menu, 15)

    def choose(self, menu, index):
        """Clicks item `index` (0-based, separators not counted) of the menu:
        three lines, a separator, three items, a separator, two items."""
        x, y, w, h = menu
        item = (h - 6 - 2 * 9) / 8  # frame of 3 pixels, separators of 9
        top = y + 3 + index * item + (9 if index >= 3 else 0) + (9 if index >= 6 else 0)
        self.xdo("mousemove", str(x + w // 3), str(int(top + item / 2)), "click", "1")

    def close_menu(self):
        self.xdo("key", "Escape")
        self.xdo("mousemove", "600", "600", "click", "1")
        time.sleep(1)

    # --- the agent ---------------------------------------------------------------
    def agent_get(self, path):
        with urllib.request.urlopen("http://127.0.0.1:9300" + path, timeout=5) as r:
            return r.status, r.read()

    def agent_up(self):
        try:
            return self.agent_get("/ping")[0] == 200
        except OSError:
            return False

    def tray_log(self):
        try:
            with open(os.path.join(self.data, "tray.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""


def sim_port(path, proc):
    def ready():
        if proc.poll() is not None:
            raise Failed(f"a simulator ended early ({proc.args[0]})")
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return int(open(path).read().strip())
        return None
    return wait_until("a simulator's port", ready, 20)


def write_config(run, tally_port, cloud_port):
    config = {
        "tally_connections": [{
            "label": "Head office",
            "host": "127.0.0.1",
            "port": tally_port,
            "jobs": [{
                "company_name": "Acme Traders",
                "report_name": "Voucher Register",
                "from_date": "20261201",
                "to_date": "20261210",
                "webhook_url": f"http://127.0.0.1:{cloud_port}/api/webhooks/acme",
                "webhook_secret": "e2e-secret",
            }],
        }],
    }
    tmp = os.path.join(run.data, "config.json.tmp")
    with open(tmp, "w") as f:
        json.dump(config, f, indent=2)
    os.replace(tmp, os.path.join(run.data, "config.json"))


def scenario(run):
    a = run.args
    agent_exe = os.path.join(a.windows_build, "apps", "agent", "fernwick-agent.exe")
    tray_exe = os.path.join(a.windows_build, "apps", "tray", "fernwick-tray.exe")

    if not os.path.exists(os.path.join(run.prefix, "system.reg")):
        log("making the Wine prefix")
        os.makedirs(run.prefix, exist_ok=True)
        subprocess.run(["wineboot", "-i"], env=run.env, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=run.env)
    subprocess.run(["wineserver", "-k"], env=run.env, capture_output=True)
    shutil.rmtree(run.data, ignore_errors=True)
    os.makedirs(run.data)

    # Tally answers slowly at first, so the tray shows "no pass yet" for a
    # while; the configuration then moves to a quick one for "Sync Now".
    tally = os.path.join(a.host_tools, "tally-sim", "tally-sim")
    cloud = os.path.join(a.host_tools, "cloud-sim", "cloud-sim")
    slow = run.start([tally, "--port-file", f"{run.work}/slow.port", "--company", "Acme Traders",
                      "--vouchers-per-day", "2", "--fault", "slow", "--delay-ms", "6000"],
                     "tally-sim-slow")
    quick = run.start([tally, "--port-file", f"{run.work}/quick.port", "--company",
                       "Acme Traders", "--vouchers-per-day", "2"], "tally-sim")
    receiver = run.start([cloud, "--port-file", f"{run.work}/cloud.port", "--source",
                          "acme=e2e-secret"], "cloud-sim")
    slow_port = sim_port(f"{run.work}/slow.port", slow)
    quick_port = sim_port(f"{run.work}/quick.port", quick)
    cloud_port = sim_port(f"{run.work}/cloud.port", receiver)
    write_config(run, slow_port, cloud_port)

    run.start_x()
    agent = run.start(["wine", agent_exe, "console"], "agent")
    wait_until("the agent's /ping", run.agent_up, 90, step=0.5)
    log("agent answers on 127.0.0.1:9300")

    tray = run.start(["wine", tray_exe], "tray")
    wait_until("the tray's icon", run.tray_window, 60)
    run.wait_icon("neutral", 30)
    icon_crop = lambda: run.icon_area()[:2] + (120, run.icon_area()[3])
    run.shot("1-icon-neutral", icon_crop())

    log("second start")
    second = subprocess.run(["wine", tray_exe], env=run.env, capture_output=True, timeout=60)
    if second.returncode != 0:
        raise Failed(f"the second tray ended with status {second.returncode}")
    if tray.poll() is not None:
        raise Failed("the first tray ended")
    starts = run.tray_log().count("=== Norvane Fernwick tray v1.16.0 starting ===")
    if starts != 1:
        raise Failed(f"tray.log has {starts} start lines, want 1:\n{run.tray_log()}")
    time.sleep(2)
    if run.icon_colour(slot=1) is not None:
        raise Failed("a second icon appeared")
    run.shot("2-after-second-start", icon_crop())

    def passed():
        last = json.loads(run.agent_get("/status")[1]).get("last_sync", {})
        return last if last.get("at") else None
    last = wait_until("the first pass", passed, 90, step=1)
    log(f"first pass: {last.get('fetched')} fetched, {last.get('pushed')} pushed, "
        f"error {last.get('error')!r}")
    if last.get("error") or not last.get("pushed"):
        raise Failed(f"the first pass did not push: {last}")
    write_config(run, quick_port, cloud_port)
    run.wait_icon("ok", 30)
    run.shot("3-icon-ok", icon_crop())

    menu = run.open_menu()
    time.sleep(1)
    run.shot("4-menu-after-pass", (0, 0, menu[0] + menu[2] + 20, menu[1] + menu[3] + 20))

    want_title = "Sync Now — done"
    log(f"Sync Now (expecting the box {want_title!r})")
    run.choose(menu, 3)
    box = wait_until("the Sync Now box", lambda: run.windows("^Sync Now"), 60)[0]
    title = run.xdo("getwindowname", box)
    if title != want_title:
        run.shot("5-sync-now-box")
        raise Failed(f"the box is titled {title!r}")
    time.sleep(1)
    bx, by, bw, bh = run.geometry(box)
    run.shot("5-sync-now-box", (bx - 10, by - 10, bw + 20, bh + 20))
    run.xdo("windowfocus", box)
    run.xdo("key", "--window", box, "Return")
    wait_until("the box to close", lambda: not run.windows("^Sync Now"), 15)

    log("stopping the agent")
    agent.kill()
    agent.wait()
    subprocess.run(["wine", "taskkill", "/f", "/im", "fernwick-agent.exe"], env=run.env,
                   capture_output=True, timeout=60)
    wait_until("the agent to stop answering", lambda: not run.agent_up(), 30)
    run.wait_icon("failure", 40)
    run.shot("6-icon-failure", icon_crop())
    menu = run.open_menu()
    time.sleep(1)
    run.shot("7-menu-agent-stopped", (0, 0, menu[0] + menu[2] + 20, menu[1] + menu[3] + 20))

    log("Quit")
    run.choose(menu, 7)
    wait_until("the tray to end", lambda: tray.poll() is not None, 30)
    if tray.returncode != 0:
        raise Failed(f"the tray ended with status {tray.returncode}")
    if "tray: exiting" not in run.tray_log():
        raise Failed(f"tray.log lacks \"tray: exiting\":\n{run.tray_log()}")
    time.sleep(1)
    if run.icon_colour() is not None:
        raise Failed("the icon is still shown after Quit")
    run.shot("8-after-quit")
    shutil.copy(os.path.join(run.data, "tray.log"), os.path.join(run.art, "tray.log"))
    log("all steps passed")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--windows-build", required=True)
    p.add_argument("--host-tools", required=True)
    p.add_argument("--artifacts", required=True)
    args = p.parse_args()
    for tool in ("Xvfb", "xdotool", "import", "convert", "wine", "wineserver"):
        if shutil.which(tool) is None:
            print(f"SKIPPED: {tool} is not installed (scripts/setup installs it)")
            return SKIP
    for sim in ("tally-sim/tally-sim", "cloud-sim/cloud-sim"):
        if not os.path.exists(os.path.join(args.host_tools, sim)):
            print(f"SKIPPED: no {sim} in {args.host_tools} (build the Linux tree first)")
            return SKIP

    with open("/tmp/fernwick-port-9300.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        run = Run(args)
        try:
            scenario(run)
            return 0
        except (Failed, subprocess.TimeoutExpired) as e:
            print(f"FAILED: {e}")
            try:
                run.shot("failure")
                print(run.tray_log())
            except Exception:  # the screen may be gone already
                pass
            return 1
        finally:
            run.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
