#!/usr/bin/python3
"""FTP server for the tests: one user, a root directory, no anonymous login.

Commands are decoded as GBK, so a GBK file name lands on disk under its
Unicode name. Every command line arrives raw in the command log (the PASS
argument masked), one line each. The bound port is printed on stdout as
"PORT <n>" once the server listens; nothing else is written there.
"""
import argparse
import logging
import socket
import struct
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    # Hostile modes, each for the first upload only so that the next works:
    # "refuse-stor" answers STOR with 553, "drop-data" resets the data
    # connection after 64 KiB have arrived. Other modes hold for the whole
    # run: "throttled" reads uploads at about 64 KiB/s, "no-list" refuses
    # listings while deleting still works.
    parser.add_argument("--mode", default="")
    args = parser.parse_args()

    # pyftpdlib logs to stderr; keep it to warnings so test output stays short.
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)

    command_log = open(args.log, "ab", buffering=0)

    class Handler(FTPHandler):
        def decode(self, raw):
            if raw[:5].upper() == b"PASS ":
                command_log.write(b"PASS ***\n")
            else:
                command_log.write(raw + b"\n")
            return raw.decode("gbk", self.unicode_errors)

    hostile = {"left": 1}

    if args.mode == "refuse-stor":
        def ftp_STOR(self, file, mode="w"):
            if hostile["left"] > 0:
                hostile["left"] -= 1
                self.respond("553 Refused by the test server.")
                return
            return FTPHandler.ftp_STOR(self, file, mode)
        Handler.ftp_STOR = ftp_STOR

    if args.mode == "drop-data":
        class DroppingDTP(DTPHandler):
            def handle_read(self):
                DTPHandler.handle_read(self)
                if hostile["left"] > 0 and self.tot_bytes_received >= 65536:
                    hostile["left"] -= 1
                    # Linger 0: the client sees a reset, not an orderly end.
                    self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                    self._resp = ("426 Connection reset; transfer aborted.", logging.warning)
                    self.close()
            handle_read_event = handle_read
        Handler.dtp_handler = DroppingDTP

    if args.mode == "throttled":
        class SlowDTP(ThrottledDTPHandler):
            read_limit = 65536

            # A fixed receive buffer, as on a real network: grown by the
            # kernel on loopback it would take megabytes ahead of the throttle.
            def __init__(self, sock, cmd_channel):
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
                ThrottledDTPHandler.__init__(self, sock, cmd_channel)
        Handler.dtp_handler = SlowDTP

    authorizer = DummyAuthorizer()
    perm = "eradfmwMT" if args.mode == "no-list" else "elradfmwMT"
    authorizer.add_user(args.user, args.password, args.root, perm=perm)
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    # Failed logins are answered at once; the tests try several.
    Handler.auth_failed_timeout = 0.05

    server = FTPServer(("127.0.0.1", args.port), Handler)
    sys.stdout.write("PORT %d\n" % server.address[1])
    sys.stdout.flush()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    main()
