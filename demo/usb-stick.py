#!/usr/bin/python3
"""Plugs a simulated USB stick into the demo panel's sysfs tree, or pulls it,
and tells the programs that watch udev in that tree (the daemon under
umockdev-wrapper) with a uevent.

    usb-stick.py <folder> plug|pull <description>

<folder> is the tree the daemon runs on (UMOCKDEV_DIR, made by
make-sysfs.py); <description> the stick's devices in umockdev-record format,
the last one being the partition. "plug" adds the devices to the tree, then
sends "add" for the disk and the partition; "pull" takes them out of the tree
first, as when a stick is pulled, then sends "remove" for the partition and
the disk.

The events are made by umockdev itself: the stick is also built in a testbed
of this script's own, whose uevents go to the sockets found in its root
folder; the sockets of the daemon's tree are linked there. umockdev reads
the event's device from its testbed through /sys, so the script runs under
umockdev-wrapper (it starts itself so when it is not).
Needs the system's python3 with the umockdev introspection data.
"""
import glob
import os
import shutil
import sys

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402


def device_paths(text):
    """The device paths ("/sys/devices/...") of a description, in order."""
    return ["/sys" + line[2:].strip() for line in text.splitlines() if line.startswith("P:")]


def links_to(tree, paths):
    """Class, bus and block links of tree's sys folder pointing into paths."""
    found = []
    sys_dir = os.path.join(tree, "sys")
    for top in ("class", "bus", "block"):
        for dirpath, dirnames, filenames in os.walk(os.path.join(sys_dir, top)):
            for name in dirnames + filenames:
                link = os.path.join(dirpath, name)
                if not os.path.islink(link):
                    continue
                target = "/sys/" + os.path.relpath(os.path.realpath(link), os.path.realpath(sys_dir))
                if any(target == p or target.startswith(p + "/") for p in paths):
                    found.append(link)
    return found


def main(argv):
    if len(argv) != 3 or argv[1] not in ("plug", "pull"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if "umockdev-preload" not in os.environ.get("LD_PRELOAD", ""):
        os.environ.pop("UMOCKDEV_DIR", None)
        os.execvp("umockdev-wrapper", ["umockdev-wrapper", sys.executable, os.path.abspath(__file__)] + argv)
    tree, action, description = argv
    with open(description, encoding="utf-8") as f:
        text = "".join(line for line in f if not line.startswith("#"))
    paths = device_paths(text)
    if len(paths) < 2:
        print("usb-stick: the description needs a disk and a partition", file=sys.stderr)
        return 1
    disk, partition = paths[-2], paths[-1]

    testbed = UMockdev.Testbed.new()
    root = testbed.get_root_dir()
    testbed.add_from_string(text)

    if action == "plug":
        shutil.copytree(os.path.join(root, "sys"), os.path.join(tree, "sys"), symlinks=True, dirs_exist_ok=True)
    else:
        for link in links_to(tree, paths):
            os.unlink(link)
        shutil.rmtree(os.path.join(tree, paths[0].lstrip("/")), ignore_errors=True)

    sockets = glob.glob(os.path.join(tree, "event[0-9]*"))
    if not sockets:
        print(f"usb-stick: nothing in {tree} listens to uevents", file=sys.stderr)
        return 1
    for s in sockets:
        os.symlink(s, os.path.join(root, os.path.basename(s)))
    order = [(disk, "add"), (partition, "add")] if action == "plug" else [(partition, "remove"), (disk, "remove")]
    for dev, act in order:
        testbed.uevent(dev, act)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
