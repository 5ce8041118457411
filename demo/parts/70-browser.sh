# Kiosk browser: plumex started as the daemon starts it (full screen, start
# address, developer mode off, boot logo on) on a small local page, under an
# X server of its own when there is no display (in a window on $DISPLAY
# otherwise). The start page holds back until the boot logo has been seen:
# plumex shows the logo and its animation from /mnt/config meanwhile. The
# page shows the user agent plumex built from the daemon's answers.
# Screenshots of both go into the pictures' folder ($SHOT_DIR).
PLX_BIN="$BUILD/browser/plumex"
PLX_WWW="$RUN/www"
PLX_LOG="$RUN/plumex.log"
PLX_SHOT="$SHOT_DIR/plumex.png"
PLX_LOGO_SHOT="$SHOT_DIR/plumex-bootlogo.png"
PLX_RELEASE="$RUN/www.release"

plx_page_colour="32,96,160"
plx_logo_colour="32,48,64"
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

# The boot logo (a gzip-compressed bitmap) and its animation, as the
# daemon's file service leaves them in /mnt/config.
make_boot_logo
say "boot logo /mnt/config/QXALogo.bmp.gz (480 x 140), animation /mnt/config/QXALogoA.gif (48 x 48, 4 frames) at 400,200"

# The page's server on a free port of 127.0.0.1. Its start page waits for
# the release file (a web application that is still starting).
cat > "$RUN/www.py" <<'PY'
import functools, http.server, os, sys, time
www, release = sys.argv[1], sys.argv[2]
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/index.html'):
            end = time.time() + 60
            while not os.path.exists(release) and time.time() < end:
                time.sleep(0.1)
        super().do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=www))
print('Serving HTTP on 127.0.0.1 port %d' % server.server_address[1], flush=True)
server.serve_forever()
PY
/usr/bin/python3 -u "$RUN/www.py" "$PLX_WWW" "$PLX_RELEASE" > "$RUN/www.out" 2> "$RUN/www.log" < /dev/null &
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
    start_xvfb browser || { fail "Xvfb did not start"; return 0; }
    PLX_DISPLAY="$XVFB_DISPLAY"
    say "X server of its own: $PLX_DISPLAY (Xvfb)"
    # Software rendering: nothing to accelerate on a virtual screen.
    plx_env+=(QT_XCB_GL_INTEGRATION=none QT_QUICK_BACKEND=software)
  fi

  # The environment file the browser reads at start.
  echo "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu" > /mnt/config/plumex
  say "environment file /mnt/config/plumex: $(cat /mnt/config/plumex)"

  say "starting plumex -f=true -u=$PLX_URL --ShowBootlogo=true --AnimationConf=400,200,0 (the daemon's option set)"
  gui_env
  env "${plx_env[@]}" DISPLAY="$PLX_DISPLAY" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 \
    XDG_CONFIG_HOME="$RUN/plumex-home" XDG_DATA_HOME="$RUN/plumex-home" XDG_CACHE_HOME="$RUN/plumex-home" \
    XDG_RUNTIME_DIR="$RUN/plumex-home" "${GUI_ENV[@]}" \
    setsid "$PLX_BIN" -f=true -u="$PLX_URL" --ShowBootlogo=true --AnimationConf=400,200,0 -k=false -d=false -p=0 \
    -z=false > "$PLX_LOG" 2>&1 < /dev/null &
  PLX_PID=$!
  PIDS+=($PLX_PID)

  # While the start page waits: the boot logo at the top-left corner.
  plx_logo_shown() {
    DISPLAY="$PLX_DISPLAY" import -window root "$PLX_LOGO_SHOT" 2> /dev/null &&
      [[ "$(pixel "$PLX_LOGO_SHOT" 2 2)" == "$plx_logo_colour" ]] &&
      [[ "$(pixel "$PLX_LOGO_SHOT" 420 220)" != "0,0,0" ]]
  }
  if wait_for 60 plx_logo_shown; then
    say "boot logo on the screen while the start page loads; screenshot: $PLX_LOGO_SHOT"
  else
    fail "the boot logo did not appear"
    sed 's/^/    /' "$PLX_LOG"
  fi
  touch "$PLX_RELEASE"

  if wait_for 60 grep -q 'GET /ua?' "$RUN/www.log"; then
    plx_ua="$(sed -n 's/.*"GET \/ua?\([^ ]*\) HTTP.*/\1/p' "$RUN/www.log" | head -n1)"
    plx_ua="$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.unquote(sys.argv[1]))' "$plx_ua")"
    say "page loaded; its user agent: $plx_ua"
    [[ "$plx_ua" == *" KvrPanel/1.0 ("*";)" ]] || fail "the user agent lacks the panel's product token"
    plx_painted() {
      DISPLAY="$PLX_DISPLAY" import -window root "$PLX_SHOT" 2> /dev/null &&
        [[ "$(pixel "$PLX_SHOT" 2 2)" == "$plx_page_colour" ]]
    }
    if wait_for 30 plx_painted; then
      say "the page replaced the boot logo; screenshot: $PLX_SHOT"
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
