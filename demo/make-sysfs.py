#!/usr/bin/python3
"""Makes the demo panel's sysfs: a umockdev testbed built from device
descriptions, copied to a folder that stands for / under umockdev-wrapper
(UMOCKDEV_DIR=<folder>).

    make-sysfs.py <folder> <description>...

Descriptions are in umockdev-record format (P device path, E udev property,
A sysfs attribute; a blank line ends a device); lines starting with "#" are
comments. Devices of the subsystems in BUSES are listed under
/sys/bus/<subsystem>/devices, all others under /sys/class/<subsystem>.
Needs the system's python3 with the umockdev introspection data.

Evdev devices (N: input/eventN) need the testbed itself, not a copy: their
nodes are pseudo terminals and libevdev's queries are answered from
input-eventN.ioctl beside the description. Then <folder> becomes a link to
the testbed (a folder beside it), which a child process keeps until the
calling shell ends (or <folder> goes); it writes the devices' udev data to
/run/udev/data (make it a private tmpfs) and replays evemu event files on
request: a line "<node> <events file>" written to the FIFO <folder>.replay
(once per node). Give umockdev-wrapper the link's target as UMOCKDEV_DIR
(readlink -f <folder>): libudev resolves the paths it reads and takes only
those that stay below UMOCKDEV_DIR.
"""
import os
import re
import shutil
import sys
import termios
import time
import tty

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

BUSES = ("iio", "i2c", "platform", "usb", "pci", "scsi")


def add_evdev(testbed, root, desc_dir, text):
    """The evdev devices of a description: ioctl answers, raw pseudo
    terminals whose numbers the sysfs entries take, udev data."""
    for dev in text.split("\n\n"):
        node = re.search(r"^N: (input/event\d+)$", dev, re.M)
        path = re.search(r"^P: (\S+)$", dev, re.M)
        if not node or not path:
            continue
        node, syspath = "/dev/" + node.group(1), "/sys" + path.group(1)
        record = os.path.join(desc_dir, "input-" + os.path.basename(node) + ".ioctl")
        with open(record, encoding="utf-8") as f:
            answers = "".join(line for line in f if not line.startswith("#"))
        plain = os.path.join(root, "input-" + os.path.basename(node) + ".ioctl")
        with open(plain, "w", encoding="utf-8") as f:
            f.write(answers)
        testbed.load_ioctl(node, plain)
        tty.setraw(testbed.get_dev_fd(node), termios.TCSANOW)
        rdev = os.stat(os.path.join(root, node.lstrip("/"))).st_rdev
        mm = f"{os.major(rdev)}:{os.minor(rdev)}"
        testbed.set_attribute(syspath, "dev", mm)
        testbed.set_property(syspath, "MAJOR", str(os.major(rdev)))
        testbed.set_property(syspath, "MINOR", str(os.minor(rdev)))
        info = os.path.join(root, "dev", ".node", node[5:].replace("/", "_"))
        os.unlink(info)
        os.symlink(mm, info)
        os.symlink(os.path.relpath(os.path.join(root, syspath.lstrip("/")), os.path.join(root, "sys", "dev", "char")),
                   os.path.join(root, "sys", "dev", "char", mm))
        props = re.findall(r"^E: (ID_INPUT\w*=\S+)$", dev, re.M)
        os.makedirs("/run/udev/data", exist_ok=True)
        with open(f"/run/udev/data/c{mm}", "w", encoding="utf-8") as f:
            f.write("I:1\n" + "".join(f"E:{p}\n" for p in props) + "G:seat\nQ:seat\nV:1\n")


def from_now(events, folder, count):
    """A copy of an evemu event file whose times start at CLOCK_MONOTONIC
    now (umockdev writes the file's times into the events, and libinput
    takes event times far in the past for a lagging reader)."""
    now = time.clock_gettime(time.CLOCK_MONOTONIC)
    out = []
    with open(events, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^E: (\d+\.\d+) (.*)$", line)
            out.append(f"E: {float(m.group(1)) + now:.6f} {m.group(2)}\n" if m else line)
    copy = os.path.join(folder, f"replay-{count}.events")
    with open(copy, "w", encoding="utf-8") as f:
        f.writelines(out)
    return copy


def keep(testbed, dest, caller):
    """Keeps the testbed while the caller runs and dest exists; replays
    event files written to the FIFO dest.replay."""
    fifo = dest + ".replay"
    os.mkfifo(fifo)
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    pending = b""
    count = 0
    while os.path.lexists(dest):
        try:
            os.kill(caller, 0)
        except ProcessLookupError:
            break
        try:
            chunk = os.read(fd, 4096)
        except BlockingIOError:
            chunk = b""
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            parts = line.decode().split()
            if len(parts) == 2:
                count += 1
                try:
                    events = from_now(parts[1], testbed.get_root_dir(), count)
                    testbed.load_evemu_events(parts[0], events)
                except (gi.repository.GLib.Error, OSError) as e:
                    print(f"make-sysfs: replay {parts[1]}: {getattr(e, 'message', e)}", file=sys.stderr)
        time.sleep(0.05)
    os.close(fd)
    for name in (fifo, dest):
        if os.path.lexists(name):
            os.unlink(name)


def build(dest, files, ready=None):
    if ready is not None:
        # The live testbed's folder lies beside <folder>, so that it goes
        # with it.
        os.environ["TMPDIR"] = os.path.dirname(os.path.abspath(dest))
    testbed = UMockdev.Testbed.new()
    root = testbed.get_root_dir()
    for bus in BUSES:
        os.makedirs(os.path.join(root, "sys", "bus", bus), exist_ok=True)
    for name in files:
        with open(name, encoding="utf-8") as f:
            text = "".join(line for line in f if not line.startswith("#"))
        try:
            testbed.add_from_string(text)
            if ready is not None and re.search(r"^N: input/event", text, re.M):
                add_evdev(testbed, root, os.path.dirname(os.path.abspath(name)), text)
        except (gi.repository.GLib.Error, OSError) as e:
            print(f"make-sysfs: {name}: {getattr(e, 'message', e)}", file=sys.stderr)
            return None
    if ready is None:
        shutil.copytree(os.path.join(root, "sys"), os.path.join(dest, "sys"), symlinks=True)
    else:
        os.symlink(root, dest)
    return testbed


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    dest, files = argv[0], argv[1:]
    evdev = False
    for name in files:
        with open(name, encoding="utf-8") as f:
            evdev = evdev or re.search(r"^N: input/event", f.read(), re.M) is not None
    if not evdev:
        return 0 if build(dest, files) else 1
    # The testbed's threads serve the nodes: the process that keeps it must
    # be the one that makes it, so it is forked first.
    caller = os.getppid()
    r, w = os.pipe()
    if os.fork() == 0:
        os.close(r)
        os.setsid()
        testbed = build(dest, files, ready=True)
        os.write(w, b"1" if testbed else b"0")
        os.close(w)
        if testbed:
            devnull = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1):
                os.dup2(devnull, fd)
            keep(testbed, dest, caller)
            shutil.rmtree(testbed.get_root_dir(), ignore_errors=True)
        os._exit(0)
    os.close(w)
    ok = os.read(r, 1) == b"1"
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
