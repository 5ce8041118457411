# The simulated runtime's web server: its visualisation (/visu/index.html)
# and its diagnostics page (/wdx/index.html), which the idle screen polls at
# the runtime's address. Serves on the address and port given (the whole
# panel's stage runs it on 127.0.0.1:80 in a network namespace of its own)
# and logs each request on standard error.
#   python3 runtime-web.py <address> <port>
import http.server
import sys

VISU = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Line 3</title>
<style>html,body{margin:0;height:100%;background:#1b5e20;color:#fff;font-family:sans-serif}
h1{margin:0;padding:48px 48px 8px;font-size:44px}p{padding:0 48px;font-size:22px}
.gauge{margin:24px 48px;width:480px;height:28px;background:#2e7d32;border:2px solid #fff}
.fill{width:62%;height:100%;background:#ffeb3b}</style></head>
<body><h1>Line 3: filling station</h1>
<p>Runtime visualisation served by the simulated runtime at <span id="host"></span></p>
<div class="gauge"><div class="fill"></div></div><p>Tank level 62 %</p>
<p id="ua" style="font-size:14px;opacity:.8"></p>
<script>
document.getElementById('host').textContent = location.host;
document.getElementById('ua').textContent = navigator.userAgent;
fetch('/ua?' + encodeURIComponent(navigator.userAgent));
</script></body></html>
"""

WDX = b"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Diagnostics</title></head>
<body style="font-family:sans-serif"><h1>Runtime diagnostics</h1><p>State: RUN</p></body></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split('?', 1)[0]
        if path in ('/visu/', '/visu/index.html'):
            body = VISU
        elif path in ('/wdx/', '/wdx/index.html'):
            body = WDX
        elif path == '/ua':
            body = b''
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write('%s\n' % (fmt % args))
        sys.stderr.flush()


server = http.server.ThreadingHTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
print('runtime web server on %s:%d' % server.server_address, flush=True)
server.serve_forever()
