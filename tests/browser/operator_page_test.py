#!/usr/bin/python3
"""The operator page of trelvo-gang in a real headless Chromium, against trelvo-sim targets
and, for the line's ledger, a PostgreSQL server of the test's own.

Run by ctest, one test per case: operator_page_test.py OperatorPage.test_NAME. The programs
come from TRELVO_GANG_BIN and TRELVO_SIM_BIN; TRELVO_SCREENSHOT names the PNG the running
station's test takes (docs/operator-page.png is a copy of it).
"""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

WAIT = 90          # seconds: generous, the machine may be loaded
POLL = 0.05        # seconds between looks at the page
GANG = os.environ.get("TRELVO_GANG_BIN", "build/trelvo-gang")
SIM = os.environ.get("TRELVO_SIM_BIN", "build/trelvo-sim")
XSS_NAME = "<img src=x onerror=alert(1)>"


def intel_hex(start, data):
    """Intel HEX of `data` at `start`, 16 bytes a record."""
    lines = []
    for at in range(0, len(data), 16):
        chunk = data[at:at + 16]
        address = start + at
        record = [len(chunk), (address >> 8) & 0xFF, address & 0xFF, 0] + list(chunk)
        record.append((-sum(record)) & 0xFF)
        lines.append(":" + "".join("%02X" % b for b in record))
    lines.append(":00000001FF")
    return "\n".join(lines) + "\n"


class Sim:
    """trelvo-sim on a pseudo-terminal linked under a unique /dev/ttySIM name."""
    count = 0

    def __init__(self, *extra):
        Sim.count += 1
        self.link = "/dev/ttySIMpage%d_%d" % (os.getpid(), Sim.count)
        self.process = subprocess.Popen([SIM, "--family", "16", "--link", self.link, *extra],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        ready = self.process.stdout.readline()
        if "ready on " + self.link not in ready:
            self.stop()
            raise RuntimeError("trelvo-sim did not get ready: " + ready)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout:
            self.process.stdout.close()


class PgServer:
    """A PostgreSQL server from Debian's packages: initdb in a temporary folder, the server on a
    Unix socket there (no TCP), as the user nobody when the tests run as root."""

    PORT = 5432  # names the socket only; the folder is the test's own

    def __init__(self):
        versions = sorted(int(v) for v in os.listdir("/usr/lib/postgresql")
                          if v.isdigit() and os.access("/usr/lib/postgresql/%s/bin/postgres" % v,
                                                       os.X_OK))
        if not versions:
            raise RuntimeError("no PostgreSQL server in /usr/lib/postgresql (scripts/deps)")
        self.bin = "/usr/lib/postgresql/%d/bin/" % versions[-1]
        self.dir = tempfile.mkdtemp(prefix="trelvo-page-pg-")
        self.process = None
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
        subprocess.run(self._as_server_user([self.bin + "initdb", "-D", self.dir + "/data",
                                             "-U", "trelvo", "--auth=trust", "-E", "UTF8",
                                             "--locale=C", "--no-sync"]),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                       timeout=WAIT * 2)
        self.start()

    def _as_server_user(self, command):
        wrapper = ["/usr/bin/setpriv"]
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            wrapper += ["--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                        "--clear-groups"]
        # The server ends with the test, however the test ends.
        return wrapper + ["--pdeathsig", "INT", "--", "/usr/bin/env", "-C", self.dir,
                          "LC_ALL=C"] + command

    def conninfo(self):
        return "host=%s port=%d user=trelvo dbname=postgres" % (self.dir, self.PORT)

    def start(self):
        self.process = subprocess.Popen(self._as_server_user(
            [self.bin + "postgres", "-D", self.dir + "/data", "-k", self.dir,
             "-p", str(self.PORT), "-c", "listen_addresses=", "-c", "fsync=off"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("the PostgreSQL server", lambda: self.process.poll() is not None or subprocess.run(
            [self.bin + "pg_isready", "-q", "-h", self.dir, "-p", str(self.PORT)]).returncode == 0)
        if self.process.poll() is not None:
            raise RuntimeError("the test's PostgreSQL server ended at start")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)  # fast shutdown: every connection cut
            self.process.wait(WAIT)
        self.process = None

    def query(self, sql):
        """The rows of `sql`, each a list of texts."""
        done = subprocess.run([self.bin + "psql", "-X", "-A", "-t", "-F", "\t", "-v",
                               "ON_ERROR_STOP=1", "-d", self.conninfo(), "-c", sql],
                              check=True, capture_output=True, text=True, timeout=WAIT)
        return [line.split("\t") for line in done.stdout.splitlines() if line]

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Gang:
    """trelvo-gang --loop --http on a free (or the given) loopback port; its output is kept."""

    def __init__(self, folder, slots, port=0, serial=True, extra=(), journal="units.jsonl"):
        args = [GANG, "--loop", "--http", "127.0.0.1:%d" % port,
                "--journal", os.path.join(folder, journal)] + list(extra)
        if serial:
            args += ["--serial", "1000", "--serial-at", "0x1800"]
        self.process = subprocess.Popen(args + [os.path.join(folder, "job.txt")] + slots,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True, cwd=folder)
        self.output = []
        banner = self.process.stdout.readline()
        self.output.append(banner)
        if not banner.startswith("Operator page: http://127.0.0.1:"):
            self.process.kill()
            raise RuntimeError("trelvo-gang gave no page: " + banner + self.process.stdout.read())
        self.url = banner.split()[2]
        self.port = int(self.url.rsplit(":", 1)[1].strip("/"))
        self.reader = threading.Thread(target=self._drain, daemon=True)
        self.reader.start()

    def _drain(self):
        for line in self.process.stdout:
            self.output.append(line)

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        try:
            return self.process.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()
        finally:
            self.reader.join(WAIT)


def state_of(gang):
    """The gang's /api/state."""
    with urllib.request.urlopen(gang.url + "api/state", timeout=WAIT) as reply:
        return json.loads(reply.read())


def wait_for(what, check, timeout=WAIT):
    """The first true value of check(), or a failure naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(POLL)


# What the test reads of each tile, as the browser renders it.
TILES_JS = """
return Array.from(document.querySelectorAll('.tile')).map((t) => {
  const bar = t.querySelector('progress');
  const visible = (q) => { const n = t.querySelector(q); return n && !n.hidden; };
  return {
    state: t.dataset.state,
    paused: t.dataset.paused,
    name: t.querySelector('.name').textContent,
    word: t.querySelector('.word').textContent,
    symbol: t.querySelector('.symbol').textContent,
    step: visible('.step') ? t.querySelector('.step').textContent : null,
    progress: visible('progress') ? bar.value : null,
    bytes: visible('.bytes') ? t.querySelector('.bytes').textContent : null,
    error: visible('.error') ? t.querySelector('.error .text').textContent : null,
    ledger: visible('.ledger-note') ? t.querySelector('.ledger-note').textContent : null,
    errorClass: visible('.error') ? t.querySelector('.error .class').textContent : null,
    serial: t.querySelector('.serial').textContent,
    note: visible('.paused-note') ? t.querySelector('.paused-note').textContent : null,
    button: visible('button.pause') ? t.querySelector('button.pause').textContent : null,
  };
});
"""

TOTALS_JS = """
const text = (id) => document.getElementById(id).textContent;
return {programmed: text('total-programmed'), failed: text('total-failed'),
        stopped: text('total-stopped'), yield: text('total-yield'),
        rows: Array.from(document.querySelectorAll('#units tbody tr')).map((r) => ({
          slot: r.querySelector('.slot').textContent, serial: r.querySelector('.serial').textContent,
          result: r.dataset.result, error: r.querySelector('.first-error').textContent,
          unit: r.dataset.unit, words: r.querySelector('.result').textContent,
          ledger: r.dataset.ledger}))};
"""

# The line's totals per station today, as the page shows them.
LINE_JS = """
return {shown: !document.getElementById('line').hidden,
        note: document.querySelector('#line-note .text').textContent,
        rows: Array.from(document.querySelectorAll('#line-stations tbody tr')).map((r) => ({
          station: r.querySelector('.name').textContent,
          mark: r.querySelector('.mark') ? r.querySelector('.mark').textContent : null,
          programmed: r.querySelector('.programmed').textContent,
          failed: r.querySelector('.failed').textContent,
          stopped: r.querySelector('.stopped').textContent,
          yield: r.querySelector('.yield').textContent}))};
"""

# A control asked by the page's own script, without the token: the status it got.
FETCH_JS = """
const done = arguments[arguments.length - 1];
fetch(arguments[0], {method: 'POST'}).then((r) => done(r.status)).catch((e) => done(String(e)));
"""


class OperatorPage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="trelvo-page-")
        self.sims = []
        self.gangs = []
        self.browser = None
        self.addCleanup(self._cleanUp)

    def _cleanUp(self):
        if self.browser:
            self.browser.quit()
        for gang in self.gangs:
            gang.stop(signal.SIGKILL)
        for sim in self.sims:
            sim.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    # ---------------------------------------------------------------- the station's parts

    def script(self, image_bytes, unit_data=True):
        data = bytes((i * 7 + 3) & 0xFF for i in range(image_bytes))
        with open(os.path.join(self.folder, "image.hex"), "w") as f:
            f.write(intel_hex(0x4400, data))
        lines = ["MODE 2xx UART 115200 /dev/ttyX", "RX_PASSWORD", "MASS_ERASE",
                 "RX_DATA_BLOCK image.hex"]
        if unit_data:
            lines.append("RX_UNIT_DATA")
        with open(os.path.join(self.folder, "job.txt"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def slot(self, name):
        """A slot's stable name in the folder; boards are placed behind it."""
        return os.path.join(self.folder, name)

    def place(self, slot, *sim_args):
        """A new board on the slot: a simulator, and the slot's link to it."""
        sim = Sim(*sim_args)
        self.sims.append(sim)
        staged = slot + ".new"
        os.symlink(sim.link, staged)
        os.rename(staged, slot)
        return sim

    def gang(self, slots, port=0, serial=True, extra=(), journal="units.jsonl"):
        gang = Gang(self.folder, slots, port, serial, extra, journal)
        self.gangs.append(gang)
        return gang

    def journal(self, name="units.jsonl"):
        path = os.path.join(self.folder, name)
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def token(self):
        with open(os.path.join(self.folder, "job.http-token")) as f:
            return f.readline().strip()

    def open_page(self, url, width=1280, height=720):
        options = webdriver.ChromeOptions()
        for arg in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--user-data-dir=" + tempfile.mkdtemp(dir=self.folder),
                    "--window-size=%d,%d" % (width, height)]:
            options.add_argument(arg)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"),
                                        options=options)
        self.browser.set_script_timeout(WAIT)
        self.browser.get(url)
        wait_for("the page to be live", lambda: self.link() == "live")

    def link(self):
        return self.browser.execute_script("return document.body.dataset.link;")

    def tiles(self):
        return self.browser.execute_script(TILES_JS)

    def totals(self):
        return self.browser.execute_script(TOTALS_JS)

    def line(self):
        return self.browser.execute_script(LINE_JS)

    def unlock(self):
        field = self.browser.find_element(By.ID, "token")
        field.send_keys(self.token())
        self.browser.find_element(By.CSS_SELECTOR, "#login button").click()
        wait_for("the controls", lambda: self.tiles()[0]["button"] is not None)

    def no_alert(self):
        try:
            text = self.browser.switch_to.alert.text
        except NoAlertPresentException:
            return
        self.fail("the page opened an alert: " + text)

    # ---------------------------------------------------------------- the tests

    def test_a_loop_over_three_targets_shows_every_unit_as_it_goes(self):
        self.script(32 * 1024)
        slots = [self.slot("slot%d" % n) for n in (1, 2, 3)]
        gang = self.gang(slots)
        self.open_page(gang.url)
        first = self.tiles()
        self.assertEqual([t["name"] for t in first], ["slot1", "slot2", "slot3"])
        self.assertEqual({t["word"] for t in first}, {"waiting for a board"})
        self.assertEqual({t["symbol"] for t in first}, {"○"})
        self.assertFalse(self.line()["shown"], "no line's totals without a ledger")

        self.place(slots[0], "--line-timing")
        self.place(slots[1], "--line-timing")
        self.place(slots[2], "--line-timing", "--fault", "cmd=0x10#3:status=0x01")
        seen = [[t["state"]] for t in first]  # each tile's states, without repeats
        progress = [set() for _ in slots]
        passed = [False] * 3
        screenshot = os.environ.get("TRELVO_SCREENSHOT")
        shot_taken = False
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            tiles = self.tiles()
            for i, tile in enumerate(tiles):
                if not seen[i] or seen[i][-1] != tile["state"]:
                    seen[i].append(tile["state"])
                if tile["state"] == "running" and tile["progress"] is not None:
                    progress[i].add(tile["progress"])
                passed[i] = passed[i] or tile["state"] == "passed"
            if (screenshot and not shot_taken and tiles[2]["state"] == "failed" and
                    all(t["state"] == "running" and (t["progress"] or 0) > 12000
                        for t in tiles[:2])):
                self.browser.save_screenshot(screenshot)
                shot_taken = True
            if passed[0] and passed[1] and tiles[2]["state"] == "failed":
                break
            time.sleep(POLL)

        for i in (0, 1):
            self.assertEqual(seen[i], ["waiting", "running", "passed"], slots[i])
            self.assertGreaterEqual(len(progress[i]), 2, "the progress bar moved: %s" % progress[i])
        failed = self.tiles()[2]
        lines = self.journal()
        self.assertEqual(len(lines), 3)
        bad = [line for line in lines if line["device"] == slots[2]][0]
        self.assertEqual(bad["result"], "failed")
        self.assertEqual(failed["word"], "failed")
        self.assertEqual(failed["symbol"], "✖")
        self.assertEqual(failed["error"], bad["first_error"])
        self.assertEqual(failed["errorClass"], bad["class"] + ":")
        if screenshot:
            self.assertTrue(shot_taken, "a screenshot of the running station")

        # The totals and the last units are the journal's.
        totals = wait_for("the totals", lambda: (lambda t: t if len(t["rows"]) == 3 else None)(
            self.totals()))
        self.assertEqual(totals["programmed"], str(sum(l["result"] == "programmed" for l in lines)))
        self.assertEqual(totals["failed"], str(sum(l["result"] == "failed" for l in lines)))
        self.assertEqual(totals["stopped"], str(sum(l["result"] == "stopped" for l in lines)))
        self.assertEqual(totals["yield"], "66.7 %")
        by_serial = {str(l["serial"]): l for l in lines}
        for row in totals["rows"]:
            line = by_serial[row["serial"]]
            self.assertEqual(row["slot"], os.path.basename(line["device"]))
            self.assertEqual(row["result"], line["result"])
            if line["first_error"]:
                self.assertIn(line["first_error"], row["error"])
        # Each unit's output, from the page's own link.
        link = self.browser.find_element(By.CSS_SELECTOR, "#units tbody tr a.output")
        with urllib.request.urlopen(link.get_attribute("href"), timeout=WAIT) as reply:
            self.assertIn("MASS_ERASE", reply.read().decode())

        # Readable from afar on a large screen, whole on a small panel.
        self.browser.set_window_size(1920, 1080)
        size = self.browser.execute_script(
            "return parseFloat(getComputedStyle(document.querySelector('.tile .state')).fontSize);")
        self.assertGreaterEqual(size, 40)
        self.browser.set_window_size(800, 480)
        layout = self.browser.execute_script("""
          const e = document.documentElement;
          return {overflow: e.scrollWidth - e.clientWidth,
                  right: Math.max(...Array.from(document.querySelectorAll('.tile, header button'))
                                  .map((n) => n.getBoundingClientRect().right)),
                  width: e.clientWidth};""")
        self.assertLessEqual(layout["overflow"], 0, "no sideways scrolling at 800x480")
        self.assertLessEqual(layout["right"], layout["width"])
        self.no_alert()

    def test_a_name_with_markup_shows_as_text_and_runs_nothing(self):
        self.script(1024, unit_data=False)
        slot = self.slot(XSS_NAME)
        self.place(slot)
        gang = self.gang([slot], serial=False)
        self.open_page(gang.url)
        wait_for("the unit's end", lambda: self.totals()["rows"])
        tile = self.tiles()[0]
        self.assertEqual(tile["name"], XSS_NAME)
        self.assertEqual(self.totals()["rows"][0]["slot"], XSS_NAME)
        self.assertEqual(self.browser.execute_script(
            "return document.querySelectorAll('img').length;"), 0)
        self.no_alert()
        with urllib.request.urlopen(gang.url + "api/state", timeout=WAIT) as reply:
            self.assertEqual(json.loads(reply.read())["slots"][0]["name"], XSS_NAME)

    def test_controls_need_the_token_and_pause_and_resume_a_slot(self):
        self.script(32 * 1024, unit_data=False)  # long enough to be paused while it runs
        slot = self.slot("slot1")
        gang = self.gang([slot], serial=False)
        self.open_page(gang.url)
        self.assertIsNone(self.tiles()[0]["button"], "no controls before the token")
        for path in ("api/slots/0/pause", "api/stop"):
            status = self.browser.execute_async_script(FETCH_JS, "/" + path)
            self.assertEqual(status, 403, path)
            request = urllib.request.Request(gang.url + path, method="POST",
                                             headers={"Authorization": "Bearer wrong"})
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(request, timeout=WAIT)
            self.assertEqual(refused.exception.code, 403)
        with urllib.request.urlopen(gang.url + "api/state", timeout=WAIT) as reply:
            state = json.loads(reply.read())
        self.assertFalse(state["slots"][0]["paused"])
        self.assertFalse(state["stopping"])
        self.assertIsNone(gang.process.poll(), "the station goes on")

        self.unlock()
        board = self.place(slot, "--line-timing")
        wait_for("a running unit", lambda: self.tiles()[0]["state"] == "running")
        self.browser.find_element(By.CSS_SELECTOR, ".tile button.pause").click()
        wait_for("the pause to show", lambda: self.tiles()[0]["note"] == "⏸ pauses after this unit")
        wait_for("the unit to pass", lambda: self.tiles()[0]["state"] == "passed")
        board.stop()  # taken off, and the next board placed
        wait_for("a paused slot", lambda: self.tiles()[0]["state"] == "paused")
        self.assertEqual(self.tiles()[0]["word"], "paused")
        self.place(slot)
        time.sleep(2)  # the tick is 200 ms: a slot that did not pause would have started
        self.assertEqual(self.tiles()[0]["state"], "paused")
        self.assertEqual(len(self.journal()), 1)
        self.assertEqual(self.tiles()[0]["button"], "Resume")
        self.browser.find_element(By.CSS_SELECTOR, ".tile button.pause").click()
        wait_for("the second unit", lambda: len(self.journal()) == 2)
        wait_for("the tile to pass", lambda: self.tiles()[0]["state"] == "passed")

        self.browser.find_element(By.ID, "stop").click()
        self.assertEqual(gang.process.wait(WAIT), 0, "".join(gang.output))
        self.assertEqual([line["result"] for line in self.journal()], ["programmed"] * 2)
        wait_for("the lost station", lambda: self.link() == "lost")
        self.assertEqual(self.tiles()[0]["state"], "unknown")

    def test_a_restart_of_the_station_leaves_no_tile_running(self):
        self.script(48 * 1024, unit_data=False)
        slot = self.slot("slot1")
        gang = self.gang([slot], serial=False)
        self.open_page(gang.url)
        self.unlock()
        # Placed only now: a unit that passed while the browser started is never seen running.
        board = self.place(slot, "--line-timing")
        wait_for("a running unit", lambda: self.tiles()[0]["state"] == "running")
        gang.stop(signal.SIGKILL)
        wait_for("the lost station", lambda: self.link() == "lost")
        self.assertEqual(self.tiles()[0]["state"], "unknown")
        self.assertEqual(self.tiles()[0]["word"], "no connection")
        board.stop()  # the board is taken off while the station is down
        again = self.gang([slot], port=gang.port, serial=False)
        wait_for("the page to come back by itself", lambda: self.link() == "live")
        wait_for("the new station's state", lambda: self.tiles()[0]["state"] == "waiting")
        for _ in range(10):
            self.assertNotEqual(self.tiles()[0]["state"], "running")
            time.sleep(0.1)
        # The token is kept over the restart, and so the browser's cookie.
        wait_for("the controls", lambda: self.tiles()[0]["button"] == "Pause")
        self.assertEqual(again.port, gang.port)
        self.no_alert()

    def test_two_stations_on_one_ledger_show_the_lines_totals_and_a_unit_not_recorded(self):
        self.script(4 * 1024)
        ledger = PgServer()
        self.addCleanup(ledger.remove)
        east_slots = [self.slot("east1"), self.slot("east2")]
        west_slot = self.slot("west1")
        line = ["--ledger", ledger.conninfo(), "--ledger-wait", "1"]
        east = self.gang(east_slots, extra=line + ["--station", "east"], journal="east.jsonl")
        # The other station's name comes from another host: shown as text, never as markup.
        west = self.gang([west_slot], extra=line + ["--station", XSS_NAME], journal="west.jsonl")
        good = self.place(east_slots[0])
        self.place(east_slots[1], "--fault", "cmd=0x10#3:status=0x01")
        board = self.place(west_slot)
        wait_for("the first units", lambda: len(self.journal("east.jsonl")) == 2 and
                 len(self.journal("west.jsonl")) == 1)
        board.stop()  # taken off, and another placed on the same slot
        wait_for("west's slot to wait", lambda: state_of(west)["slots"][0]["state"] == "waiting")
        self.place(west_slot)
        wait_for("west's second unit", lambda: len(self.journal("west.jsonl")) == 2)

        # What the ledger's units table holds of today, per station.
        counted = {}
        for station, result in ledger.query("SELECT station, result FROM trelvo_unit"):
            counts = counted.setdefault(station, {"programmed": 0, "failed": 0, "stopped": 0})
            counts[result] += 1
        self.assertEqual(counted, {"east": {"programmed": 1, "failed": 1, "stopped": 0},
                                   XSS_NAME: {"programmed": 2, "failed": 0, "stopped": 0}})

        def as_ledger_counts():
            return [{"station": station, "mark": "◀ this station" if station == "east" else None,
                     "programmed": str(c["programmed"]), "failed": str(c["failed"]),
                     "stopped": str(c["stopped"]),
                     "yield": "%.1f %%" % (100.0 * c["programmed"] / (c["programmed"] + c["failed"]))}
                    for station, c in sorted(counted.items())]

        self.open_page(east.url)
        shown = wait_for("the line's totals", lambda: (lambda l: l if l["rows"] == as_ledger_counts()
                                                        else None)(self.line()))
        self.assertTrue(shown["shown"])
        self.assertTrue(shown["note"].startswith("From the ledger, as of "), shown["note"])
        # The other station's page marks that station.
        west_line = state_of(west)["line"]["stations"]
        self.assertEqual([(s["station"], s["this_station"]) for s in west_line],
                         [(XSS_NAME, True), ("east", False)])
        self.assertEqual(self.browser.execute_script(
            "return document.querySelectorAll('img').length;"), 0)

        # The ledger goes away while a unit runs: its record waits in the journal.
        good.stop()
        wait_for("east1 to wait", lambda: self.tiles()[0]["state"] == "waiting")
        self.place(east_slots[0], "--fault", "cmd=0x10:delay=500")  # a slow board
        wait_for("the unit to move data", lambda: (self.tiles()[0]["progress"] or 0) > 0)
        ledger.stop()
        tile = wait_for("the unit's end", lambda: (lambda t: t if t["state"] == "unrecorded"
                                                   else None)(self.tiles()[0]))
        self.assertEqual(tile["word"], "programmed, not recorded")
        self.assertEqual(tile["symbol"], "⚠")
        self.assertIn("waits in the journal", tile["ledger"])
        pending = [l for l in self.journal("east.jsonl") if l.get("ledger") == "pending"]
        self.assertEqual(len(pending), 1)
        row = wait_for("the unit among the last", lambda: [r for r in self.totals()["rows"]
                                                            if r["serial"] == str(pending[0]["serial"])])
        self.assertEqual(row[0]["words"], "programmed, not recorded")
        self.assertEqual(row[0]["ledger"], "pending")
        away = wait_for("the ledger to be missed", lambda: (lambda l: l if l["note"].startswith(
            "The ledger cannot be reached since ") else None)(self.line()))
        self.assertIn("; the figures are of ", away["note"])
        self.assertEqual(away["rows"], as_ledger_counts(), "the last figures stay")
        self.no_alert()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
