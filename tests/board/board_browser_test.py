#!/usr/bin/python3
"""The line board in a real browser: a station names printers on a simulated
line into the record (SQLite or PostgreSQL) while the page is open in
headless Chromium. Reads the counts and the latest visits from the page, sees
new printers appear without a reload, checks that hostile texts from the
record show as text, that a wrong token gets 401, that nothing writes, and
that a record that goes away is shown and read again when it is back. Keeps
a screenshot of the board.

usage: board_browser_test.py --bin-dir DIR --kind sqlite|postgres --artefacts DIR"""

import argparse
import os
import sqlite3
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boardlib  # noqa: E402
from boardlib import wait_for  # noqa: E402

HOSTILE = "<img src=x onerror=alert(1)>"
HOSTILE_REASON = "</td><script>alert(2)</script>"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, flush=True)


def http(url, method="GET", headers=None, data=None):
    request = urllib.request.Request(url, method=method, headers=headers or {}, data=data)
    try:
        with urllib.request.urlopen(request, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def open_stream(url):
    """An event stream, read up to its first event."""
    import socket
    import urllib.parse
    u = urllib.parse.urlsplit(url)
    s = socket.create_connection((u.hostname, u.port), timeout=10)
    s.sendall(b"GET /events HTTP/1.1\r\nHost: board\r\nAccept: text/event-stream\r\n\r\n")
    got = b""
    while b"data: " not in got:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("the stream ended: %r" % got[:200])
        got += chunk
    return s


def try_stream(url):
    try:
        return open_stream(url)
    except RuntimeError:
        return None


class Record:
    """The record under test and a way to write and count behind the board."""

    def __init__(self, kind, folder):
        self.kind = kind
        self.pg = None
        if kind == "sqlite":
            self.path = os.path.join(folder, "records.sqlite")
            self.location = "sqlite:" + self.path
        else:
            self.pg = boardlib.PgServer()
            self.location = self.pg.new_database("board")

    def sql(self, statement):
        if self.pg:
            return self.pg.psql("board", statement)
        with sqlite3.connect(self.path, timeout=10) as db:
            rows = db.execute(statement).fetchall()
        return str(rows[0][0]) if rows else ""

    def count(self):
        return int(self.sql("SELECT COUNT(*) FROM visits"))

    def hostile_visit(self):
        self.sql("INSERT INTO visits (station, address, result, name, reason) VALUES ('%s', 'DEADBEEF0001', "
                 "'failed', '%s', '%s')" % (HOSTILE, HOSTILE, HOSTILE_REASON))
        if self.pg:  # a station's visit tells the board; this one is written by hand
            self.sql("NOTIFY vendrill_visits")

    def close(self):
        if self.pg:
            self.pg.close()


def station_row(driver, station):
    return driver.execute_script(
        "for (const tr of document.querySelectorAll('#stations tbody tr'))"
        "  if (tr.dataset.station === arguments[0])"
        "    return [...tr.cells].map((td) => td.textContent);"
        "return null;", station)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--kind", choices=("sqlite", "postgres"), required=True)
    ap.add_argument("--artefacts", required=True)
    a = ap.parse_args()
    board_bin = os.path.join(a.bin_dir, "vendrill-board")
    cli = os.path.join(a.bin_dir, "vendrill-cli")
    sim = os.path.join(a.bin_dir, "vendrill-sim")
    os.makedirs(a.artefacts, exist_ok=True)

    folder = tempfile.mkdtemp(prefix="vendrill-board-test-")
    record = Record(a.kind, folder)
    board = driver = None
    try:
        # A first station names three printers; the record has its schema.
        code, _, err = boardlib.Line(sim, cli, record.location, 3, prefix="T-", station="A1").wait()
        check(code == 0, "first station: exit %d: %s" % (code, err))
        record.hostile_visit()

        # Bad starts: off loopback without a token, a record that is not there.
        r = subprocess.run([board_bin, "--db", record.location, "--listen", "0.0.0.0:0"], capture_output=True,
                           text=True, timeout=20)
        check(r.returncode == 2 and "--token" in r.stderr, "no token off loopback: %d %s" % (r.returncode, r.stderr))
        r = subprocess.run([board_bin, "--db", "sqlite:" + folder + "/missing.sqlite", "--listen", "127.0.0.1:0"],
                           capture_output=True, text=True, timeout=20)
        check(r.returncode == 6 and "missing.sqlite" in r.stderr, "missing record: %d %s" % (r.returncode, r.stderr))
        check(not os.path.exists(folder + "/missing.sqlite"), "the board made a record file")

        board = boardlib.Board(board_bin, record.location)
        driver = boardlib.chromium()
        driver.get(board.url)
        wait_for(lambda: driver.execute_script("return window.vendrillBoard && window.vendrillBoard.updates"),
                 what="the first picture")
        row = wait_for(lambda: station_row(driver, "A1"), what="station A1")
        check(row[1] == "3" and row[2] == "0", "station A1 counts: %r" % row)
        latest = driver.execute_script(
            "return [...document.querySelectorAll('#latest tbody tr')].map((tr) => tr.cells[3].textContent)")
        check(set(["T-00001", "T-00002", "T-00003"]) <= set(latest), "latest visits: %r" % latest)

        # Hostile texts are text: the name and the reason as written, no element made of them.
        failed = driver.execute_script(
            "const tr = document.querySelector('#failures tbody tr');"
            "return tr ? [...tr.cells].map((td) => td.textContent) : null")
        check(failed is not None and failed[1] == HOSTILE and failed[3] == HOSTILE and failed[4] == HOSTILE_REASON,
              "hostile failure row: %r" % failed)
        check(driver.execute_script("return document.querySelectorAll('main img, main script').length") == 0,
              "an element was made of a record's text")
        check(HOSTILE in driver.execute_script("return document.getElementById('legend').textContent"),
              "the chart's legend shows the hostile station as text")

        # New printers appear without a reload.
        driver.execute_script("window.stillTheSamePage = true")
        line = boardlib.Line(sim, cli, record.location, 2, prefix="U-", station="B2",
                            addresses="0019019900A1,0019019900A2")
        row = wait_for(lambda: (station_row(driver, "B2") or [None, "0"])[1] == "2" and station_row(driver, "B2"),
                       timeout=60, what="station B2's two printers")
        code, _, err = line.wait()
        check(code == 0, "second station: exit %d: %s" % (code, err))
        check(driver.execute_script("return window.stillTheSamePage === true"), "the page was reloaded")

        # A printer's history by its name.
        box = driver.find_element("id", "q")
        box.send_keys("T-00002")
        driver.find_element("css selector", "#search button").click()
        history = wait_for(lambda: driver.execute_script(
            "const t = document.getElementById('history');"
            "return t.hidden ? null : [...t.tBodies[0].rows].map((tr) => tr.cells[3].textContent)"),
            what="the history")
        check(history == ["T-00002"], "history of T-00002: %r" % history)
        driver.save_screenshot(os.path.join(a.artefacts, "board-%s.png" % a.kind))

        # Nothing writes, whatever is asked.
        before = record.count()
        for method in ("POST", "PUT", "DELETE", "PATCH"):
            status, _ = http(board.url + "api/board", method=method, data=b"x" * 10)
            check(status == 405, "%s answered %d" % (method, status))
        status, _ = http(board.url + "records.csv", headers={"X-Big": "y" * 20000})
        check(status in (400, 431), "an oversized request answered %d" % status)
        check(record.count() == before, "the record changed under the board")
        status, text = http(board.url + "records.csv?from=2000-01-01")
        check(status == 200 and text.count("\n") == before + 1, "CSV download: %d, %d lines" %
              (status, text.count("\n")))
        status, _ = http(board.url + "records.csv?from=yesterday")
        check(status == 400, "a bad date answered %d" % status)

        # Event streams are bounded (64, the page's own included): one more
        # is told to come back later.
        streams = []
        try:
            for _ in range(63):
                streams.append(open_stream(board.url))
            status, _ = http(board.url + "events")
            check(status == 503, "a stream beyond the bound answered %d" % status)
            # A page that went away frees its place by the next keep-alive.
            streams.pop().close()
            streams.append(wait_for(lambda: try_stream(board.url), timeout=40, step=1, what="a freed stream"))
        finally:
            for s in streams:
                s.close()

        # A record that goes away is shown on the page, and read again when back.
        if record.pg:
            record.pg.halt()
        else:
            os.rename(record.path, record.path + ".away")
        wait_for(lambda: driver.execute_script("return !document.getElementById('problem').hidden"), timeout=30,
                 what="the page to show the record is gone")
        if record.pg:
            record.pg.start()
        else:
            os.rename(record.path + ".away", record.path)
        wait_for(lambda: driver.execute_script("return document.getElementById('problem').hidden"), timeout=30,
                 what="the page to show the record is back")
        check(board.stop() == 0, "the board did not end cleanly on SIGTERM")
        board = None

        # With a token: only requests that carry it.
        token_file = os.path.join(folder, "token")
        with open(token_file, "w") as f:
            f.write("s3cret-token-of-the-shop-floor\n")
        board = boardlib.Board(board_bin, record.location, "--token", token_file)
        for url, headers, want in ((board.url, {}, 401),
                                   (board.url + "?token=wrong-token-of-the-shop-flooR", {}, 401),
                                   (board.url + "api/board", {"Authorization": "Bearer nope"}, 401),
                                   (board.url + "events", {}, 401),
                                   (board.url + "api/board", {"Authorization": "Bearer s3cret-token-of-the-shop-floor"},
                                    200),
                                   (board.url + "?token=s3cret-token-of-the-shop-floor", {}, 200)):
            status, _ = http(url, headers=headers)
            check(status == want, "%s %r: %d, not %d" % (url, headers, status, want))
        driver.get(board.url + "?token=s3cret-token-of-the-shop-floor")
        wait_for(lambda: driver.execute_script("return window.vendrillBoard && window.vendrillBoard.updates"),
                 what="the first picture with a token")
        check(station_row(driver, "B2") is not None, "with a token the page shows the stations")
    finally:
        if driver:
            driver.quit()
        if board:
            board.stop()
        record.close()
        subprocess.run(["rm", "-rf", folder])

    if failures:
        print("%d checks failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
