#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The real station's board, measured: the built station watching simulated
units that update all along, headless Chromium on its page. Prints figures, it
checks nothing.

  bench/board-figures.py --tool PATH --sim PATH [--units 4] [--seconds 60]

What it prints:
- the page's weight: its three files fetched as they are and with gzip, and
  what the browser fetched (transferred and decoded bytes);
- event to page, two intervals, over every `state` frame the station sends
  while one page is open, and again while ten are open:
    stream: from the `data:` line of a `state` frame read by an independent
      reader (a thread here reading /events with urllib) to the MutationObserver
      on the page's #sockets seeing the re-rendered tiles of that same frame.
      Both ends on the machine's wall clock (time.time(), and the page's
      performance.timeOrigin + performance.now()): same machine, same clock.
    in-page: from the page's EventSource dispatching that frame (a listener
      added before the page's own) to the same mutation, and to the next
      animation frame after it (the change on its way to the screen), all in
      performance.now();
- the station process's CPU (utime + stime of /proc/PID/stat) over --seconds
  with no page and no stream open, and with ten pages open (two Chromium
  instances of five pages each: Chromium keeps at most six connections per
  host and each page's stream holds one), units updating in both.
Chromium, chromedriver and python3-selenium as for tests/board/.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "board"))
from test_board_browser import browser, chromium_and_driver, tile_states, viewport  # noqa: E402
from test_station_browser import free_port, start_unit  # noqa: E402

# Runs in the page before its own script: the page's EventSource gets a first
# 'state' listener, and #sockets an observer, both noting their times.
PROBE = """
window.__frames = [];
const Original = window.EventSource;
window.EventSource = function (url, options) {
  const source = new Original(url, options);
  source.addEventListener('state', function (message) {
    window.__frames.push({data: message.data, arrived: performance.now(), changed: null,
                          painted: null});
  });
  return source;
};
window.EventSource.prototype = Original.prototype;
Object.assign(window.EventSource, {CONNECTING: 0, OPEN: 1, CLOSED: 2});
document.addEventListener('DOMContentLoaded', function () {
  new MutationObserver(function () {
    const now = performance.now();
    const last = window.__frames[window.__frames.length - 1];
    if (!last || last.changed !== null) return;
    last.changed = now;
    requestAnimationFrame(function () { last.painted = performance.now(); });
  }).observe(document.getElementById('sockets'), {childList: true, subtree: true,
                                                  characterData: true});
});
"""

CLOCK = "return performance.timeOrigin + performance.now()"


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14, 15)


class StreamReader(threading.Thread):
    """Reads /events and notes the wall-clock time of each state frame's data line."""

    def __init__(self, url):
        super().__init__(daemon=True)
        self.url = url
        self.frames = []  # (data, time.time())
        self.events = 0
        self.running = True

    def run(self):
        with urllib.request.urlopen(self.url, timeout=30) as stream:
            kind = None
            while self.running:
                line = stream.readline()
                if not line:
                    return
                now = time.time()
                line = line.decode("utf-8").rstrip("\n")
                if line.startswith("event: "):
                    kind = line[7:]
                elif line.startswith("data: "):
                    if kind == "state":
                        self.frames.append((line[6:], now))
                    else:
                        self.events += 1
                elif line == "":
                    kind = None


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def summary(name, values):
    if not values:
        return f"{name}: no samples"
    return (f"{name}: {len(values)} samples, median {statistics.median(values):.2f} ms, "
            f"p90 {percentile(values, 0.9):.2f} ms, max {max(values):.2f} ms")


def paired(page, read):
    """Each page frame with the reader's reading of the same frame. Both streams
    get the station's frames in one order (the page's first is its own snapshot
    on connecting), and many frames in a row are alike, so frames are paired
    by their place in the sequence, not by their text alone."""
    if len(page) < 2:
        return []
    texts = [data for data, _ in read]
    run = min(20, len(page) - 1)
    starts = [k for k in range(len(texts) - run + 1)
              if all(texts[k + j] == page[1 + j]["data"] for j in range(run))]
    if not starts:
        return []
    pairs, j = [], starts[0]
    for frame in page[1:]:
        ahead = next((k for k in range(j, min(j + 200, len(texts)))
                      if texts[k] == frame["data"]), None)
        if ahead is None:
            continue
        pairs.append((frame, read[ahead][1]))
        j = ahead + 1
    return pairs


def latencies(driver, reader, since, until):
    """The frames the reader and the page both saw between two wall-clock times."""
    origin = driver.execute_script("return performance.timeOrigin")
    page = driver.execute_script("return window.__frames")
    pairs = paired(page, list(reader.frames))
    stream, dispatch, painted = [], [], []
    def within(frame):
        return (frame["changed"] is not None
                and since <= (origin + frame["arrived"]) / 1000.0 <= until)
    for frame, read_at in pairs:
        if within(frame):
            stream.append(origin + frame["changed"] - read_at * 1000)
    for frame in page[1:]:
        if within(frame):
            dispatch.append(frame["changed"] - frame["arrived"])
            if frame["painted"] is not None:
                painted.append(frame["painted"] - frame["arrived"])
    unpaired = len(page) - 1 - len(pairs)
    return stream, dispatch, painted, len(page), unpaired


def print_latencies(label, driver, reader, since, until):
    stream, dispatch, painted, frames, unpaired = latencies(driver, reader, since, until)
    print(f"[ figures ] event to page, {label} ({frames} state frames on the page since it "
          f"opened, {unpaired} of them not paired with the reader's):")
    print(f"[ figures ]   {summary('stream reader to DOM change', stream)}")
    print(f"[ figures ]   {summary('EventSource message to DOM change', dispatch)}")
    print(f"[ figures ]   {summary('EventSource message to next animation frame', painted)}")


def cpu_over(pid, seconds, label):
    before = cpu_ticks(pid)
    started = time.monotonic()
    time.sleep(seconds)
    after = cpu_ticks(pid)
    wall = time.monotonic() - started
    used = (after - before) / os.sysconf("SC_CLK_TCK")
    print(f"[ figures ] station CPU, {label}: {used:.2f} s in {wall:.1f} s "
          f"({100.0 * used / wall:.2f} % of one core)")


def weight(url, driver):
    for name in ("", "board.css", "board.js"):
        plain = len(urllib.request.urlopen(url + name, timeout=10).read())
        request = urllib.request.Request(url + name, headers={"Accept-Encoding": "gzip"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            packed = len(answer.read())
            coding = answer.headers.get("Content-Encoding", "none")
        print(f"[ figures ] page weight /{name}: {plain} bytes, {packed} bytes with "
              f"Accept-Encoding: gzip ({coding})")
    entries = driver.execute_script("""
        return performance.getEntriesByType('navigation')
          .concat(performance.getEntriesByType('resource'))
          .filter(e => !e.name.includes('/api/') && !e.name.includes('/events'))
          .map(e => [e.name, e.transferSize, e.decodedBodySize]);""")
    for name, transferred, decoded in entries:
        print(f"[ figures ] in the browser {name}: {transferred} bytes transferred "
              f"(headers included), {decoded} decoded")
    print(f"[ figures ] in the browser, all: {sum(e[1] for e in entries)} bytes transferred, "
          f"{sum(e[2] for e in entries)} decoded")


def wait_until(condition, seconds, what):
    for _ in range(int(seconds * 10)):
        try:
            if condition():
                return
        except Exception:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"gave up waiting: {what} ({seconds} s)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--units", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=60)
    arguments = parser.parse_args()
    chromium, chromedriver = chromium_and_driver()

    work = tempfile.mkdtemp(prefix="tessaril-board-figures-")
    units, drivers, station, reader = [], [], None, None
    try:
        for index in range(arguments.units):
            folder = os.path.join(work, f"unit{index}")
            os.makedirs(folder)
            units.append(start_unit(arguments.sim, folder, []))
        port = free_port()
        command = [arguments.tool, "--watch", "--fast", "--log-dir", os.path.join(work, "logs"),
                   "--station", "Bench", "--board", f"127.0.0.1:{port}"]
        for _, line in units:
            command += ["--port", line]
        out = open(os.path.join(work, "station.out"), "w")
        station = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}/"
        print(f"station pid {station.pid}, {arguments.units} simulated units, {url}")

        def all_updating():
            with urllib.request.urlopen(url + "api/state", timeout=5) as answer:
                sockets = json.load(answer).get("sockets", [])
            return len(sockets) == arguments.units and all(
                s.get("state") == "updating" for s in sockets)
        wait_until(all_updating, 60, "every unit updating")
        updating_from = time.monotonic()

        cpu_over(station.pid, arguments.seconds, "no page and no stream open")

        reader = StreamReader(url + "events")
        reader.start()
        profiles = [tempfile.mkdtemp(prefix="tessaril-figures-chromium-") for _ in range(2)]
        drivers = [browser(chromium, chromedriver, profile) for profile in profiles]
        first = drivers[0]
        first.set_page_load_timeout(20)
        viewport(first, 1920, 1080)
        first.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": PROBE})
        first.get(url)
        wait_until(lambda: len(tile_states(first)) == arguments.units, 20, "the tiles")
        one_from = first.execute_script(CLOCK) / 1000.0
        time.sleep(arguments.seconds)
        one_until = first.execute_script(CLOCK) / 1000.0
        print_latencies(f"one page open, {arguments.seconds} s", first, reader, one_from,
                        one_until)
        weight(url, first)

        drivers[1].get(url)
        for _ in range(4):
            for one in drivers:
                one.execute_script("window.open(arguments[0], '_blank')", url)
        for one in drivers:
            main_window = one.current_window_handle
            for handle in one.window_handles:
                one.switch_to.window(handle)
                wait_until(lambda: len(tile_states(one)) == arguments.units, 20,
                           "every page's tiles")
            one.switch_to.window(main_window)
        pages = sum(len(one.window_handles) for one in drivers)
        if not all_updating():
            print("note: not every unit still updating as the ten pages' minute starts")
        ten_from = first.execute_script(CLOCK) / 1000.0
        cpu_over(station.pid, arguments.seconds, f"{pages} pages open (and the reader's stream)")
        ten_until = first.execute_script(CLOCK) / 1000.0
        print_latencies(f"{pages} pages open, {arguments.seconds} s, on the first", first,
                        reader, ten_from, ten_until)
        still = all_updating()
        print(f"stream: {len(reader.frames)} state frames and {reader.events} other events read in "
              f"{time.monotonic() - updating_from:.0f} s since every unit was updating; "
              f"every unit {'still' if still else 'no longer'} updating at the end")
    finally:
        if reader is not None:
            reader.running = False
        for one in drivers:
            one.quit()
        if station is not None and station.poll() is None:
            station.send_signal(signal.SIGINT)
            try:
                station.wait(15)
            except subprocess.TimeoutExpired:
                station.kill()
                station.wait(10)
        for process, _ in units:
            process.kill()
            process.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
