# The file service (section fileops): with the simulated USB stick in the
# panel's first port and its folder /mnt/media/usb0 (the first of the
# daemon configuration's UsbFilePaths; mounting drives is not the daemon's
# work, the demo makes the folder), the user configuration is backed up to
# the stick, a boot logo on the stick is put into /mnt/config, and that logo
# is backed up to the second USB folder in the background (signal
# BackedupLogo). Sourced by scripts/demo once the daemon is up.

fileops() { busctl --address="$SYS_ADDR" call com.kestrova.tavrix /com/kestrova/tavrix/fileops \
  com.kestrova.tavrix.fileops "$@" 2>&1 || true; }
files_status() { busctl --address="$SYS_ADDR" get-property com.kestrova.tavrix /com/kestrova/tavrix/status \
  com.kestrova.tavrix.status "$1" 2>&1 || true; }
files_attached() { [[ "$(files_status StatusUSB0)" == "b $1" ]]; }
FILES_USB0=/mnt/media/usb0
FILES_USB1=/mnt/media/usb1
FILES_STICK="$ROOT/demo/usb-stick.umockdev"

say "plugging the USB stick into port 1-1 again; its folder: $FILES_USB0"
if /usr/bin/python3 "$ROOT/demo/usb-stick.py" "$SYSFS" plug "$FILES_STICK" && wait_for 10 files_attached true; then
  say "  StatusUSB0 $(files_status StatusUSB0), LabelUSB0 $(files_status LabelUSB0), PathUSB0 $(files_status PathUSB0)"
else
  fail "the stick did not appear in the status section"
fi
mkdir -p "$FILES_USB0" "$FILES_USB1"

say "user configuration backup: ExistsConfig 0 $(fileops ExistsConfig u 0)"
result="$(fileops BackupConfig u 0)"
say "  BackupConfig 0: $result; ExistsConfig 0 now $(fileops ExistsConfig u 0)"
if [[ "$result" == "b true" ]] && cmp -s /mnt/config/qxaconfig.xml "$FILES_USB0/qxaconfig.xml"; then
  say "  $FILES_USB0/qxaconfig.xml is a copy of /mnt/config/qxaconfig.xml ($(stat -c %s "$FILES_USB0/qxaconfig.xml") bytes)"
else
  fail "the user configuration was not backed up to the stick"
fi

# A boot logo on the stick (a gzip-compressed bitmap), and the system image's
# name the platform gives (ImgBaseName qxa-demo).
if convert -size 320x80 'xc:#305070' bmp3:"$RUN/stick-logo.bmp" 2> /dev/null; then
  gzip -c "$RUN/stick-logo.bmp" > "$FILES_USB0/QXALogo.bmp.gz"
else
  printf 'stick logo\n' | gzip -c > "$FILES_USB0/QXALogo.bmp.gz"
fi
: > "$FILES_USB0/qxa-demo.img.gz"
say "on the stick: $(cd "$FILES_USB0" && ls | tr '\n' ' ')"
say "  ExistsLogoUSB 0 $(fileops ExistsLogoUSB u 0), ExistsImage 0 $(fileops ExistsImage u 0), ExistsLogoCfg $(fileops ExistsLogoCfg)"
result="$(fileops UpdateLogoUSB u 0)"
say "  UpdateLogoUSB 0: $result; ExistsLogoCfg now $(fileops ExistsLogoCfg)"
if [[ "$result" == "b true" ]] && cmp -s "$FILES_USB0/QXALogo.bmp.gz" /mnt/config/QXALogo.bmp.gz; then
  say "  the stick's logo is /mnt/config/QXALogo.bmp.gz ($(stat -c '%s bytes, mode %a' /mnt/config/QXALogo.bmp.gz))"
else
  fail "the logo was not put into /mnt/config"
fi

say "logo backup to $FILES_USB1 (BackupLogo 1 answers at once; the result comes as the signal BackedupLogo)"
FILES_SIGNALS="$RUN/fileops-signals.txt"
busctl --address="$SYS_ADDR" monitor --match="type='signal',interface='com.kestrova.tavrix.fileops'" \
  > "$FILES_SIGNALS" 2>&1 &
FILES_MONITOR=$!
PIDS+=("$FILES_MONITOR")
if wait_for 10 grep -q 'Monitoring' "$FILES_SIGNALS"; then
  say "  BackupLogo 1: $(fileops BackupLogo u 1)"
  if wait_for 10 grep -q 'Member=BackedupLogo' "$FILES_SIGNALS"; then
    grep -A12 'Member=BackedupLogo' "$FILES_SIGNALS" | grep -E 'Path=|Interface=|Member=|BOOLEAN' | sed 's/^ */    /'
    grep -q 'BOOLEAN true' "$FILES_SIGNALS" || fail "BackedupLogo did not report success"
    cmp -s /mnt/config/QXALogo.bmp.gz "$FILES_USB1/QXALogo.bmp.gz" || fail "the backup of the logo differs"
  else
    fail "no BackedupLogo signal"
  fi
else
  fail "busctl monitor did not start"
fi
kill "$FILES_MONITOR" 2> /dev/null || true

say "a path of the caller's with \"..\" is refused: $(fileops UpdateLogoPath s /mnt/media/../config)"
say "RemoveLogo: $(fileops RemoveLogo), again: $(fileops RemoveLogo); ExistsLogoCfg $(fileops ExistsLogoCfg)"
[[ ! -e /mnt/config/QXALogo.bmp.gz ]] || fail "the logo is still in /mnt/config"

say "pulling the stick"
/usr/bin/python3 "$ROOT/demo/usb-stick.py" "$SYSFS" pull "$FILES_STICK" && wait_for 10 files_attached false \
  || fail "the pulled stick is still attached"
