#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Linux tool inside a small QEMU machine, against the guest kernel's own
USB serial drivers (usbserial, ftdi_sio) on emulated FTDI adapters, each
adapter's far end TessarilUnitSim on a host pseudo-terminal.

    tests/vm/vm.py BUILD_DIR SCENARIO [--console] [--keep]

builds (once per tool binary) the guest's initramfs, starts the simulators and
QEMU (with a QMP socket), runs the scenario in the guest, collects what the
guest reports on its console and what the simulators recorded, and checks
them. Status 0 when every check holds. --console shows the guest's console as
it comes; --keep keeps the run's folder (console.log, the simulators' records,
the tool's output and trace) and prints its path.

Scenarios: see SCENARIOS at the end.
"""

import argparse
import base64
import csv
import ctypes
import fcntl
import glob
import hashlib
import io
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Loaded in this order: each needs the ones before it.
MODULES = ["usb-common", "usbcore", "xhci-hcd", "xhci-pci", "usbserial", "ftdi_sio"]
DISCOVERY_RATES = [115200, 9600, 57600, 4800, 2400, 1200]
UPLOAD_RATE = 115200
# QEMU's usb-serial hands each USB packet to the host pseudo-terminal at once:
# some 20 KB (1.8 s at 115200) lie there, past the guest driver's TIOCOUTQ and
# tcdrain, where a real FT232 holds a few hundred bytes and tcdrain waits for
# them. When the host starves the whole machine, the line idles while that
# buffer is empty and is full again at the end: the unit then has the last byte
# up to 1.8 s after the guest's drain, which a real adapter never does. The
# simulator keeps this much idle line time as credit, more than that buffer's
# line time, so it takes the backlog at once when the transfer is behind its
# line time (docs/testing.md). The variable is for measuring the harness.
IDLE_CREDIT_MS = int(os.environ.get("TESSARIL_VM_IDLE_CREDIT_MS", "5000"))
LOST_LINE = "was lost: the adapter was unplugged or the device is gone."
STALLED_LINE = ("the unit stopped taking data for 60 s (check the cable's RTS/CTS lines).")
FAILED_TAIL = "FAILED\r\n\n\rERROR: The update was not successful.\r\n\r\n"
SUCCESS_TAIL = ("\r\nChecking firmware version ..............  1.00.10 \r\n"
                "\n\r\n\rThe update was successful, the unit is now operational\r\n\r\n")


def die_with_parent():
    """Children (QEMU, the simulators) end with this driver, whatever ends it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def sha256_file(path, digest):
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)


# ---------------------------------------------------------------- initramfs

def kernel_and_modules():
    kernels = sorted(glob.glob("/boot/vmlinuz-*"))
    if not kernels:
        raise RuntimeError("no /boot/vmlinuz-*: install linux-image-amd64 (scripts/install-deps.sh)")
    kernel = kernels[-1]
    version = kernel[len("/boot/vmlinuz-"):]
    modules = {}
    for name in MODULES:
        found = glob.glob(f"/lib/modules/{version}/kernel/drivers/usb/**/{name}.ko", recursive=True)
        if not found:
            raise RuntimeError(f"module {name}.ko not found for kernel {version}")
        modules[name] = found[0]
    return kernel, version, modules


def shared_libraries(binary):
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    paths = []
    for line in out.splitlines():
        m = re.search(r"(/\S+)\s+\(0x", line)
        if m:
            paths.append(m.group(1))
    return paths


def base_initramfs(build, tool, probe):
    """The guest's root: busybox, the tool and its libraries, the probe, the
    USB modules and /init. Cached per binary (and init, probe, kernel)."""
    kernel, version, modules = kernel_and_modules()
    init = os.path.join(HERE, "guest-init.sh")
    digest = hashlib.sha256(version.encode())
    for path in [tool, init, probe, "/bin/busybox"] + list(modules.values()):
        sha256_file(path, digest)
    cache = os.path.join(build, "vm-cache")
    os.makedirs(cache, exist_ok=True)
    target = os.path.join(cache, f"base-{digest.hexdigest()[:16]}.cpio")
    with open(os.path.join(cache, "lock"), "w") as lock:
        # Scenarios start side by side: one builds, the others wait for it.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(target):
            return kernel, target
        for old in glob.glob(os.path.join(cache, "base-*.cpio")):
            os.remove(old)
        stage = tempfile.mkdtemp(dir=cache, prefix="stage-")
        try:
            for d in ["bin", "dev", "proc", "sys", "tmp", "lib/modules"]:
                os.makedirs(os.path.join(stage, d), exist_ok=True)
            shutil.copy(init, os.path.join(stage, "init"))
            shutil.copy("/bin/busybox", os.path.join(stage, "bin/busybox"))
            subprocess.run(["strip", "-o", os.path.join(stage, "bin/TessarilFwUpgrade"), tool],
                           check=True)
            shutil.copy(probe, os.path.join(stage, "bin/outq-probe"))
            for lib in shared_libraries(tool):
                dest = os.path.join(stage, lib.lstrip("/"))
                os.makedirs(os.path.dirname(dest), exist_ok=True)
                shutil.copy(os.path.realpath(lib), dest)
            for name, path in modules.items():
                shutil.copy(path, os.path.join(stage, "lib/modules", name + ".ko"))
            for path in ["init", "bin/busybox", "bin/TessarilFwUpgrade", "bin/outq-probe"]:
                os.chmod(os.path.join(stage, path), 0o755)
            pack(stage, target + ".tmp")
            os.rename(target + ".tmp", target)
        finally:
            shutil.rmtree(stage, ignore_errors=True)
    return kernel, target


def pack(stage, target):
    with open(target, "wb") as out:
        files = subprocess.run(["find", "."], cwd=stage, capture_output=True, check=True).stdout
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=stage, input=files,
                       stdout=out, check=True, timeout=120)


def scenario_initramfs(base, run, script):
    """The base with the scenario's script appended (the kernel unpacks
    concatenated archives in turn)."""
    stage = os.path.join(run, "scenario-root")
    os.makedirs(stage)
    with open(os.path.join(stage, "scenario.sh"), "w") as f:
        f.write(script)
    pack(stage, os.path.join(run, "scenario.cpio"))
    initrd = os.path.join(run, "initrd.cpio")
    with open(initrd, "wb") as out:
        for part in [base, os.path.join(run, "scenario.cpio")]:
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out)
    return initrd


# ---------------------------------------------------------------- host side

class Sim:
    """One TessarilUnitSim on a pseudo-terminal, recording into its folder."""

    def __init__(self, binary, folder, options):
        os.makedirs(folder, exist_ok=True)
        self.folder = folder
        self.err = open(os.path.join(folder, "sim.err"), "wb")
        self.process = subprocess.Popen([binary, "--out-dir", folder] + options,
                                        stdout=subprocess.PIPE, stderr=self.err,
                                        preexec_fn=die_with_parent)
        self.pty = None
        deadline = time.monotonic() + 10
        line = b""
        while not line.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.5)
            if ready:
                byte = os.read(self.process.stdout.fileno(), 1)
                if not byte:
                    break
                line += byte
        if not line.startswith(b"PTY "):
            raise RuntimeError(f"the simulator gave no PTY line: {line!r}")
        self.pty = line[4:].strip().decode()

    def file(self, name):
        try:
            with open(os.path.join(self.folder, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def commands(self):
        """(rate, command) for each command the unit took."""
        text = (self.file("commands.log") or b"").decode(errors="replace")
        return [(int(r), c) for r, c in (line.split("\t", 1) for line in text.splitlines())]

    def events(self):
        text = (self.file("events.log") or b"").decode(errors="replace")
        return [(int(t) / 1000.0, what) for t, what in (l.split("\t", 1) for l in text.splitlines())]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.err.close()


class Qmp:
    def __init__(self, path, seconds=20):
        deadline = time.monotonic() + seconds
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX)
                self.sock.settimeout(10)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buffer = b""
        self._read()  # the greeting
        self.execute("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buffer:
            more = self.sock.recv(65536)
            if not more:
                raise RuntimeError("QMP closed")
            self.buffer += more
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self._read()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError(f"QMP {command}: {reply['error']}")


class Guest:
    """QEMU with the scenario's adapters; its console read line by line, each
    line with the host's monotonic time it came at."""

    def __init__(self, run, kernel, initrd, adapters, hub, show):
        self.run = run
        self.lines = []  # (monotonic seconds, text)
        self.watchers = []  # [pattern, function, fired]
        self.done = threading.Event()
        self.show = show
        self.lock = threading.Lock()
        self.qmp_path = os.path.join(run, "qmp.sock")
        command = [
            "qemu-system-x86_64", "-nodefaults", "-display", "none", "-no-reboot",
            "-accel", "tcg", "-m", "256M", "-smp", "1",
            "-kernel", kernel, "-initrd", initrd,
            "-append", "console=ttyS0 quiet loglevel=3 panic=-1",
            "-serial", "stdio", "-qmp", f"unix:{self.qmp_path},server=on,wait=off",
            "-device", "qemu-xhci,id=xhci",
        ]
        if hub:
            command += ["-device", "usb-hub,id=hub,bus=xhci.0,port=1"]
        for i, adapter in enumerate(adapters):
            port = f",port=1.{i + 1}" if hub else ""
            command += ["-chardev", f"serial,id=c{i},path={adapter}",
                        "-device", f"usb-serial,id=u{i},chardev=c{i},serial=TSL{i:04d},bus=xhci.0{port}"]
        self.console_log = open(os.path.join(run, "console.log"), "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=open(os.path.join(run, "qemu.err"), "wb"),
                                        preexec_fn=die_with_parent)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.qmp = Qmp(self.qmp_path)

    def _read(self):
        pending = b""
        fd = self.process.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            now = time.monotonic()
            self.console_log.write(chunk)
            self.console_log.flush()
            if self.show:
                sys.stdout.buffer.write(chunk)
                sys.stdout.flush()
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self._line(now, line.rstrip(b"\r").decode(errors="replace"))
        if pending:
            self._line(time.monotonic(), pending.decode(errors="replace"))
        self.done.set()

    def _line(self, now, text):
        with self.lock:
            self.lines.append((now, text))
            due = [w for w in self.watchers if not w[2] and re.search(w[0], text)]
            for w in due:
                w[2] = True
        for w in due:
            try:
                w[1](now, text)
            except Exception as error:  # noqa: BLE001 - reported as a failed check
                self._line(time.monotonic(), f"@@host-error {error!r}")
        if text.strip() == "@@done":
            self.done.set()

    def on(self, pattern, function):
        """Calls function(time, line) once, at the first console line matching."""
        with self.lock:
            self.watchers.append([pattern, function, False])

    def say(self, word):
        self.process.stdin.write(word.encode() + b"\n")
        self.process.stdin.flush()

    def wait(self, seconds):
        return self.done.wait(seconds)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)
        self.reader.join(5)
        self.console_log.close()

    def first(self, pattern):
        with self.lock:
            for t, text in self.lines:
                if re.search(pattern, text):
                    return t, text
        return None

    def report(self):
        """What the guest sent: files by name, statuses, start times (guest
        uptime), errors, the boot time."""
        files, statuses, starts, errors = {}, {}, {}, []
        current = None
        booted = None
        with self.lock:
            lines = list(self.lines)
        for _, text in lines:
            text = text.strip()
            if current is not None:
                if text == "@@end":
                    files[current[0]] = base64.b64decode("".join(current[1]))
                    current = None
                else:
                    current[1].append(text)
                continue
            words = text.split()
            if not words or not words[0].startswith("@@"):
                continue
            if words[0] == "@@file":
                current = (words[1], [])
            elif words[0] == "@@status" and len(words) >= 4:
                statuses[words[1]] = (int(words[2]), float(words[3]))
            elif words[0] == "@@start" and len(words) >= 3:
                starts[words[1]] = float(words[2])
            elif words[0] in ("@@error", "@@host-error"):
                errors.append(text)
            elif words[0] == "@@booted":
                booted = float(words[1])
        return {"files": files, "status": statuses, "start": starts, "errors": errors,
                "booted": booted}


# ---------------------------------------------------------------- expectations

class Images:
    """The flat images the unit must receive, from an independent reader of
    the image files (srec_cat) cut to the lengths the tool lists."""

    FILES = ["MCU_6G-SDI_61_R1_10.hex", "M604218_R1_10_TX_XC7A100.mcs",
             "M604218_R1_10_RX_XC7A100.mcs", "M604218_R1_10_TX_XC7A35.mcs",
             "M604218_R1_10_RX_XC7A35.mcs"]

    def __init__(self, tool, run):
        self.listed = {}
        for line in subprocess.run([tool, "--images"], capture_output=True, text=True,
                                   check=True, timeout=60).stdout.splitlines():
            words = line.split()
            if len(words) == 5 and words[0].isdigit():
                self.listed[int(words[0])] = (words[1], int(words[3]), int(words[4]))
        self.run = run
        self.cache = {}

    def flat(self, index):
        if index not in self.cache:
            name, length, _ = self.listed[index]
            source = os.path.join(ROOT, "firmware", name)
            out = os.path.join(self.run, f"expected-{index}.bin")
            # The microcontroller image's upper address 0x8000 counts as 0.
            offset = ["-offset", "-", "0x80000000"] if index == 0 else []
            subprocess.run(["srec_cat", source, "-Intel", *offset, "-fill", "0xFF", "0",
                            "-maximum-address", source, "-Intel", *offset,
                            "-o", out, "-binary"], check=True, timeout=120)
            with open(out, "rb") as f:
                data = f.read()[:length]
            if len(data) != length:
                raise RuntimeError(f"srec_cat gave {len(data)} bytes for image {index}, not {length}")
            self.cache[index] = data
        return self.cache[index]

    def command(self, letter, index):
        _, length, checksum = self.listed[index]
        return f"%fw -{letter} {checksum} {length}"


class Checks:
    def __init__(self):
        self.failures = []
        self.figures = []

    def that(self, condition, what):
        if not condition:
            self.failures.append(what)
        return condition

    def equal(self, got, expected, what):
        return self.that(got == expected, f"{what}: got {got!r}, expected {expected!r}")

    def figure(self, name, value):
        self.figures.append((name, value))


def excerpt(data, limit=1200):
    text = data.decode(errors="replace") if isinstance(data, bytes) else str(data)
    return text if len(text) <= limit else "..." + text[-limit:]


def check_images(checks, images, sim, fpga_index, label):
    for name, index in [("fpga.bin", fpga_index), ("firmware.bin", 0)]:
        got = sim.file(name)
        expected = images.flat(index)
        checks.that(got == expected,
                    f"{label}: {name} is not image {index} byte for byte "
                    f"({'missing' if got is None else f'{len(got)} bytes, expected {len(expected)}'})")


def check_commands(checks, images, sim, rate, fpga_index, label, after_restart=True):
    """The probes step through the discovery rates up to the unit's; then the
    version and identity queries and the logic command at the unit's rate, the
    firmware command at the upload rate, the version check at the unit's rate."""
    commands = sim.commands()
    probes = [c for c in commands if "help" in c[1]]
    rest = [c for c in commands if "help" not in c[1]]
    probe_rates = sorted({r for r, _ in probes}, key=DISCOVERY_RATES.index)
    if probes:
        checks.equal(probe_rates[-1], rate, f"{label}: rate of the last probe")
        checks.that(all(r in DISCOVERY_RATES[:DISCOVERY_RATES.index(rate) + 1] for r, _ in probes),
                    f"{label}: a probe at a rate after the unit's: {probes}")
    # The identity query goes out once per expected identity until one matches.
    identity = [c for c in rest if c[1] == "%fw -p"]
    checks.that(1 <= len(identity) <= 4, f"{label}: {len(identity)} identity queries")
    rest = [c for i, c in enumerate(rest) if c[1] != "%fw -p" or rest[i - 1][1] != "%fw -p"]
    expected = [(rate, "%fw -v"), (rate, "%fw -p"), (rate, images.command("l", fpga_index)),
                (UPLOAD_RATE, images.command("h", 0))]
    if after_restart:
        expected.append((rate, "%fw -v"))
    checks.equal(rest, expected, f"{label}: commands at their rates")
    return commands


def trace_figures(checks, trace, label):
    """From the tool's trace: the last write of each transfer, the drain after
    it, and when SUCCESS came, against the reply window the tool opened."""
    text = trace.decode(errors="replace")
    lines = text.splitlines()
    transfers = 0
    for i, line in enumerate(lines):
        cols = line.split()
        if len(cols) < 3 or cols[1] != "DATA":
            continue
        nxt = lines[i + 1].split() if i + 1 < len(lines) else []
        if nxt and nxt[1] == "DATA":
            continue
        # The last piece of a transfer.
        start = int(cols[0])
        ms = int(re.search(r"ms=(\d+)", line).group(1))
        returned = start + ms
        drain = None
        success = None
        for later in lines[i + 1:i + 12]:
            c = later.split()
            if len(c) < 3:
                continue
            if c[1] == "DRAIN" and drain is None:
                drain = (int(c[0]), int(re.search(r"ms=(\d+)", later).group(1)))
            if c[1] == "RX" and "SUCCESS" in later:
                rx_ms = int(re.search(r" ms=(\d+)", later).group(1))
                timeout = re.search(r"timeout=(\d+)", later).group(1)
                success = (int(c[0]), rx_ms, timeout)
                break
        transfers += 1
        name = f"{label} {'logic' if transfers == 1 else 'firmware'}"
        checks.figure(f"{name}: last piece", f"{cols[3]} {cols[4]}, its write took {ms} ms")
        if drain:
            checks.figure(f"{name}: last write returned -> drain returned",
                          f"{drain[0] + drain[1] - returned} ms (drain {drain[1]} ms)")
        if success:
            checks.figure(f"{name}: read that brought SUCCESS began / took / time-out",
                          f"{success[0] - returned} ms after the last write returned / "
                          f"{success[1]} ms / {success[2]} ms")


# ---------------------------------------------------------------- scenarios

class Run:
    def __init__(self, args):
        self.build = os.path.abspath(args.build)
        self.tool = os.path.join(self.build, "TessarilFwUpgrade")
        self.sim_binary = os.path.join(self.build, "TessarilUnitSim")
        self.probe = os.path.join(self.build, "vm-outq-probe")
        self.show = args.console
        self.run = tempfile.mkdtemp(prefix=f"tessaril-vm-{args.scenario}-")
        self.keep = args.keep
        self.sims = []
        self.guest = None
        self.checks = Checks()
        self.images = Images(self.tool, self.run)

    def sim(self, name, options, adapter=True):
        if adapter and "--line-rate" in options:
            options = options + ["--idle-credit-ms", str(IDLE_CREDIT_MS)]
        sim = Sim(self.sim_binary, os.path.join(self.run, name), options)
        self.sims.append(sim)
        return sim

    def boot(self, script, sims, hub=False):
        kernel, base = base_initramfs(self.build, self.tool, self.probe)
        # The drivers find the adapters a moment after they are loaded.
        script = "".join(f"wait_device /dev/ttyUSB{i} 30\n" for i in range(len(sims))) + \
            'echo "@@adapters $(uptime_s)"\n' + script
        initrd = scenario_initramfs(base, self.run, script)
        self.guest = Guest(self.run, kernel, initrd, [s.pty for s in sims], hub, self.show)
        return self.guest

    def finish(self, seconds):
        """Waits for the guest to end (at most `seconds`) and returns its report."""
        ended = self.guest.wait(seconds)
        self.checks.that(ended, f"the guest did not finish within {seconds} s")
        # The power-off follows "@@done" at once.
        try:
            self.guest.process.wait(10)
        except subprocess.TimeoutExpired:
            pass
        self.guest.stop()
        report = self.guest.report()
        for error in report["errors"]:
            self.checks.failures.append(f"guest: {error}")
        if report["booted"] is not None:
            self.checks.figure("guest uptime when the drivers were loaded",
                               f"{report['booted']:.2f} s")
        for mark, what in [("@@booted", "drivers loaded"), ("@@adapters", "adapters found")]:
            seen = self.guest.first(f"^{mark}")
            if seen:
                self.checks.figure(f"VM boot (host clock: QEMU start to {what})",
                                   f"{seen[0] - self.guest.started:.2f} s")
        return report

    def close(self):
        if self.guest:
            self.guest.stop()
        for sim in self.sims:
            sim.stop()
        if self.keep:
            print(f"run folder: {self.run}")
        else:
            shutil.rmtree(self.run, ignore_errors=True)

    def tool_run(self, report, name, status):
        """The output of run `name`, with its status checked."""
        out = report["files"].get(f"{name}.out", b"")
        err = report["files"].get(f"{name}.err", b"")
        got = report["status"].get(name, (None, None))[0]
        self.checks.equal(got, status, f"{name}: exit status (output: {excerpt(out)!r}, "
                                       f"errors: {excerpt(err)!r})")
        return out, err


def update_scenario(fast, starve_s=0):
    """starve_s: QEMU stopped (SIGSTOP) that long at the logic image's 50 %
    line, as a loaded host starves it; the guest's clock runs on meanwhile."""
    def scenario(r):
        rate, fpga = (57600, 4) if fast else (9600, 1)
        unit = (["--role", "rx", "--revision", "2", "--device", "1"] if fast
                else ["--role", "tx", "--revision", "1", "--device", "4"])
        options = unit + ["--baud", str(rate), "--line-rate"]
        if fast:
            options += ["--reboot-silence-ms", "20000"]
        sim = r.sim("unit", options)
        extra = " --fast" if fast else ""
        guest = r.boot(f"run_tool update --port /dev/ttyUSB0{extra} --trace /tmp/update.trace\n"
                       "send_file update.trace /tmp/update.trace\n", [sim])
        if starve_s:
            def starve(_, __):
                os.kill(guest.process.pid, signal.SIGSTOP)
                threading.Timer(starve_s, os.kill,
                                (guest.process.pid, signal.SIGCONT)).start()
                r.checks.figure("QEMU stopped at the logic image's 50 % line for", f"{starve_s} s")
            guest.on(r"^\s*logic\s+50 %", starve)
        report = r.finish(300 if fast else 600)
        out, _ = r.tool_run(report, "update", 0)
        text = out.decode(errors="replace")
        reboot = text.find("Please wait while the unit is rebooting")
        r.checks.that(reboot >= 0 and text.endswith(SUCCESS_TAIL),
                      f"the version check after the restart and the success line: {excerpt(out)!r}")
        check_images(r.checks, r.images, sim, fpga, "unit")
        check_commands(r.checks, r.images, sim, rate, fpga, "unit")
        trace_figures(r.checks, report["files"].get("update.trace", b""),
                      "usual" if not fast else "fast")
        if "update" in report["start"] and "update" in report["status"]:
            r.checks.figure("update (guest time, start to status)",
                            f"{report['status']['update'][1] - report['start']['update']:.2f} s")
    return scenario


def block_display(length):
    display, sent, shown = "1%", 0, 0
    while length - sent > 10240:
        sent += 10240
        display += "\b\b" if shown <= 9 else "\b\b\b"
        shown = sent * 100 // length
        display += f"{shown}%"
    if length > 0:
        display += "\b\b\b100%"
    return display


def reboot_display():
    return "".join(f"{i * 100 // 46:3d}%\b\b\b\b" for i in range(46)) + "100%"


def interactive(r):
    sim = r.sim("unit", ["--role", "tx", "--revision", "1", "--device", "4", "--baud", "57600",
                         "--line-rate"])
    r.boot("run_tool interactive\n", [sim])
    report = r.finish(900)
    out, _ = r.tool_run(report, "interactive", 0)
    fpga_len = r.images.listed[1][1]
    firmware_len = r.images.listed[0][1]
    expected = (
        "\n\rYou are about to upload the firmware version 1.0.10"
        "\n\r\n\rDetecting COM port and Baud Rate..................OK\r\n"
        "COM PORT Number : 1\r\nBaud rate       : 57600 \r\n\r\n"
        "Checking firmware version ..............  1.00.09 \r\n"
        "Checking fpga version ..................  A7 1.02  device:4\r\n"
        "Checking product .......... ENG. SAMPLE detected\r\n"
        "TX OK\r\nVelkor 6G SDI EXTENDER TX\r\n>>\r\n"
        "Preparing to Upload Programmable Logic ............ OK\r\n"
        "Sending Programmable Logic data ................... " + block_display(fpga_len) +
        "OK\r\n"
        "Preparing to Upload Firmware ...................... OK\r\n"
        "Sending data ...................................... " + block_display(firmware_len) +
        " OK\n\r\n\rPlease wait while the unit is rebooting ........... " + reboot_display() +
        "\b\b\b\b100%\n\r\n\rThe update was successful, the unit is now operational\r\n"
        "\r\nPress any key to exit")
    text = out.decode(errors="replace")
    if not r.checks.that(text == expected, "the interactive transcript"):
        at = next((i for i, (a, b) in enumerate(zip(text, expected)) if a != b),
                  min(len(text), len(expected)))
        r.checks.failures.append(f"  first difference at {at}: got {text[at - 80:at + 80]!r}, "
                                 f"expected {expected[at - 80:at + 80]!r}")
    check_images(r.checks, r.images, sim, 1, "unit")
    # No version check after the restart in the interactive run.
    commands = check_commands(r.checks, r.images, sim, 57600, 1, "unit", after_restart=False)
    r.checks.figure("probes the unit saw (rate, command)",
                    [c for c in commands if "help" in c[1]])


FAST_UNIT = ["--role", "tx", "--revision", "1", "--device", "4", "--baud", "115200",
             "--line-rate", "--reboot-silence-ms", "20000"]


def unplug(r):
    """The adapter pulled out mid-transfer (QMP device_del: a USB disconnect
    the guest's driver sees), then plugged in again with the same serial
    number on a unit that was powered off and on (a fresh simulator: one that
    holds half an image waits for the rest of it)."""
    sim = r.sim("unit", FAST_UNIT)
    guest = r.boot(
        "run_tool first --port /dev/ttyUSB0 --baud 115200 --fast\n"
        "wait_host plugged 120\n"
        "wait_device /dev/ttyUSB0 30\n"
        "run_tool second --port /dev/ttyUSB0 --baud 115200 --fast\n", [sim])
    marks = {}
    again = []

    def pull(_, __):
        guest.qmp.execute("device_del", id="u0")
        marks["unplugged"] = time.monotonic()

    def plug(_, __):
        again.append(r.sim("unit-again", FAST_UNIT))
        # device_del ends in QEMU's own time: the tool may have told the loss
        # and ended before the adapter has let its chardev go.
        deadline = time.monotonic() + 10
        while True:
            try:
                guest.qmp.execute("chardev-remove", id="c0")
                break
            except RuntimeError as error:
                if "busy" not in str(error) or time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        guest.qmp.execute("chardev-add", id="c0",
                          backend={"type": "serial", "data": {"device": again[0].pty}})
        guest.qmp.execute("device_add", driver="usb-serial", id="u0", chardev="c0",
                          serial="TSL0000", bus="xhci.0")
        guest.say("plugged")

    guest.on(r"^\s*logic\s+10 %", pull)
    guest.on(re.escape(LOST_LINE), lambda t, _: marks.__setitem__("lost", t))
    guest.on(r"^@@status first ", lambda t, _: marks.__setitem__("ended", t))
    guest.on(r"^@@waiting plugged", plug)
    report = r.finish(400)
    out, _ = r.tool_run(report, "first", 1)
    r.checks.that(out.decode(errors="replace").endswith(
        "\r\nERROR: /dev/ttyUSB0 " + LOST_LINE + "\r\n" + FAILED_TAIL),
        f"first run: the lost-port line and the failure: {excerpt(out)!r}")
    r.checks.that("unplugged" in marks, "the adapter was never pulled out")
    if "unplugged" in marks and "lost" in marks:
        lost = marks["lost"] - marks["unplugged"]
        r.checks.figure("unplug -> lost-port line on the console (host clock)", f"{lost:.3f} s")
        r.checks.that(lost <= 2.0, f"the lost-port line came {lost:.2f} s after the unplug")
    if "unplugged" in marks and "ended" in marks:
        r.checks.figure("unplug -> the tool's status on the console (host clock)",
                        f"{marks['ended'] - marks['unplugged']:.3f} s")
    out, _ = r.tool_run(report, "second", 0)
    r.checks.that(out.decode(errors="replace").endswith(SUCCESS_TAIL),
                  f"second run: the version check and the success line: {excerpt(out)!r}")
    if r.checks.that(again, "the adapter was never plugged in again"):
        check_images(r.checks, r.images, again[0], 1, "unit after the new plug")
        check_commands(r.checks, r.images, again[0], 115200, 1, "unit after the new plug")


def stall(r):
    """The unit stops taking data halfway through the logic image: the tool's
    writes block in the driver, and its 60 s write deadline ends the run."""
    sim = r.sim("unit", ["--baud", "115200", "--line-rate", "--fault", "stall-mid-transfer"])
    guest = r.boot(
        "run_tool stall --port /dev/ttyUSB0 --baud 115200\n"
        "/bin/TessarilFwUpgrade --list-ports >/tmp/ports.txt 2>&1\n"
        "send_file ports.txt /tmp/ports.txt\n", [sim])
    marks = {}
    guest.on(r"^@@status stall ", lambda t, _: marks.__setitem__("ended", t))
    # QEMU's emulated adapter hands each packet to the host side with a write
    # that waits until it is taken, in QEMU's main loop: a far end that stops
    # reading can freeze the whole machine, the guest's clock and the tool's
    # deadline with it. Say so instead of waiting for a run that cannot end.
    deadline = time.monotonic() + 400
    while not guest.wait(2) and time.monotonic() < deadline:
        stalled = [t for t, what in sim.events() if what.startswith("stalled")]
        if stalled and time.monotonic() - stalled[0] > 10:
            try:
                guest.qmp.sock.settimeout(5)
                guest.qmp.execute("query-status")
            except OSError:
                r.checks.failures.append(
                    "the emulated machine froze once the unit stopped reading: QEMU's usb-serial "
                    "device waits in its main loop for the host side to take each packet, so no "
                    "guest code (nor its write deadline) runs while the line is held closed")
                break
            finally:
                guest.qmp.sock.settimeout(10)
    report = r.finish(1 if r.checks.failures else 120)
    out, _ = r.tool_run(report, "stall", 1)
    r.checks.that(out.decode(errors="replace").endswith(
        "\r\nERROR: /dev/ttyUSB0: " + STALLED_LINE + "\r\n" + FAILED_TAIL),
        f"the stalled-line message and the failure: {excerpt(out)!r}")
    ports = report["files"].get("ports.txt", b"").decode(errors="replace")
    r.checks.that(re.search(r"/dev/ttyUSB0\s+free", ports) is not None,
                  f"the port is free afterwards: {ports!r}")
    stalled = [t for t, what in sim.events() if what.startswith("stalled")]
    if r.checks.that(stalled and "ended" in marks, "no stall event, or no end"):
        # Both clocks are the host's CLOCK_MONOTONIC.
        r.checks.figure("unit stopped taking data -> the tool's status on the console",
                        f"{marks['ended'] - stalled[0]:.1f} s")


def several(r):
    """Four adapters behind an emulated hub, every port updated at once, one
    unit judging the checksum wrong."""
    units = [
        (["--role", "tx", "--revision", "1", "--device", "4", "--baud", "115200"], 1),
        (["--role", "rx", "--revision", "2", "--device", "1", "--baud", "9600"], 4),
        (["--role", "tx", "--revision", "2", "--device", "1", "--baud", "9600"], 3),
        (["--role", "rx", "--revision", "1", "--device", "4", "--baud", "115200",
          "--fault", "wrong-checksum-judged"], 0),
    ]
    sims = [r.sim(f"unit{i}", options + ["--line-rate", "--reboot-silence-ms", "20000"])
            for i, (options, _) in enumerate(units)]
    r.boot("wait_device /dev/ttyUSB3 30\n"
           "run_tool several --all-ports --fast --log-dir /tmp/logs\n"
           "send_file summary.json /tmp/logs/latest/summary.json\n", sims, hub=True)
    report = r.finish(700)
    out, err = r.tool_run(report, "several", 5)
    for sim, (_, index) in zip(sims, units):
        if index:
            check_images(r.checks, r.images, sim, index, os.path.basename(sim.folder))
        else:
            r.checks.that(any("image refused" in what for _, what in sim.events()),
                          "the faulty unit refused no image")
    try:
        summary = json.loads(report["files"].get("summary.json", b"{}"))
    except ValueError:
        summary = {}
    records = summary.get("units", [])
    given = sorted(u.get("given", "") for u in records)
    r.checks.equal(given, [f"/dev/ttyUSB{i}" for i in range(4)], "the units in summary.json")
    r.checks.equal(sorted(u.get("status") for u in records), [0, 0, 0, 1],
                   "the units' statuses in summary.json")
    text = (out + err).decode(errors="replace")
    r.checks.that("3 of 4 units updated." in text, f"the summary line: {excerpt(text)!r}")
    r.checks.figure("several: what --all-ports said of the serial ports",
                    [l for l in text.splitlines() if "ttyS" in l or "COM" in l][:12])


def selectors(r):
    """Three adapters (serials TSL0000 to TSL0002) behind an emulated hub, each
    with a unit of another variant: an inventory of the fixture's adapters by
    usb-id:, then usb-sn: and usb-path: each reach their own unit (the variant
    identified proves which), an ambiguous usb-id: is refused with the list
    and a serial no adapter has matches nothing. Needs the port listing's USB
    identity (sysfs) to pass."""
    units = [
        ["--role", "tx", "--revision", "1", "--device", "4", "--baud", "115200"],
        ["--role", "rx", "--revision", "2", "--device", "1", "--baud", "9600"],
        ["--role", "tx", "--revision", "2", "--device", "1", "--baud", "9600"],
    ]
    sims = [r.sim(f"unit{i}", options) for i, options in enumerate(units)]
    # The socket of TSL0002 as the inventory's summary records it: usb-path:
    # is then given what the tool itself reports.
    socket_of = ("loc=$(grep -A1 '\"adapter_serial\": \"TSL0002\"' /tmp/inv/latest/summary.json"
                 " | sed -n 's/.*\"adapter_location\": \"\\(.*\\)\".*/\\1/p')\n")
    r.boot("wait_device /dev/ttyUSB2 30\n"
           "run_tool list --list-ports\n"
           "run_tool inventory --all-ports --only usb-id:0403:6001 --identify --log-dir /tmp/inv\n"
           "send_file inventory.json /tmp/inv/latest/summary.json\n"
           + socket_of +
           "run_tool by-serial --port usb-sn:TSL0001 --identify --json\n"
           "run_tool by-socket --port \"usb-path:$loc\" --identify --json\n"
           "run_tool ambiguous --port usb-id:0403:6001 --identify\n"
           "run_tool nothing --port usb-sn:NOPE --identify\n", sims, hub=True)
    report = r.finish(900)
    listed, _ = r.tool_run(report, "list", 0)
    r.checks.figure("--list-ports", listed.decode(errors="replace").splitlines())
    out, err = r.tool_run(report, "inventory", 0)
    try:
        inventory = json.loads(report["files"].get("inventory.json", b"{}"))
    except ValueError:
        inventory = {}
    records = inventory.get("units", [])
    r.checks.equal(sorted((u.get("adapter_serial"), u.get("variant")) for u in records),
                   [("TSL0000", "TX rev 1 XC7A100"), ("TSL0001", "RX rev 2 XC7A35"),
                    ("TSL0002", "TX rev 2 XC7A35")],
                   "the inventory: each adapter with its unit's variant")
    r.checks.that(all(u.get("adapter_location") for u in records),
                  f"every unit's socket in the inventory: {records!r}")
    for sim in sims:
        uploads = [c for _, c in sim.commands() if c.startswith("%fw -l") or c.startswith("%fw -h")]
        r.checks.equal(uploads, [], f"{os.path.basename(sim.folder)}: no upload command")

    def identified(name):
        out, _ = r.tool_run(report, name, 0)
        for line in out.decode(errors="replace").splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == "unit":
                return event.get("role"), event.get("revision")
        return None

    r.checks.equal(identified("by-serial"), ("RX", 2), "usb-sn:TSL0001 reaches the RX rev 2 unit")
    r.checks.equal(identified("by-socket"), ("TX", 2), "usb-path: of TSL0002 reaches the TX rev 2 unit")
    out, _ = r.tool_run(report, "ambiguous", 2)
    text = out.decode(errors="replace")
    r.checks.that("matches 3 ports" in text and text.count("serial TSL000") == 3,
                  f"the ambiguous usb-id: lists the three adapters: {excerpt(text)!r}")
    out, _ = r.tool_run(report, "nothing", 255)
    text = out.decode(errors="replace")
    r.checks.that("usb-sn:NOPE matches no port; the ports considered:" in text,
                  f"a serial no adapter has: {excerpt(text)!r}")


# ---------------------------------------------------------------- the station

# The station runs in the guest's background, its standard output through a
# fifo to tee, so that its lines reach the console (for the host to act on)
# as they come and the file whole at the end. The host plugs and pulls
# adapters meanwhile and says "stop" when it has seen what it waits for; the
# guest then interrupts the station (SIGINT, as Ctrl-C) and reports how soon
# it ended, its status, its output and both record files.
def station_script(options):
    return (
        "mkfifo /tmp/station.fifo\n"
        "tee /tmp/station.out </tmp/station.fifo &\n"
        "tee_pid=$!\n"
        "echo \"@@start station $(uptime_s)\"\n"
        f"/bin/TessarilFwUpgrade --watch {options} </dev/null >/tmp/station.fifo"
        " 2>/tmp/station.err &\n"
        "pid=$!\n"
        "echo @@watching\n"
        "wait_host stop 900\n"
        "echo \"@@interrupt $(uptime_s)\"\n"
        "kill -INT $pid\n"
        "wait $pid\n"
        "status=$?\n"
        "ended=$(uptime_s)\n"
        "wait $tee_pid\n"
        "echo\n"
        "echo \"@@status station $status $ended\"\n"
        "send_file station.out /tmp/station.out\n"
        "send_file station.err /tmp/station.err\n"
        "send_file attempts.jsonl /tmp/logs/attempts.jsonl\n"
        "send_file attempts.csv /tmp/logs/attempts.csv\n")


STATION_OPTIONS = "--all-ports --only usb-id:0403:6001 --fast --log-dir /tmp/logs --json"
# A socket whose unit was attempted is probed every 5 s, and a unit is gone
# after two silent probes: a wait longer than two of those periods.
DONE_PROBES_WAIT_S = 11


class Hub:
    """Adapters plugged into the guest's hub and pulled out of it over QMP
    while the station watches; each plug a fresh simulator behind an FTDI
    adapter with its own serial number. The host's clock of each plug, and of
    the first command its unit took (a probe: the units listen at the first
    rate probed)."""

    def __init__(self, r, guest):
        self.r = r
        self.guest = guest
        self.plugged = {}
        self.first_command = {}

    def plug(self, name, options, serial, port):
        sim = self.r.sim(name, options)
        self.guest.qmp.execute("chardev-add", id=f"c-{name}",
                               backend={"type": "serial", "data": {"device": sim.pty}})
        # A hub port just emptied may take a moment to be free again.
        for attempt in range(20):
            try:
                self.guest.qmp.execute("device_add", driver="usb-serial", id=f"u-{name}",
                                       chardev=f"c-{name}", serial=serial, bus="xhci.0",
                                       port=port)
                break
            except RuntimeError:
                if attempt == 19:
                    raise
                time.sleep(0.25)
        self.plugged[name] = time.monotonic()
        threading.Thread(target=self._first_command, args=(name, sim), daemon=True).start()
        return sim

    def _first_command(self, name, sim):
        path = os.path.join(sim.folder, "commands.log")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                self.first_command[name] = time.monotonic()
                return
            time.sleep(0.01)

    def pull(self, name):
        self.guest.qmp.execute("device_del", id=f"u-{name}")

    def wait_line(self, test, seconds):
        """The first console line for which test(text) holds, as (host time,
        text); None after `seconds` or once the guest has ended."""
        deadline = time.monotonic() + seconds
        seen = 0
        while True:
            with self.guest.lock:
                lines = self.guest.lines[seen:]
            for t, text in lines:
                if test(text):
                    return t, text
            seen += len(lines)
            if time.monotonic() > deadline or self.guest.done.is_set():
                return None
            time.sleep(0.05)

    def attempt(self, serial, seconds):
        return self.wait_line(lambda text: '"event":"attempt"' in text
                              and f'"adapter_serial":"{serial}"' in text, seconds)


def json_lines(checks, data, what):
    events = []
    for line in data.decode(errors="replace").splitlines():
        if not line.strip():
            continue
        try:
            events.append(json.loads(line))
        except ValueError:
            checks.failures.append(f"{what}: not a JSON line: {line!r}")
    return events


def check_attempt_files(checks, report, count):
    """Both record files parse: every line of attempts.jsonl is JSON, and
    attempts.csv has its header once and one row per attempt, in the same
    order. Returns the JSON records."""
    records = json_lines(checks, report["files"].get("attempts.jsonl", b""), "attempts.jsonl")
    checks.equal(len(records), count, "the lines of attempts.jsonl")
    text = report["files"].get("attempts.csv", b"").decode(errors="replace")
    rows = list(csv.reader(io.StringIO(text, newline="")))
    if checks.that(rows, "attempts.csv is empty"):
        header = rows[0]
        checks.that("adapter_serial" in header and "cause" in header,
                    f"attempts.csv: its header: {header!r}")
        checks.equal(sum(1 for row in rows if row == header), 1, "attempts.csv: header lines")
        body = [dict(zip(header, row)) for row in rows[1:]]
        checks.equal(len(body), count, "attempts.csv: rows")
        checks.equal([row.get("adapter_serial") for row in body],
                     [rec.get("adapter_serial") for rec in records],
                     "attempts.csv and attempts.jsonl: the adapters, in order")
        checks.equal([row.get("cause") for row in body],
                     [rec.get("cause") or "" for rec in records],
                     "attempts.csv and attempts.jsonl: the causes, in order")
    return records


def uploads(sim):
    return [c for _, c in sim.commands() if c.startswith("%fw -l") or c.startswith("%fw -h")]


def station(r):
    """A production station (--watch) in front of an emulated hub: adapters
    plugged one after another while it watches, each unit updated once and
    recorded with its adapter's serial number; a unit that stays plugged is
    not updated again; a current unit skipped; its socket then given a new
    unit on a new adapter, which is updated; Ctrl-C while idle."""
    unit_b = ["--role", "tx", "--revision", "2", "--device", "1", "--baud", "57600",
              "--line-rate", "--reboot-silence-ms", "20000"]
    unit_d = ["--role", "rx", "--revision", "2", "--device", "1", "--baud", "115200",
              "--line-rate", "--reboot-silence-ms", "20000"]
    guest = r.boot(station_script(STATION_OPTIONS), [], hub=True)
    hub = Hub(r, guest)
    sims = {}
    seen = {}
    try:
        if not r.checks.that(hub.wait_line(lambda t: t.strip() == "@@watching", 300),
                             "the guest never started the station"):
            return
        # Updates overlap: the next adapter comes while the first unit updates.
        sims["a"] = hub.plug("unit-a", FAST_UNIT, "TSL0000", "1.1")
        time.sleep(3)
        sims["b"] = hub.plug("unit-b", unit_b, "TSL0001", "1.2")
        time.sleep(3)
        sims["c"] = hub.plug("unit-c", FAST_UNIT + ["--fw-version", "1.0.10"], "TSL0002", "1.3")
        seen["c skipped"] = hub.wait_line(lambda t: '"event":"skipped"' in t, 60)
        seen["c"] = hub.attempt("TSL0002", 60)
        # The current unit stays a while (its socket is probed as done), then
        # its socket gets a unit on an adapter of its own.
        time.sleep(6)
        hub.pull("unit-c")
        time.sleep(1)
        sims["d"] = hub.plug("unit-d", unit_d, "TSL0003", "1.3")
        seen["a"] = hub.attempt("TSL0000", 400)
        if seen["a"]:
            probes_before = sum(1 for _, c in sims["a"].commands() if "help" in c)
            time.sleep(DONE_PROBES_WAIT_S)
            probes_after = sum(1 for _, c in sims["a"].commands() if "help" in c)
            r.checks.that(probes_after > probes_before,
                          f"unit a was not probed in the {DONE_PROBES_WAIT_S} s after its "
                          f"attempt ({probes_before} probes before, {probes_after} after)")
        seen["b"] = hub.attempt("TSL0001", 400)
        seen["d"] = hub.attempt("TSL0003", 400)
    except Exception as error:  # noqa: BLE001 - reported, and the guest still reports
        r.checks.failures.append(f"the host's side stopped: {error!r}")
    finally:
        if hub.wait_line(lambda t: t.startswith("@@waiting stop"), 30):
            guest.say("stop")
    report = r.finish(120)

    for key, what in [("c skipped", "the skipped event of the current unit"),
                      ("a", "unit a's attempt"), ("b", "unit b's attempt"),
                      ("c", "unit c's attempt"), ("d", "unit d's attempt")]:
        r.checks.that(seen.get(key), f"{what} never came on the console")
    if seen.get("c skipped"):
        r.checks.figure("plug -> 'skipped' of a current unit (host clock)",
                        f"{seen['c skipped'][0] - hub.plugged['unit-c']:.2f} s")
    if seen.get("c"):
        r.checks.figure("plug -> attempt record of a current unit (host clock)",
                        f"{seen['c'][0] - hub.plugged['unit-c']:.2f} s")
    # Units a, c and d listen at 115200, the first rate probed: their first
    # command is the first probe; unit b's comes after probes at two rates.
    for name in ["unit-a", "unit-c", "unit-d"]:
        if name in hub.first_command:
            r.checks.figure(f"{name}: plug -> first probe at the unit (host clock)",
                            f"{hub.first_command[name] - hub.plugged[name]:.2f} s")

    out, err = r.tool_run(report, "station", 0)
    interrupt = guest.first(r"^@@interrupt ")
    if r.checks.that(interrupt and "station" in report["status"], "no interruption, or no end"):
        took = report["status"]["station"][1] - float(interrupt[1].split()[1])
        r.checks.figure("SIGINT while idle -> the station's end (guest clock)", f"{took:.2f} s")
        r.checks.that(took <= 3.0, f"the station took {took:.2f} s to end on SIGINT")
    events = json_lines(r.checks, out, "station.out")
    attempts = [e for e in events if e.get("event") == "attempt"]
    r.checks.equal(sorted(e.get("adapter_serial") for e in attempts),
                   ["TSL0000", "TSL0001", "TSL0002", "TSL0003"], "the attempt events' adapters")
    summary = [e for e in events if e.get("event") == "summary"]
    r.checks.equal([{k: s.get(k) for k in ("status", "updated", "failed", "skipped")}
                    for s in summary],
                   [{"status": 0, "updated": 3, "failed": 0, "skipped": 1}], "the summary event")
    r.checks.that(all(e.get("port") for e in events if e.get("event") != "summary"),
                  "a unit's event without its port: "
                  f"{[e for e in events if e.get('event') != 'summary' and not e.get('port')][:3]!r}")

    records = check_attempt_files(r.checks, report, 4)
    by_serial = {rec.get("adapter_serial"): rec for rec in records}
    for serial, cause in [("TSL0000", None), ("TSL0001", None), ("TSL0002", "already-current"),
                          ("TSL0003", None)]:
        rec = by_serial.get(serial, {})
        r.checks.equal((rec.get("status"), rec.get("cause") or None), (0, cause),
                       f"the record of {serial}: status and cause")
    current = by_serial.get("TSL0002", {})
    after = by_serial.get("TSL0003", {})
    r.checks.equal(current.get("firmware_before"), "1.0.10", "the current unit's version before")
    r.checks.that(current.get("adapter_location") and
                  current.get("adapter_location") == after.get("adapter_location"),
                  "the new unit is on the current unit's socket: "
                  f"{current.get('adapter_location')!r} and {after.get('adapter_location')!r}")
    r.checks.figure("the socket of the current unit, then of the new one",
                    f"{current.get('port')} at {current.get('adapter_location')}, then "
                    f"{after.get('port')} at {after.get('adapter_location')}")
    for serial in ("TSL0000", "TSL0001", "TSL0003"):
        r.checks.figure(f"{serial}: the attempt's seconds", by_serial.get(serial, {}).get("seconds"))

    for key, index in [("a", 1), ("b", 3), ("d", 4)]:
        if key in sims:
            check_images(r.checks, r.images, sims[key], index, f"unit {key}")
            r.checks.equal(uploads(sims[key]),
                           [r.images.command("l", index), r.images.command("h", 0)],
                           f"unit {key}: its upload commands (once each)")
    if "c" in sims:
        r.checks.equal(uploads(sims["c"]), [], "the current unit: upload commands")


def station_bench(r):
    """Measures (checks only that every attempt succeeded): a current unit
    alone on an idle station, from the plug to "skipped"; one --fast update
    alone on a station's socket, from the plug to its record; then eight
    units plugged at once into an eight-port hub, and the wall time until all
    eight are recorded: units per hour of an eight-socket station against
    one socket's."""
    guest = r.boot(station_script(STATION_OPTIONS), [], hub=True)
    hub = Hub(r, guest)
    single = None
    ends = []
    try:
        if not r.checks.that(hub.wait_line(lambda t: t.strip() == "@@watching", 300),
                             "the guest never started the station"):
            return
        # A current unit alone on an idle station: plug to "skipped".
        hub.plug("current", FAST_UNIT + ["--fw-version", "1.0.10"], "TSL0099", "1.1")
        skipped = hub.wait_line(lambda t: '"event":"skipped"' in t, 60)
        if r.checks.that(skipped, "the current unit was never skipped"):
            r.checks.figure("a current unit on an idle station: plug -> 'skipped' (host clock)",
                            f"{skipped[0] - hub.plugged['current']:.2f} s")
        r.checks.that(hub.attempt("TSL0099", 30), "the current unit's attempt never came")
        hub.pull("current")
        time.sleep(1)
        hub.plug("single", FAST_UNIT, "TSL0100", "1.1")
        single = hub.attempt("TSL0100", 400)
        if not r.checks.that(single, "the single unit's attempt never came"):
            return
        hub.pull("single")
        time.sleep(1)
        for i in range(8):
            hub.plug(f"unit{i}", FAST_UNIT, f"TSL02{i:02d}", f"1.{i + 1}")
        for i in range(8):
            ends.append(hub.attempt(f"TSL02{i:02d}", 900))
    except Exception as error:  # noqa: BLE001 - reported, and the guest still reports
        r.checks.failures.append(f"the host's side stopped: {error!r}")
    finally:
        if hub.wait_line(lambda t: t.startswith("@@waiting stop"), 30):
            guest.say("stop")
    report = r.finish(120)
    r.tool_run(report, "station", 0)
    records = check_attempt_files(r.checks, report, 10)
    r.checks.equal([rec.get("status") for rec in records], [0] * 10, "the attempts' statuses")
    if single:
        one = single[0] - hub.plugged["single"]
        r.checks.figure("one unit alone: plug -> its record (host clock)", f"{one:.1f} s")
        r.checks.figure("one socket: units per hour", f"{3600 / one:.1f}")
    if ends and all(ends):
        first = min(hub.plugged[f"unit{i}"] for i in range(8))
        wall = max(t for t, _ in ends) - first
        r.checks.figure("eight units plugged at once: first plug -> last record (host clock)",
                        f"{wall:.1f} s")
        r.checks.figure("eight sockets: units per hour", f"{8 * 3600 / wall:.1f}")
    r.checks.figure("the attempts' seconds", [rec.get("seconds") for rec in records])
    delays = sorted(hub.first_command[n] - hub.plugged[n] for n in hub.first_command)
    r.checks.figure("plug -> first probe at the unit (host clock), each unit",
                    [f"{d:.2f}" for d in delays])


def phantom_ports(r):
    """The guest kernel makes /dev/ttyS0 to ttyS3; only ttyS0 (the console)
    has a UART behind it. The other three are no ports: --list-ports leaves
    them out and the interactive search does not count them."""
    r.boot("for n in 0 1 2 3; do echo \"@@uart ttyS$n $(cat /sys/class/tty/ttyS$n/type)\"; done\n"
           "run_tool list --list-ports\n"
           "run_tool discovery\n", [])
    report = r.finish(900)
    r.checks.figure("UART types in sysfs", [t for _, t in r.guest.lines if t.startswith("@@uart")])
    listed, _ = r.tool_run(report, "list", 0)
    text = listed.decode(errors="replace")
    r.checks.equal(re.findall(r"/dev/ttyS\d+", text), ["/dev/ttyS0"],
                   "--list-ports lists ttyS0 alone of the four ttyS devices")
    r.checks.that(re.match(r"COM1\s+/dev/ttyS0\s", text) is not None,
                  f"ttyS0, the one real port, is COM1: {text!r}")
    r.checks.that("cannot be opened" not in text, f"no port that cannot be opened: {text!r}")
    r.checks.figure("--list-ports", text.splitlines())
    out, _ = r.tool_run(report, "discovery", 255)
    text = out.decode(errors="replace")
    r.checks.that(text.endswith("ERROR: No COM port number was entered.\r\n\r\nPress any key to exit"),
                  f"discovery ends at the prompt with no unit: {excerpt(text)!r}")
    r.checks.figure("discovery (no unit, stdin empty)", text)
    if "discovery" in report["start"] and "discovery" in report["status"]:
        r.checks.figure("discovery over COM1 (guest time)",
                        f"{report['status']['discovery'][1] - report['start']['discovery']:.1f} s")


def port_identity(r):
    """Two adapters with serial numbers of their own on ports 1 and 2 of an
    emulated hub: --list-ports (and --json) names each by its serial number
    and socket. Then the first is unplugged (QMP device_del) and plugged into
    port 3 of the hub: its location changes, its serial number stays."""
    sims = [r.sim(f"unit{i}", FAST_UNIT) for i in range(2)]
    guest = r.boot(
        "count_ports() { ls /dev/ttyUSB* 2>/dev/null | wc -l; }\n"
        "wait_ports() {\n"
        "    i=0\n"
        "    while [ \"$(count_ports)\" -ne \"$1\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i + 1)); done\n"
        "    [ \"$(count_ports)\" -eq \"$1\" ] || echo \"@@error not $1 adapters but $(count_ports)\"\n"
        "}\n"
        "for n in ttyUSB0 ttyUSB1; do\n"
        "    echo \"@@layout $n: $(readlink /sys/class/tty/$n) device $(readlink /sys/class/tty/$n/device)"
        " driver $(readlink /sys/class/tty/$n/device/driver)\"\n"
        "done\n"
        "run_tool list --list-ports\n"
        "run_tool json --list-ports --json\n"
        "wait_host unplugged 120\n"
        "wait_ports 1\n"
        "wait_host replugged 120\n"
        "wait_ports 2\n"
        "sleep 1\n"
        "run_tool moved --list-ports --json\n", sims, hub=True)

    def unplug(_, __):
        guest.qmp.execute("device_del", id="u0")
        guest.say("unplugged")

    def replug(_, __):
        # QEMU attaches the adapter once its character device is open: a
        # fresh simulator's line, as a unit that was moved with it.
        moved = r.sim("unit-moved", FAST_UNIT)
        guest.qmp.execute("chardev-add", id="moved",
                          backend={"type": "serial", "data": {"device": moved.pty}})
        guest.qmp.execute("device_add", driver="usb-serial", id="u0moved", chardev="moved",
                          serial="TSL0000", bus="xhci.0", port="1.3")
        guest.say("replugged")

    guest.on(r"^@@waiting unplugged", unplug)
    guest.on(r"^@@waiting replugged", replug)
    report = r.finish(400)
    r.checks.figure("sysfs layout", [t for _, t in guest.lines if t.startswith("@@layout")])

    out, _ = r.tool_run(report, "list", 0)
    text = out.decode(errors="replace")
    r.checks.figure("--list-ports", text.splitlines())
    for i in range(2):
        line = (rf"^COM\d+\s+/dev/ttyUSB\d\s+free; USB 0403:6001, serial TSL000{i}, "
                rf"location 1-1\.{i + 1}:1\.0, product \"[^\"]+\"$")
        r.checks.that(re.search(line, text, re.M) is not None,
                      f"--list-ports: adapter TSL000{i} in hub port {i + 1}: {text!r}")

    def usb_ports(name):
        out, _ = r.tool_run(report, name, 0)
        ports = {}
        for line in out.decode(errors="replace").splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                r.checks.failures.append(f"{name}: not a JSON line: {line!r}")
                continue
            r.checks.equal(event.get("event"), "port", f"{name}: the event of {line!r}")
            if event.get("usb"):
                ports[event.get("serial_number")] = event
        return ports

    before = usb_ports("json")
    r.checks.equal(sorted(before), ["TSL0000", "TSL0001"], "--json: the adapters' serial numbers")
    for i in range(2):
        port = before.get(f"TSL000{i}", {})
        r.checks.equal({k: port.get(k) for k in ("vendor_id", "product_id", "location", "driver",
                                                  "state")},
                       {"vendor_id": "0403", "product_id": "6001", "location": f"1-1.{i + 1}:1.0",
                        "driver": "ftdi_sio", "state": "free"},
                       f"--json: adapter TSL000{i}")
        r.checks.that(port.get("product") and port.get("manufacturer"),
                      f"--json: adapter TSL000{i} has its strings: {port!r}")
    after = usb_ports("moved")
    r.checks.equal({serial: port.get("location") for serial, port in after.items()},
                   {"TSL0000": "1-1.3:1.0", "TSL0001": "1-1.2:1.0"},
                   "after the move: each serial number's location")


def drain(r):
    """Measures (no checks but that the probe ran): what the driver still
    holds when the last write of a 10,240-byte-piece transfer returns, and how
    long tcdrain then takes, through ftdi_sio in the guest and on a host
    pseudo-terminal, each against TessarilUnitSim --line-rate at 115200."""
    total = 204800
    guest_sim = r.sim("unit", ["--line-rate"])
    r.boot(f"outq-probe /dev/ttyUSB0 115200 {total}\n"
           f"outq-probe /dev/ttyUSB0 115200 10240\n", [guest_sim])
    report = r.finish(300)
    for _, line in r.guest.lines:
        if line.startswith("outq-probe "):
            r.checks.figure("ftdi_sio (guest)", line)
    host_sim = r.sim("host-unit", ["--line-rate"], adapter=False)
    for size in (total, 10240):
        out = subprocess.run([r.probe, host_sim.pty, "115200", str(size)], capture_output=True,
                             text=True, timeout=120).stdout.strip()
        r.checks.figure("pseudo-terminal (host)", out)
    r.checks.equal(sum(1 for f in r.checks.figures if "outq-probe " in str(f[1])), 4,
                   "probe lines")
    return report


def bench(fast):
    """One whole update through the driver, timed on the host clock from the
    tool's start to its status (bench/update-time.sh --vm)."""
    def scenario(r):
        sim = r.sim("unit", ["--baud", "115200", "--line-rate", "--reboot-silence-ms", "20000",
                             "--reply-delay-ms", "20"])
        extra = " --fast" if fast else ""
        guest = r.boot(f"run_tool update --port /dev/ttyUSB0 --baud 115200{extra}\n", [sim])
        report = r.finish(600)
        start = guest.first(r"^@@start update ")
        end = guest.first(r"^@@status update ")
        if r.checks.that(start and end, "no start or end of the update"):
            r.checks.figure("update (host clock)", f"{end[0] - start[0]:.3f} s")
            r.checks.figure("status", end[1].split()[2])
            for marker in ["Checking firmware version", "Preparing to Upload Programmable Logic",
                           "Sending Programmable Logic data", "Preparing to Upload Firmware",
                           "Sending data", "Please wait while the unit is rebooting"]:
                seen = guest.first(re.escape(marker))
                if seen:
                    r.checks.figure(f"at '{marker}'", f"{seen[0] - start[0]:.3f} s")
    return scenario


SCENARIOS = {
    "drain": drain,
    "bench-usual": bench(fast=False),
    "bench-fast": bench(fast=True),
    "unplug": unplug,
    "stall": stall,
    "several": several,
    "phantom-ports": phantom_ports,
    "port-identity": port_identity,
    "selectors": selectors,
    "station": station,
    "station-bench": station_bench,
    "update": update_scenario(fast=False),
    "update-fast": update_scenario(fast=True),
    "update-starved": update_scenario(fast=True, starve_s=5),
    "interactive": interactive,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--console", action="store_true", help="show the guest's console")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    args = parser.parse_args()
    # ctest ends a test that overruns with SIGTERM: QEMU and the simulators
    # end with this process (PR_SET_PDEATHSIG), and the folder goes too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    run = Run(args)
    started = time.monotonic()
    try:
        SCENARIOS[args.scenario](run)
    except Exception as error:  # noqa: BLE001 - a scenario that could not run fails
        run.checks.failures.append(f"the scenario could not run: {error!r}")
    finally:
        run.close()
    for name, value in run.checks.figures:
        print(f"figure: {name}: {value}")
    print(f"scenario {args.scenario}: {time.monotonic() - started:.1f} s")
    for failure in run.checks.failures:
        print(f"FAILED: {failure}")
    sys.exit(1 if run.checks.failures else 0)


if __name__ == "__main__":
    main()
