#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The real station's board in a real browser: three simulated units on
pseudo-terminals (one updated, one failing, one already current), the built
tool watching them with --board, and headless Chromium on its page. Checks the
rendered DOM (the tiles' states, the counts, the attempts table), that the page
says "Station stopped" once the station ends, and saves a screenshot.

  test_station_browser.py --tool PATH --sim PATH --screenshots DIR

Chromium and chromedriver as for test_board_browser.py; without them it fails.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_board_browser import (FAILURES, By, banner, browser, check,  # noqa: E402
                                chromium_and_driver, text_of, tile_states, viewport)


def wait_for(driver, condition, what, seconds=10):
    """As the other script's, but counted in steps of 0.1 s: a wall clock that
    jumps (a virtual machine's) does not end a wait of minutes early."""
    for _ in range(int(seconds * 10)):
        try:
            if condition(driver):
                return True
        except Exception:  # the page mid-way through a redraw
            pass
        time.sleep(0.1)
    check(False, f"{what} (waited {seconds} s)")
    return False


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_unit(sim, folder, options):
    process = subprocess.Popen([sim, "--out-dir", folder] + options, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    line = process.stdout.readline().strip()
    if not line.startswith("PTY "):
        raise RuntimeError(f"the simulator did not start: {line!r}")
    return process, line[4:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--screenshots", required=True)
    arguments = parser.parse_args()
    chromium, chromedriver = chromium_and_driver()
    os.makedirs(arguments.screenshots, exist_ok=True)

    work = tempfile.mkdtemp(prefix="tessaril-station-browser-")
    units = []
    station = None
    driver = None
    try:
        for index, options in enumerate([[], ["--identity", "Some other unit\\r\\n"],
                                         ["--fw-version", "1.0.10"]]):
            folder = os.path.join(work, f"unit{index}")
            os.makedirs(folder)
            units.append(start_unit(arguments.sim, folder, options))
        port = free_port()
        command = [arguments.tool, "--watch", "--fast", "--log-dir", os.path.join(work, "logs"),
                   "--station", "Line 2 west", "--operator", "M. Keller",
                   "--board", f"127.0.0.1:{port}"]
        for _, line in units:
            command += ["--port", line]
        out = open(os.path.join(work, "station.out"), "w")
        station = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
        url = f"http://127.0.0.1:{port}/"

        profile = tempfile.mkdtemp(prefix="tessaril-station-chromium-")
        driver = browser(chromium, chromedriver, profile)
        driver.set_page_load_timeout(20)
        viewport(driver, 1920, 1080)
        for _ in range(100):  # the station listens within a few seconds
            try:
                driver.get(url)
                break
            except Exception:
                time.sleep(0.2)
        names = [os.path.relpath(line, "/dev").replace("/", "_") for _, line in units]
        wait_for(driver, lambda d: len(tile_states(d)) == 3, "three tiles", 30)
        # The failing and the current unit end first, the update in a few minutes.
        wait_for(driver, lambda d: [tile_states(d).get(n) for n in names]
                 == ["done", "failed", "skipped"], "one tile done, one failed, one skipped",
                 480)
        wait_for(driver, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#attempts tbody tr"))
                 == 3, "three attempts in the table")
        counts = [text_of(driver, f"#count-{kind}") for kind in ("updated", "failed", "skipped")]
        check(counts == ["1", "1", "1"], f"the counts updated, failed, skipped ({counts})")
        check(text_of(driver, "#station") == "Line 2 west", "the station's name in the header")
        check(text_of(driver, "#operator") == "M. Keller", "the operator in the header")
        check(text_of(driver, "#running") == "Running", "the station shown running")
        rows = [[cell.text for cell in row.find_elements(By.TAG_NAME, "td")]
                for row in driver.find_elements(By.CSS_SELECTOR, "#attempts tbody tr")]
        check(rows and rows[0][4] == "Updated", f"the update the newest attempt ({rows})")
        check(sorted(row[0] for row in rows) == [row[0] for row in reversed(rows)],
              "attempts newest first")
        shot = os.path.join(arguments.screenshots, "station-three-sockets.png")
        driver.save_screenshot(shot)
        print(f"screenshot: {shot}")

        station.send_signal(signal.SIGINT)
        status = station.wait(30)
        check(status == 5, f"the station ends with status 5, one attempt failed ({status})")
        wait_for(driver, lambda d: banner(d).startswith("Station stopped"),
                 "the page says the station stopped")
    finally:
        if driver is not None:
            driver.quit()
        if station is not None and station.poll() is None:
            station.kill()
            station.wait(10)
        for process, _ in units:
            process.kill()
            process.wait(10)
    if FAILURES:
        sys.exit(f"FAIL: {len(FAILURES)} check(s) failed")
    print("PASS")


if __name__ == "__main__":
    main()
