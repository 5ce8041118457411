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
"""
import os
import shutil
import sys

import gi

gi.require_version("UMockdev", "1.0")
from gi.repository import UMockdev  # noqa: E402

BUSES = ("iio", "i2c", "platform", "usb", "pci", "scsi")


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    dest, files = argv[0], argv[1:]
    testbed = UMockdev.Testbed.new()
    root = testbed.get_root_dir()
    for bus in BUSES:
        os.makedirs(os.path.join(root, "sys", "bus", bus), exist_ok=True)
    for name in files:
        with open(name, encoding="utf-8") as f:
            text = "".join(line for line in f if not line.startswith("#"))
        try:
            testbed.add_from_string(text)
        except gi.repository.GLib.Error as e:
            print(f"make-sysfs: {name}: {e.message}", file=sys.stderr)
            return 1
    shutil.copytree(os.path.join(root, "sys"), os.path.join(dest, "sys"), symlinks=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
