#!/usr/bin/env python3
"""HTTPS servers on 127.0.0.1 beside the Windows transport's test program, which has no TLS
server of its own (no OpenSSL on Windows). CTest starts them before the program and stops them
after it (setup and cleanup fixtures).

  tls_server.py start DIR   makes a test CA and two server certificates signed by it, serves
                            HTTPS in the background and writes DIR/servers.json:
                            {"good": PORT, "wrong_name": PORT, "ca": PATH, "key": PATH}
  tls_server.py stop DIR    stops the servers started for DIR

"good" presents a certificate for 127.0.0.1 and localhost; "wrong_name" one for another name.
Every request a server reads is appended to DIR/requests.log ("PORT METHOD PATH").
"""
import http.server
import json
import os
import signal
import ssl
import subprocess
import sys
import threading


def openssl(log, *arguments):
    subprocess.run(["openssl", *arguments], check=True, stdout=log, stderr=log)


def make_certificates(directory):
    rsa = ["-newkey", "rsa:2048", "-nodes"]
    with open(os.path.join(directory, "openssl.log"), "w") as log:
        ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
        openssl(log, "req", "-x509", *rsa, "-keyout", ca_key, "-out", ca, "-days", "3650",
                "-subj", "/CN=tarlo windows test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        for name, alt_names in (("good", "IP:127.0.0.1,DNS:localhost"),
                                ("wrong_name", "DNS:wrong.tarlo.example")):
            extensions = os.path.join(directory, name + ".ext")
            with open(extensions, "w") as file:
                file.write("basicConstraints=critical,CA:FALSE\n"
                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth\n"
                           "subjectAltName=" + alt_names + "\n")
            key = os.path.join(directory, name + ".key")
            request = os.path.join(directory, name + ".csr")
            openssl(log, "req", *rsa, "-keyout", key, "-out", request, "-subj", "/CN=" + name)
            openssl(log, "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
                    "-set_serial", "2" if name == "good" else "3", "-days", "825",
                    "-extfile", extensions, "-out", os.path.join(directory, name + ".pem"))
    return ca


def serve(directory):
    log_lock = threading.Lock()
    log_path = os.path.join(directory, "requests.log")
    open(log_path, "w").close()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *arguments):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with log_lock, open(log_path, "a") as log:
                log.write("%d %s %s\n" % (self.server.server_port, self.command, self.path))
            close = self.path.startswith("/close")
            reply = b"closed" if close else body
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(reply)))
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(reply)

        do_GET = do_POST = answer

    ports = {}
    for name in ("good", "wrong_name"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(directory, name + ".pem"),
                                os.path.join(directory, name + ".key"))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        server.socket = context.wrap_socket(server.socket, server_side=True)
        ports[name] = server.server_address[1]
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return ports


def start(directory):
    os.makedirs(directory, exist_ok=True)
    ca = make_certificates(directory)
    read_end, write_end = os.pipe()
    if os.fork() == 0:  # the server, in the background
        os.close(read_end)
        os.setsid()
        ports = serve(directory)
        with open(os.path.join(directory, "servers.pid"), "w") as file:
            file.write(str(os.getpid()))
        with open(os.path.join(directory, "servers.json"), "w") as file:
            json.dump({**ports, "ca": ca, "key": os.path.join(directory, "good.key")}, file)
        devnull = os.open(os.devnull, os.O_RDWR)
        for stream in (0, 1, 2):
            os.dup2(devnull, stream)
        os.write(write_end, b"ready")
        os.close(write_end)
        threading.Event().wait()
    os.close(write_end)
    ready = os.read(read_end, 5)
    if ready != b"ready":
        sys.exit("the TLS servers did not start")
    print("TLS servers ready:", open(os.path.join(directory, "servers.json")).read())


def stop(directory):
    try:
        with open(os.path.join(directory, "servers.pid")) as file:
            os.kill(int(file.read()), signal.SIGTERM)
    except (FileNotFoundError, ProcessLookupError, ValueError):
        pass


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
