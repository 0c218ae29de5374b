#!/usr/bin/python3
"""FTP server for the tests: one user, a root directory, no anonymous login.

Commands are decoded as GBK, so a GBK file name lands on disk under its
Unicode name. Every command line arrives raw in the command log (the PASS
argument masked), one line each. The bound port is printed on stdout as
"PORT <n>" once the server listens; nothing else is written there.
"""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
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

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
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
