#!/usr/bin/python3
"""An https page server on 127.0.0.1 for the web front's browser tests.

pageServer.py CERT KEY WEBSOCKET_PORT: prints "port N" once it listens, serves
at "/" a page that opens wss://localhost:WEBSOCKET_PORT/ and reports what
became of it, and prints "report KIND" for every POST to /report/KIND (from
the page or the test extension). Runs until it is stopped.
"""
import http.server
import ssl
import sys

PAGE = """<html><body><script>
const socket = new WebSocket("wss://localhost:%d/");
const report = (kind) => fetch("/report/" + kind, {method: "POST"});
socket.onopen = () => report("page-open");
socket.onclose = (event) => report("page-close-" + event.code);
</script></body></html>
"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (PAGE % self.server.web_socket_port).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        if self.path.startswith("/report/"):
            print("report", self.path[len("/report/"):], flush=True)
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


def main():
    cert, key, web_socket_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.web_socket_port = web_socket_port
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


main()
