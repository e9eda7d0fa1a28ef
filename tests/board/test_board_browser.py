#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The board's page in a real browser: headless Chromium, driven by Selenium
through chromedriver, against tessaril-fake-board (the board's server with
three made-up sockets). Checks the page's own DOM as the browser rendered it,
measures an event's way to the page, and saves a screenshot of each state.

  test_board_browser.py --fake-board PATH --screenshots DIR [--cpu-seconds S]

Chromium and chromedriver are found on PATH, or named by TESSARIL_CHROMIUM and
TESSARIL_CHROMEDRIVER; without them the test fails, it never skips.
--cpu-seconds S also opens ten pages for S seconds while events flow at a
station's rate and prints the server's CPU time (a figure, not a check).
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError as error:
    sys.exit(f"FAIL: Selenium is missing ({error}): scripts/install-deps.sh python3-selenium")

FAILURES = []


def check(condition, what):
    if condition:
        print(f"ok: {what}")
    else:
        print(f"FAIL: {what}")
        FAILURES.append(what)


def find_program(setting, names):
    chosen = os.environ.get(setting)
    if chosen:
        return chosen if os.access(chosen, os.X_OK) else None
    for name in names:
        path = shutil.which(name)
        if path:
            return path
    return None


def chromium_and_driver():
    """Chromium and chromedriver, from PATH or their settings; the run fails
    loudly without them: a board test never skips."""
    chromium = find_program("TESSARIL_CHROMIUM", ["chromium", "chromium-browser", "google-chrome"])
    chromedriver = find_program("TESSARIL_CHROMEDRIVER", ["chromedriver"])
    if not chromium or not chromedriver:
        sys.exit("FAIL: Chromium or chromedriver is missing (scripts/install-deps.sh chromium "
                 "chromium-driver, or TESSARIL_CHROMIUM and TESSARIL_CHROMEDRIVER)")
    return chromium, chromedriver


class FakeBoard:
    """tessaril-fake-board, one command a line on its standard input."""

    def __init__(self, program, port=0):
        self.process = subprocess.Popen([program, str(port)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.process.stdout.readline().strip()
        if not line.startswith("listening "):
            raise RuntimeError(f"tessaril-fake-board did not start: {line!r}")
        self.url = line.split(" ", 1)[1]
        self.port = int(self.url.rstrip("/").rsplit(":", 1)[1])

    def say(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait(10)

    def quit(self):
        if self.process.poll() is None:
            try:
                self.say("quit")
            except BrokenPipeError:
                pass
            self.process.wait(15)


def browser(chromium, chromedriver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1920,1080", "--hide-scrollbars",
                 f"--user-data-dir={profile}"):
        options.add_argument(flag)
    # Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)


def viewport(driver, width, height):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": width, "height": height, "deviceScaleFactor": 1,
                            "mobile": False})


def tiles(driver):
    return {tile.get_attribute("data-socket"): tile
            for tile in driver.find_elements(By.CSS_SELECTOR, "#sockets .tile")}


def tile_states(driver):
    return {name: tile.get_attribute("data-state") for name, tile in tiles(driver).items()}


def text_of(driver, selector):
    return driver.find_element(By.CSS_SELECTOR, selector).text


def wait_for(driver, condition, what, seconds=10):
    try:
        WebDriverWait(driver, seconds, poll_frequency=0.05).until(lambda d: condition(d))
        return True
    except Exception:  # a time-out, or the page mid-way through a redraw
        check(False, f"{what} (waited {seconds} s)")
        return False


def banner(driver):
    node = driver.find_element(By.ID, "banner")
    return node.text if node.is_displayed() else ""


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def measure_latency(driver, board, samples=40):
    """From a state published to the tile that shows it, in the browser's clock."""
    driver.execute_script("""
        window.__seen = {};
        const box = document.getElementById('sockets');
        new MutationObserver(function () {
          const tile = box.querySelector('[data-socket="COM4"] .progress');
          if (!tile) return;
          const percent = parseInt(tile.textContent, 10);
          if (!(percent in window.__seen)) window.__seen[percent] = Date.now();
        }).observe(box, {childList: true, subtree: true, characterData: true});
    """)
    published = {}
    for percent in range(50, 50 + samples):
        answer = board.say(f"progress {percent}").split()
        published[percent] = int(answer[2])
        time.sleep(0.1)
    wait_for(driver, lambda d: str(50 + samples - 1) in d.execute_script(
        "return Object.keys(window.__seen).join(' ')"), "the last progress reached the page")
    seen = driver.execute_script("return window.__seen")
    latencies = [seen[str(p)] - published[p] for p in published if str(p) in seen]
    check(len(latencies) == samples, f"every one of {samples} states reached the page")
    if latencies:
        print(f"[ figures  ] event to page change, {len(latencies)} samples: median "
              f"{statistics.median(latencies):.0f} ms, p90 {percentile(latencies, 0.9):.0f} ms, "
              f"max {max(latencies)} ms")


def cpu_figure(driver, second, board, seconds):
    # Ten pages, each its own document and event stream, as ten screens would
    # be: five in each of two browsers, since a browser opens at most six
    # HTTP/1.1 connections to one host, and each stream holds one.
    second.get(board.url)
    for _ in range(4):
        for one in (driver, second):
            one.execute_script("window.open(arguments[0], '_blank')", board.url)
    for _ in range(100):
        if int(board.say("figures").split()[1]) >= 10:
            break
        time.sleep(0.1)
    streams = int(board.say("figures").split()[1])
    check(streams >= 10, f"ten pages, each with its stream open ({streams})")
    before = [int(x) for x in board.say("cpu").split()[1:]]
    # A station of 16 sockets updating at once sends some 30 progress events a
    # second; each here also publishes a whole new state.
    rate = 30
    flowed = board.say(f"flow {seconds} {rate}")
    after = [int(x) for x in board.say("cpu").split()[1:]]
    used = (after[0] - before[0]) + (after[1] - before[1])
    print(f"[ figures  ] {streams} pages open, {flowed.split()[1]} events and states in "
          f"{seconds} s ({rate}/s): server CPU {used} ms (user {after[0] - before[0]}, system "
          f"{after[1] - before[1]}), {100.0 * used / (seconds * 1000):.2f} % of one core")
    main_window = driver.current_window_handle
    for handle in driver.window_handles:
        if handle != main_window:
            driver.switch_to.window(handle)
            driver.close()
    driver.switch_to.window(main_window)
    second.quit()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fake-board", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--cpu-seconds", type=int, default=0)
    arguments = parser.parse_args()

    chromium, chromedriver = chromium_and_driver()
    os.makedirs(arguments.screenshots, exist_ok=True)

    board = FakeBoard(arguments.fake_board)
    profile = tempfile.mkdtemp(prefix="tessaril-board-chromium-")
    driver = None
    try:
        driver = browser(chromium, chromedriver, profile)
        driver.set_page_load_timeout(20)
        viewport(driver, 1920, 1080)

        board.say("scene waiting")
        driver.get(board.url)
        wait_for(driver, lambda d: tile_states(d) == {"COM3": "waiting", "COM4": "waiting",
                                                      "COM5": "waiting"}, "three waiting tiles")
        check(text_of(driver, "#station") == "Line 2 west", "the station's name in the header")
        check(text_of(driver, "#running") == "Running", "the station shown running")
        check(banner(driver) == "", "no banner while the station runs")
        driver.save_screenshot(os.path.join(arguments.screenshots, "board-waiting.png"))

        board.say("scene updating")
        wait_for(driver, lambda d: tile_states(d).get("COM4") == "updating", "COM4 updating")
        com4 = tiles(driver)["COM4"]
        check(com4.find_element(By.CSS_SELECTOR, ".state").text == "UPDATING",
              "the state in words beside its colour")
        check(com4.find_element(By.CSS_SELECTOR, ".progress").text == "40 % · 31 s",
              "percent and elapsed seconds while updating")
        width = driver.execute_script(
            "return document.querySelector('[data-socket=COM4] .fill').style.width")
        check(width == "40%", f"the progress bar at 40 % ({width})")
        check(com4.find_element(By.CSS_SELECTOR, ".phase").text == "logic", "the phase")
        driver.save_screenshot(os.path.join(arguments.screenshots, "board-updating.png"))

        measure_latency(driver, board)

        board.say("scene mixed")
        wait_for(driver, lambda d: tile_states(d) == {"COM3": "done", "COM4": "failed",
                                                      "COM5": "skipped"},
                 "one tile done, one failed, one skipped")
        wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#attempts tbody tr")) == 3,
                 "three attempts in the table")
        counts = [text_of(driver, f"#count-{kind}") for kind in ("updated", "failed", "skipped")]
        check(counts == ["1", "1", "1"], f"the counts updated, failed, skipped ({counts})")
        check(text_of(driver, "#units-per-hour") == "36.4", "units per hour")
        check(text_of(driver, "#records").startswith("2 since 2027-01-02T14:01:12+01:00: "
                                                     "connection refused"),
              "the records backlog with its error")
        current = tiles(driver)
        check("no answer from the unit" in current["COM4"].find_element(By.CSS_SELECTOR, ".cause").text,
              "the failed tile's cause in words")
        check("1.08 → 1.10" in current["COM3"].find_element(By.CSS_SELECTOR, ".versions").text,
              "versions before and after")
        check("RX rev 2 XC7A35" in current["COM5"].find_element(By.CSS_SELECTOR, ".variant").text,
              "the unit's variant")
        adapter = current["COM3"].find_element(By.CSS_SELECTOR, ".adapter").text
        check(adapter.startswith("<img src=x onerror=alert(1)>"),
              "an adapter's markup shown as text")
        check(not driver.find_elements(By.CSS_SELECTOR, "#sockets img, #attempts img"),
              "no element made of text from outside")
        rows = [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
                for row in driver.find_elements(By.CSS_SELECTOR, "#attempts tbody tr")]
        check([row[0] for row in rows] == ["14:02:40", "14:02:31", "14:02:10"],
              f"attempts newest first ({[row[0] for row in rows]})")
        check(rows[0][4].startswith("Skipped") and rows[1][4].startswith("Failed: no answer")
              and rows[2][4] == "Updated", f"each attempt's result ({[row[4] for row in rows]})")
        bars = driver.find_elements(By.CSS_SELECTOR, "#yield svg rect")
        check([bar.get_attribute("class") for bar in bars] == ["ok", "low", "none"],
              "the yield chart: the weak socket stands out")
        check("67 % (12/18)" in text_of(driver, "#yield"), "a socket's yield in figures")
        driver.save_screenshot(os.path.join(arguments.screenshots, "board-done-failed-skipped.png"))

        # On a laptop's narrow window the tiles wrap instead of shrinking.
        viewport(driver, 700, 900)
        tops = sorted({round(tile.location["y"]) for tile in tiles(driver).values()})
        check(len(tops) >= 2, f"tiles wrap in a narrow window (rows at {tops})")
        viewport(driver, 1920, 1080)

        board.say("attempt")
        wait_for(driver, lambda d: text_of(d, "#count-failed") == "2", "the counts move live")
        wait_for(driver, lambda d: d.find_element(By.CSS_SELECTOR, "#attempts tbody tr td").text
                 == "14:05:00", "a new attempt at the top of the table")

        if arguments.cpu_seconds:
            second_profile = tempfile.mkdtemp(prefix="tessaril-board-chromium-")
            try:
                cpu_figure(driver, browser(chromium, chromedriver, second_profile), board,
                           arguments.cpu_seconds)
            finally:
                shutil.rmtree(second_profile, ignore_errors=True)

        # The station gone without a word: the page says so and retries...
        port = board.port
        board.kill()
        wait_for(driver, lambda d: banner(d) == "Connection lost — retrying", "connection lost")
        check(text_of(driver, "#running") == "Not reachable", "the header does not claim running")
        driver.save_screenshot(os.path.join(arguments.screenshots, "board-connection-lost.png"))
        # ...and comes back by itself when the station is back on its port.
        board = FakeBoard(arguments.fake_board, port)
        board.say("scene mixed")
        wait_for(driver, lambda d: banner(d) == "" and tile_states(d).get("COM4") == "failed",
                 "back after the station restarted", seconds=15)

        board.say("scene stopped")
        wait_for(driver, lambda d: banner(d) == "Station stopped", "the station stopped, plainly")
        check(text_of(driver, "#running") == "Stopped", "the header says stopped")
        time.sleep(3)  # the page retries its stream meanwhile: it still says stopped
        check(banner(driver) == "Station stopped", "still stopped, not lost, while it retries")
        driver.save_screenshot(os.path.join(arguments.screenshots, "board-stopped.png"))

        weight = driver.execute_script("""
            return performance.getEntriesByType('resource').concat(
                performance.getEntriesByType('navigation'))
              .filter(e => !e.name.includes('/api/') && !e.name.includes('/events'))
              .map(e => e.name + ' ' + e.transferSize + ' ' + e.decodedBodySize).join('\\n');""")
        print("[ figures  ] the page's files as the browser fetched them (transferred, decoded bytes):")
        for line in sorted(set(weight.splitlines())):
            print(f"[ figures  ]   {line}")
    finally:
        if driver is not None:
            driver.quit()
        board.quit()
        shutil.rmtree(profile, ignore_errors=True)

    passed = 0 if FAILURES else 1
    print(f"{passed} passed, {len(FAILURES)} failed" if not FAILURES
          else f"0 passed, 1 failed: {'; '.join(FAILURES)}")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
