# Kiosk browser: plumex started as the daemon starts it (full screen, start
# address, developer mode off) on a small local page, under an X server of
# its own when there is no display (in a window on $DISPLAY otherwise). The
# page shows the user agent plumex built from the daemon's answers; a
# screenshot goes into the run folder.
PLX_BIN="$BUILD/browser/plumex"
PLX_WWW="$RUN/www"
PLX_LOG="$RUN/plumex.log"
PLX_SHOT="$RUN/plumex.png"

plx_page_colour="srgb(32,96,160)"
mkdir -p "$PLX_WWW" "$RUN/plumex-home"
cat > "$PLX_WWW/index.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Panel</title>
<style>html,body{margin:0;height:100%;background:#2060a0;color:#fff;font-family:sans-serif}
h1{margin:0;padding:40px 40px 10px}p{padding:0 40px;font-size:18px;word-break:break-all}</style></head>
<body><h1>plumex on the panel</h1><p id="ua"></p>
<script>
document.getElementById('ua').textContent = navigator.userAgent;
fetch('/ua?' + encodeURIComponent(navigator.userAgent));
</script></body></html>
HTML

# The page's server on a free port of 127.0.0.1.
/usr/bin/python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$PLX_WWW" > "$RUN/www.out" 2> "$RUN/www.log" < /dev/null &
PIDS+=($!)
plx_port() { sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$RUN/www.out"; }
plx_serving() { [[ -n "$(plx_port)" ]]; }
if ! wait_for 10 plx_serving; then
  fail "the page server did not start"
else
  PLX_URL="http://127.0.0.1:$(plx_port)/index.html"

  # A display: the caller's, or an X server of our own.
  PLX_DISPLAY="${DISPLAY:-}"
  plx_env=()
  if [[ -z "$PLX_DISPLAY" ]]; then
    start_xvfb browser && PLX_DISPLAY="$XVFB_DISPLAY"
    say "X server of its own: $PLX_DISPLAY (Xvfb)"
    # Software rendering: nothing to accelerate on a virtual screen.
    plx_env+=(QT_XCB_GL_INTEGRATION=none QT_QUICK_BACKEND=software)
  fi

  # The environment file the browser reads at start.
  mkdir -p /mnt/config
  echo "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu" > /mnt/config/plumex
  say "environment file /mnt/config/plumex: $(cat /mnt/config/plumex)"

  say "starting plumex -f=true -u=$PLX_URL (the daemon's option set)"
  env "${plx_env[@]}" DISPLAY="$PLX_DISPLAY" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 \
    XDG_CONFIG_HOME="$RUN/plumex-home" XDG_DATA_HOME="$RUN/plumex-home" XDG_CACHE_HOME="$RUN/plumex-home" \
    XDG_RUNTIME_DIR="$RUN/plumex-home" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}suppressions=$ROOT/tests/asan-gui.supp" \
    LSAN_OPTIONS="suppressions=$ROOT/tests/lsan-gui.supp:print_suppressions=0" \
    setsid "$PLX_BIN" -f=true -u="$PLX_URL" --ShowBootlogo=false --AnimationConf=0,0,0 -k=false -d=false -p=0 \
    -z=false > "$PLX_LOG" 2>&1 < /dev/null &
  PLX_PID=$!
  PIDS+=($PLX_PID)

  if wait_for 60 grep -q 'GET /ua?' "$RUN/www.log"; then
    plx_ua="$(sed -n 's/.*"GET \/ua?\([^ ]*\) HTTP.*/\1/p' "$RUN/www.log" | head -n1)"
    plx_ua="$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]))' "$plx_ua")"
    say "page loaded; its user agent: $plx_ua"
    [[ "$plx_ua" == *" KvrPanel/1.0 ("*";)" ]] || fail "the user agent lacks the panel's product token"
    plx_painted() {
      DISPLAY="$PLX_DISPLAY" import -window root "$PLX_SHOT" 2> /dev/null &&
        [[ "$(convert "$PLX_SHOT" -format '%[pixel:p{2,2}]' info: 2> /dev/null)" == "$plx_page_colour" ]]
    }
    if wait_for 30 plx_painted; then
      say "screenshot: $PLX_SHOT"
    else
      fail "the page did not appear on the screen"
    fi
  else
    fail "plumex did not load its start page"
    sed 's/^/    /' "$PLX_LOG"
  fi

  if ((ONCE)); then
    kill -TERM "$PLX_PID" 2> /dev/null || true
    wait "$PLX_PID" 2> /dev/null || true
  fi
fi
