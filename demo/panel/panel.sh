#!/bin/bash
# The whole panel on one machine, scripts/demo's last stage: tavrix with the
# stand-in platform (a panel PC 2QXC74, demo/panel/config.xml), the real
# compositor ordane on an X server of its own (in a window of $DISPLAY when
# set), the idle screen snoval inside it with the boot logo and the
# runtime's state, the link daemon melvok on the simulated runtime rtsim,
# and, once the runtime has sent its configuration, the browser plumex that
# tavrix starts as the start application, full screen inside ordane on the
# runtime's visualisation page. A screenshot is taken at each stage.
#
# scripts/demo runs this in mount and network namespaces of its own
# (unshare -m --net --uts): fresh tmpfs over /mnt and /dev/shm, a loopback of its
# own on which the runtime's web server (demo/panel/runtime-web.py) serves
# the visualisation and /wdx/index.html at 127.0.0.1:80, and buses of its
# own. It gets ROOT, BUILD, ONCE, RUN (its folder), SHOTS (the screenshots'
# folder) and the functions say, fail, wait_for, pixel, start_bus, has_name,
# tavrix_call, melvok_prop, start_mock, mock, gui_env, make_boot_logo,
# start_managers, write_sysinfo, no_daemon_errors and start_xvfb from
# scripts/demo. With ONCE it ends after the hand-over, exit code 0 only when
# all of it happened; otherwise it stays until SIGTERM.
#
# There is no systemd here: the demo plays the service manager. When the
# system manager peer records StartUnit of the display server's unit
# (ordane.service) or of the link daemon's unit (melvok.service), the demo
# starts that program; the browser-certificate unit that the daemon
# restarts before the browser has no program here (the call is only shown).
# What starts the idle screen lies outside the system: the demo starts it
# once the link daemon is on the bus.
set -uo pipefail

# The stage's start: the time to the visualisation painted counts from here.
STAGE_START="$EPOCHREALTIME"
# Made when the product's path is over (the visualisation painted or not).
PATH_OVER="$RUN/path-over"
PIDS=()
FAILED=0
TAVRIX_PID=""
PLX_PID=""

cleanup() {
  touch "$PATH_OVER"
  if [[ -n "$TAVRIX_PID" ]] && kill -0 "$TAVRIX_PID" 2>/dev/null; then
    kill -TERM "$TAVRIX_PID" 2>/dev/null
    wait "$TAVRIX_PID" 2>/dev/null
  fi
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill "${PIDS[$i]}" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' TERM INT

mount -t tmpfs tmpfs /mnt
mount -t tmpfs tmpfs /dev/shm
ip link set lo up || { fail "no loopback in the network namespace"; exit 1; }
mkdir -p "$SHOTS"

say "private buses of the panel"
start_bus system; SYS_ADDR="$BUS_ADDR"
start_bus session; USER_ADDR="$BUS_ADDR"
export DBUS_SYSTEM_BUS_ADDRESS="$SYS_ADDR" DBUS_SESSION_BUS_ADDRESS="$USER_ADDR"
# The browser runs as nobody: the buses' sockets lie in this folder.
chmod 0711 "$RUN"

say "system manager and logind on the system bus, user manager on the user bus (dbusmock); no compositor peer:"
say "  the real ordane takes com.kestrova.Ordane"
start_managers
unit_started() { grep -q "StartUnit \"$1\" \"replace\"" "$SYS_CALLS" 2>/dev/null; }

say "configuration of the panel PC 2QXC74 (demo/panel): /mnt/config, /mnt/sysconfig, /mnt/sysinfo, /mnt/plugins"
mkdir -p /mnt/config /mnt/sysconfig /mnt/sysinfo /mnt/plugins /mnt/demo
cp "$ROOT/demo/panel/qxaconfig.xml" "$ROOT/demo/panel/tavrix.env" /mnt/config/
echo "DBUS_SESSION_BUS_ADDRESS=$USER_ADDR" > /mnt/config/dbus-session.env
cp "$ROOT/demo/panel/module-settings_2QXC74.xml" /mnt/sysconfig/
cp "$BUILD"/plugins/*.so /mnt/plugins/ 2>/dev/null || fail "no plug-ins in $BUILD/plugins"
write_sysinfo 2QXC74-0000-0001 SN0042777 02 0x1e
# The browser's command, its user's folders (it runs as nobody) and its
# environment file; the compositor's socket folder.
# A copy, not a link: the build tree may lie in a folder only root may
# enter (a clone in a mktemp folder).
install -m 0755 "$BUILD/browser/plumex" /mnt/demo/plumex
mkdir -p /mnt/demo/home /mnt/demo/run-user /mnt/demo/xdg
chown nobody: /mnt/demo/home /mnt/demo/run-user
chmod 0700 /mnt/demo/run-user /mnt/demo/xdg
echo "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu" > /mnt/config/plumex

# The boot logo and its animation, as the daemon's file service leaves them.
LOGO_COLOUR="32,48,64"
make_boot_logo
# logo_shown <picture>: the boot logo at the top-left corner.
logo_shown() { [[ "$(pixel "$1" 2 2)" == "$LOGO_COLOUR" ]]; }
# snoval_screen <picture>: the boot logo and the runtime's state with the
# diagnostics button drawn in the bottom-right corner, which the browser's own
# boot-logo screen lacks. The loading animation is not looked for: the link
# daemon's start sequence, which the runtime's configuration sets off as soon
# as the idle screen is up, says again that logos are shown, and the idle
# screen then takes the animation away (the boot-logo service shows its own),
# often before its first picture reaches the screen.
snoval_screen() {
  local mean
  mean="$(convert "$1" -crop 300x60+980+740 +repage -colorspace Gray -format '%[fx:mean]' info: 2> /dev/null)"
  logo_shown "$1" && [[ -n "$mean" && "$mean" != 0 ]]
}

say "the runtime's web server on 127.0.0.1:80 (demo/panel/runtime-web.py): /visu/index.html, /wdx/index.html"
WEB_LOG="$RUN/runtime-web.log"
/usr/bin/python3 -u "$ROOT/demo/panel/runtime-web.py" 127.0.0.1 80 > "$RUN/runtime-web.out" 2> "$WEB_LOG" < /dev/null &
PIDS+=($!)
wait_for 10 grep -q 'runtime web server' "$RUN/runtime-web.out" || fail "the runtime's web server did not start"

# The display: the caller's, or an X server of its own.
DISP="${DISPLAY:-}"
if [[ -z "$DISP" ]]; then
  start_xvfb panel || { fail "Xvfb did not start"; exit 1; }
  DISP="$XVFB_DISPLAY"
  say "X server of the panel: $DISP (Xvfb, 1280x800)"
else
  say "ordane in a window of $DISP"
fi
gui_env --gl
SHOT_N=0
screenshot() { # <name> <what>: takes the screen into $SHOTS/panel-N-<name>.png and prints the path
  SHOT_N=$((SHOT_N + 1))
  LAST_SHOT="$SHOTS/panel-$SHOT_N-$1.png"
  if import -display "$DISP" -window root "$LAST_SHOT" 2> /dev/null; then
    say "screenshot ($2): $LAST_SHOT"
  else
    fail "screenshot $LAST_SHOT could not be taken"
  fi
}
# shot_shows <file> <R,G,B> <x> <y> [<x> <y>...]: a fresh picture of the
# screen, kept in the file, has that colour at each point.
shot_shows() {
  local file="$1" colour="$2" p
  shift 2
  import -display "$DISP" -window root "$file" 2> /dev/null || return 1
  while (($#)); do
    p="$(pixel "$file" "$1" "$2")"
    [[ "$p" == "$colour" ]] || return 1
    shift 2
  done
}
# The screen inside the product's path is watched by screen-watch
# (demo/panel), beside the path: each watch runs from before tavrix's exec
# in a process of its own and grabs its points every 5 ms, so that a
# picture cannot miss a screen that is up only for a moment (on a fast
# machine the browser covers snoval a fraction of a second after it
# appeared). WATCH_SECS bounds a watch; watch_ready waits for each watch's
# first grab, before the path.
WATCH_SECS=60
WATCH_OUTS=()
watch_ready() {
  local out
  for out in "${WATCH_OUTS[@]}"; do
    wait_for 10 test -s "$out.out" || { fail "screen-watch did not start ($out)"; sed 's/^/    /' "$out.err"; }
  done
}
# watch_shot <name> <what> <check> <R,G,B> <WxH> <x> <y> [<x> <y>...]: a
# watch in the background keeps the first picture of the whole screen that
# shows the colour in the areas of that size at those points, into
# $SHOTS/panel-N-<name>.png once the path is over; <check> (a function given
# the picture, or "") then tells whether it shows what is asked. The
# stage's cues never wait for a picture: a job ends only once the path is
# over, so that a wait for one inside the path cannot pass unnoticed (it
# would hold the path until the job gives up, SHOT_HOLD seconds, longer
# than a watch, and that is a failure). shots_report says what each showed
# and fails the others.
SHOT_JOBS=()
SHOT_HOLD=$((WATCH_SECS + 30))
watch_shot() {
  SHOT_N=$((SHOT_N + 1))
  local file="$SHOTS/panel-$SHOT_N-$1.png" what="$2" check="$3" out="$RUN/watch-$1" colour="$4" area="$5"
  shift 5
  (
    "$BUILD/demo/panel/screen-watch" -d "$DISP" -t "$WATCH_SECS" -p 5 -a "$area" -o "$out.ppm" "$colour" "$@" \
      > "$out.out" 2> "$out.err" < /dev/null &
    watch=$!
    trap 'kill "$watch" 2> /dev/null; exit 1' TERM
    result=held
    if wait_for "$SHOT_HOLD" test -e "$PATH_OVER"; then
      # Once the path is over the watched screen is covered for good.
      kill "$watch" 2> /dev/null
      status=0
      wait "$watch" || status=$?
      if ((status == 0)) && grep -q '^shown ' "$out.out"; then
        result=failed
        if convert "ppm:$out.ppm" "$file" 2> /dev/null; then
          result=ok
          [[ -z "$check" ]] || "$check" "$file" || result=unlike
        fi
      elif ((status == 3)); then
        result=failed
      else
        result=missed
      fi
    fi
    echo "$result" > "$out.result"
  ) 7>&- &
  PIDS+=($!)
  SHOT_JOBS+=("$!|$file|$what|$out")
  WATCH_OUTS+=("$out")
}
shots_report() {
  local job pid file what out
  for job in "${SHOT_JOBS[@]}"; do
    IFS='|' read -r pid file what out <<< "$job"
    wait "$pid" 2> /dev/null
    case "$(cat "$out.result" 2> /dev/null)" in
      ok) say "screenshot ($what): $file" ;;
      missed) fail "not on the screen: $what" ;;
      unlike) fail "the first picture that showed it is not $what (screenshot: $file)" ;;
      held) fail "the product's path waited for the screenshot ($what): $file" ;;
      *) fail "screenshot $file could not be taken"; sed 's/^/    /' "$out.err" ;;
    esac
  done
}
# The stage's timeline: step <text> says the text and notes the time it
# starts, on the clock of STAGE_START.
STEPS=()
step() {
  STEPS+=("$EPOCHREALTIME"$'\t'"$*")
  say "$*"
}
timeline() {
  say "timeline of the stage (seconds from its start; the product's path from tavrix's exec):"
  printf '%s\n' "${STEPS[@]}" | sort -s -t$'\t' -k1,1g | awk -F'\t' -v a="$STAGE_START" -v p="${PATH_START:-}" '{
    printf "    %6.2f  %s  %s\n", $1 - a, (p != "" && $1 >= p) ? sprintf("%+6.2f", $1 - p) : "      ", $2 }'
}

# The runtime's end of the link exists before the link daemon starts: rtsim
# takes its requests from a FIFO that this script keeps open.
step "rtsim: the runtime's end of the link (shared memories and event in the panel's /dev/shm)"
mkfifo "$RUN/rtsim.in"
exec 7<> "$RUN/rtsim.in"
RTSIM_OUT="$RUN/rtsim.out"
setsid "$BUILD/platform/rtsim/rtsim" -k -w 120000 > "$RTSIM_OUT" 2> "$RUN/rtsim.err" < "$RUN/rtsim.in" 7>&- &
PIDS+=($!)
wait_for 10 grep -qx 'rtsim: ready' "$RTSIM_OUT" || { fail "rtsim did not start"; exit 1; }

# The product's path: from tavrix's exec to the visualisation painted. In
# it the demo only plays the service manager (it starts the units' programs
# as soon as the daemon starts the units), the starter of the idle screen
# (once the link daemon is on the bus) and the runtime (it sends its status
# as soon as the link daemon can take it, and its configuration once the
# idle screen is up, as a runtime whose boot outlasts the idle screen's
# start); its screenshots are taken beside it. The demo looks for its cues
# every 10 ms (react), as a service manager that is told reacts at once.
react() { WAIT_STEP=0.01 wait_for "$@"; }

# What the path shows, watched from before it: snoval inside ordane, its
# first picture with the boot logo at the top-left corner; snoval at the
# hand-over, its first picture with the runtime's state RUN (the status 4
# of the runtime's configuration: a dark green word in the bottom-right
# corner); snoval shows it until the link daemon ends it (4 s after the
# apply), and the browser paints over it meanwhile.
watch_shot idlescreen "snoval inside ordane: the boot logo and the runtime's state" snoval_screen \
  "$LOGO_COLOUR" 1x1 2 2
watch_shot runtime-ready "snoval with the runtime's state, at the hand-over" logo_shown 0,128,0 160x50 1100 750
# The end of the product's path: the visualisation (its colour at two
# corners) on the screen. screen-watch grabs the two points every 5 ms and
# gives the time right after the first grab that showed them and the time
# right before the last grab without them.
VISU_COLOUR="27,94,32"
VISU_WATCH="$RUN/watch-visu"
"$BUILD/demo/panel/screen-watch" -d "$DISP" -t "$WATCH_SECS" -p 5 "$VISU_COLOUR" 1270 790 2 2 \
  > "$VISU_WATCH.out" 2> "$VISU_WATCH.err" < /dev/null 7>&- &
VISU_WATCH_PID=$!
PIDS+=($VISU_WATCH_PID)
WATCH_OUTS+=("$VISU_WATCH")
watch_ready

PATH_START="$EPOCHREALTIME"
step "starting tavrix -c demo/panel/config.xml"
LOG="$RUN/tavrix.log"
setsid "$BUILD/daemon/tavrix" -l debug -p "$LOG" -c "$ROOT/demo/panel/config.xml" > "$RUN/tavrix.out" 2>&1 7>&- &
TAVRIX_PID=$!

# The display server's unit: the compositor.
if react 30 unit_started ordane.service; then
  step "the daemon started the unit ordane.service: the demo starts ordane (socket /mnt/demo/xdg/wayland-panel)"
else
  fail "the daemon did not start the display server's unit"
fi
env DISPLAY="$DISP" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=/mnt/demo/xdg "${GUI_ENV[@]}" \
  setsid "$BUILD/compositor/ordane" --wayland-socket-name wayland-panel > "$RUN/ordane.out" 2>&1 < /dev/null 7>&- &
ORDANE_PID=$!
PIDS+=($ORDANE_PID)
ordane_ready() {
  [[ "$(busctl --address="$USER_ADDR" get-property com.kestrova.Ordane /com/kestrova/Ordane com.kestrova.Ordane Ready \
    2> /dev/null)" == "b true" ]]
}
if react 30 ordane_ready; then
  # Its clients run as other users too (the browser as nobody).
  chmod 0711 /mnt/demo/xdg
  chmod 0777 /mnt/demo/xdg/wayland-panel
  step "ordane is ready (pid $ORDANE_PID)"
else
  fail "ordane did not become ready"
  sed 's/^/    /' "$RUN/ordane.out"
fi

if react 30 unit_started melvok.service; then
  step "the daemon started the unit melvok.service: the demo starts melvok"
else
  fail "the daemon did not start the link daemon's unit"
fi
setsid "$BUILD/link/melvok" > "$RUN/melvok.out" 2> "$RUN/melvok.err" < /dev/null 7>&- &
MELVOK_PID=$!
PIDS+=($MELVOK_PID)
if grep -q 'Startup finished' "$LOG"; then
  say "tavrix is up (pid $TAVRIX_PID); its start application is the link daemon's unit (start mode 3)"
else
  fail "tavrix started its start application before it finished its start-up"
  sed 's/^/    /' "$LOG" | tail -n 30
fi
if react 30 has_name "$USER_ADDR" com.kestrova.melvok; then
  step "melvok is on the bus"
else
  fail "com.kestrova.melvok did not appear"
  sed 's/^/    /' "$RUN/melvok.out" "$RUN/melvok.err"
fi

step "starting snoval as a Wayland client of ordane (no arguments: its settings come from the link daemon)"
mkdir -p "$RUN/snoval-xdg" && chmod 0700 "$RUN/snoval-xdg"
env QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY=/mnt/demo/xdg/wayland-panel XDG_RUNTIME_DIR="$RUN/snoval-xdg" \
  QT_WAYLAND_DISABLE_WINDOWDECORATION=1 "${GUI_ENV[@]}" \
  setsid "$BUILD/idlescreen/snoval" > "$RUN/snoval.log" 2>&1 < /dev/null 7>&- &
SNOVAL_PID=$!
PIDS+=($SNOVAL_PID)

step "the runtime boots: rtsim sends its status 1 (BOOT)"
echo "01 01 01" >&7
# The idle screen is up before the browser, which then lies above it.
if react 30 has_name "$USER_ADDR" com.kestrova.Snoval; then
  step "snoval is on the bus"
else
  fail "com.kestrova.Snoval did not appear"
fi
# It takes its name before it puts its screen up, and logs the screen once shown.
if react 30 grep -q '^Snoval: screen ' "$RUN/snoval.log"; then
  step "snoval shows its screen"
else
  fail "snoval did not show its screen"
fi

VISU="http://localhost/visu/index.html"
step "the runtime sends its configuration: configure 127.0.0.1 VisuURL=$VISU"
say "  (address, status 4, the visualisation's address, time, apply)"
echo "configure 127.0.0.1 VisuURL=$VISU" >&7
if react 30 grep -q '^configure apply: ' "$RTSIM_OUT"; then
  step "the runtime's configuration is taken: melvok hands over (the browser as the start application, the"
  say "  daemon reloads) and ends snoval 4 s later"
  grep -q '^reply: 01$' "$RTSIM_OUT" || fail "the runtime's status got no reply"
  [[ "$(grep -c '^configure .* ok$' "$RTSIM_OUT")" == 5 ]] || fail "a step of the configuration got the wrong reply"
else
  fail "the runtime's configuration got no replies"
fi

# The visualisation is painted while the idle screen still waits for its end.
PAINTED=0
if react 60 grep -q 'GET /visu/index.html' "$WEB_LOG"; then
  step "the browser asks the runtime's web server for the visualisation"
fi
if wait "$VISU_WATCH_PID" && read -r _ PAINTED_AT LAST_WITHOUT _ < <(grep '^shown ' "$VISU_WATCH.out") \
    && [[ -n "$PAINTED_AT" ]]; then
  PAINTED=1
  STEPS+=("$PAINTED_AT"$'\t'"the visualisation painted full screen (right after the first grab that showed it)")
else
  sed 's/^/    /' "$VISU_WATCH.err"
fi
touch "$PATH_OVER"
# The watched pictures of the path in its timeline: a watch that kept one
# has ended by now.
for job in "${SHOT_JOBS[@]}"; do
  IFS='|' read -r _ _ what out <<< "$job"
  read -r _ at _ < <(grep '^shown ' "$out.out" 2> /dev/null) \
    && STEPS+=("$at"$'\t'"on the screen: $what (right after the first grab that showed it)")
done
if ((PAINTED)); then
  # scripts/bench reads these lines.
  say "$(awk -v a="$PATH_START" -v b="$PAINTED_AT" \
    'BEGIN { printf "from tavrix'"'"'s exec to the visualisation painted: %.2f s (goal: below 3 s)", b - a }')"
  say "$(awk -v a="$STAGE_START" -v b="$PAINTED_AT" \
    'BEGIN { printf "from the start of the stage to the visualisation painted: %.2f s", b - a }')"
  if [[ "$LAST_WITHOUT" == - ]]; then
    say "  the first grab of the screen showed it already (the watch started too late to time it)"
    fail "the visualisation was on the screen before its watch began"
  else
    say "$(awk -v a="$LAST_WITHOUT" -v b="$PAINTED_AT" \
      'BEGIN { printf "  painted between the last grab without it and the first with it: %.3f s", b - a }')"
  fi
  screenshot browser "plumex full screen inside ordane on the runtime's visualisation"
  ua="$(sed -n 's/.*"GET \/ua?\([^ ]*\) HTTP.*/\1/p' "$WEB_LOG" | head -n1)"
  [[ -n "$ua" ]] && say "  its user agent: $(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]))' "$ua")"
else
  screenshot browser "the screen after the hand-over"
  fail "the visualisation is not on the screen full size"
  tail -n 20 "$WEB_LOG" | sed 's/^/    /'
fi
timeline

say "the hand-over in detail:"
say "  melvok's settings of the idle screen: ShowLogos $(melvok_prop ShowLogos), ShowZrStatus $(melvok_prop ShowZrStatus),"
say "  StatusText $(melvok_prop StatusText)"
if wait_for 30 grep -q 'Web started' "$LOG"; then
  say "  tavrix's log since its start-up (the saves of melvok's start and apply, the reload, the browser):"
  sed -n '/Startup finished/,$p' "$LOG" | grep -E 'saveCfg|readCfg: XML Load|Web started' | sed 's/^/    /'
else
  fail "the daemon did not start the browser"
fi
say "  start mode $(tavrix_call GetParamInt u 0 2> /dev/null), SelectedFavoriteWeb $(tavrix_call GetParamString u 90 \
  2> /dev/null)"
grep -q 'RestartUnit "browser-cert.service" "replace"' "$SYS_CALLS" \
  && say "  the daemon restarted the unit browser-cert.service before the browser (no program behind it here)"
plumex_pid() { pgrep -u nobody -f '^/mnt/demo/plumex ' | head -n1; }
plumex_up() { [[ -n "$(plumex_pid)" ]]; }
if wait_for 30 plumex_up; then
  PLX_PID="$(plumex_pid)"
  say "  the browser, started by tavrix as nobody (pid $PLX_PID):"
  tr '\0' ' ' < "/proc/$PLX_PID/cmdline" | sed 's/^/    /'
  echo
  grep -q -- "-u=http://127.0.0.1/visu/index.html" "/proc/$PLX_PID/cmdline" \
    || fail "the browser was not sent to the runtime's visualisation"
else
  fail "no browser process"
fi
shots_report

if wait_for 30 bash -c "! kill -0 $SNOVAL_PID 2> /dev/null"; then
  status=0
  wait "$SNOVAL_PID" || status=$?
  say "snoval ended with Exit from the link daemon (exit status $status)"
  ((status == 0)) || fail "snoval exit status $status"
  has_name "$USER_ADDR" com.kestrova.Snoval && fail "com.kestrova.Snoval is still on the bus"
else
  fail "snoval was not ended by the link daemon"
fi

say "requests to the runtime's web server (snoval's polls of the diagnostics page, the browser's page):"
sed -nE 's/^"(GET [^? ]*)[^"]*" ([0-9]+) .*$/\1 \2/p' "$WEB_LOG" | sort | uniq -c | sed 's/^/    /'
grep -q 'GET /wdx/index.html' "$WEB_LOG" || fail "snoval did not poll the runtime's diagnostics page"
no_daemon_errors

if ((ONCE == 0)); then
  touch "$RUN/handed-over"
  say "the panel stays up (ordane on $DISP); talk to it:"
  say "  busctl --address=$SYS_ADDR call com.kestrova.tavrix /com/kestrova/tavrix com.kestrova.tavrix GetParamInt u 0"
  say "  busctl --address=$USER_ADDR get-property com.kestrova.melvok /com/kestrova/melvok com.kestrova.melvok StatusZr"
  wait "$TAVRIX_PID"
  exit "$FAILED"
fi

say "stopping tavrix (SIGTERM): it stops the browser"
kill -TERM "$TAVRIX_PID" 2> /dev/null
status=0
wait "$TAVRIX_PID" || status=$?
TAVRIX_PID=""
((status == 0)) || fail "tavrix exit status $status"
if [[ -n "$PLX_PID" ]]; then
  wait_for 10 bash -c "! kill -0 $PLX_PID 2> /dev/null" || fail "the browser still runs"
fi
# ordane without clients again (snoval ended before): the empty screen.
SHOT_N=$((SHOT_N + 1))
EMPTY_SHOT="$SHOTS/panel-$SHOT_N-compositor.png"
if wait_for 10 shot_shows "$EMPTY_SHOT" "0,0,0" 640 400; then
  say "screenshot (ordane after its clients ended: an empty screen): $EMPTY_SHOT"
else
  fail "ordane's screen is not empty after its clients ended (screenshot: $EMPTY_SHOT)"
fi
kill -TERM "$MELVOK_PID" 2> /dev/null
status=0
wait "$MELVOK_PID" || status=$?
((status == 0)) || fail "melvok exit status $status"
kill -TERM "$ORDANE_PID" 2> /dev/null
wait "$ORDANE_PID" 2> /dev/null
exec 7>&-
if ((FAILED)); then
  say "the whole panel: FAILED (logs in $RUN)"
  exit 1
fi
say "the whole panel: the hand-over happened"
exit 0
