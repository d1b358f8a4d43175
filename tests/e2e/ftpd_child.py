"""A pyftpdlib server for the end-to-end tests, run as a child process.

    ftpd_child.py PORT ROOT COMMAND_LOG [MASQUERADE_ADDRESS]

Users: anonymous (read-only, ROOT), "user"/"secret" (ROOT/home, full rights), "noread"/"pw" (ROOT,
may list but not read). Every command line received is appended to COMMAND_LOG, and each data
connection as "LOCAL_IP PEER_IP" to COMMAND_LOG.data. FTPD_LISTED_SIZES ("name=size,...") makes
listings give those sizes for the files of those names instead of their real ones.
FTPD_LATER_TYPE_REPLY ("421" or "530") answers every TYPE after a connection's first with that code,
as a server does that has ended the session: 421 then closes the connection, 530 keeps it open
with the session logged out.
"""
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

port, root, command_log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
masquerade = sys.argv[4] if len(sys.argv) > 4 else None
# Longer than 75 characters, so both answers come as "NNN-" replies of two lines.
LONG = "Welcome to the end-to-end test server; this line is long enough to be a multi-line reply."


class LoggingDTPHandler(DTPHandler):
    def __init__(self, sock, cmd_channel):
        with open(command_log + ".data", "a") as f:
            f.write("%s %s\n" % (sock.getsockname()[0], sock.getpeername()[0]))
        super().__init__(sock, cmd_channel)


LATER_TYPE_REPLY = os.environ.get("FTPD_LATER_TYPE_REPLY", "")
LISTED_SIZES = dict(item.split("=", 1) for item in os.environ.get("FTPD_LISTED_SIZES", "").split(",") if item)


class ListedSizesFS(AbstractedFS):
    def format_list(self, basedir, listing, ignore_err=True):
        for line in super().format_list(basedir, listing, ignore_err):
            fields = line.decode("utf8").split(None, 8)
            if len(fields) == 9 and fields[8].rstrip("\r\n") in LISTED_SIZES:
                fields[4] = LISTED_SIZES[fields[8].rstrip("\r\n")]
                line = " ".join(fields).encode("utf8")
            yield line


class LoggingHandler(FTPHandler):
    banner = LONG
    dtp_handler = LoggingDTPHandler
    abstracted_fs = ListedSizesFS

    types_seen = 0

    def ftp_TYPE(self, line):
        self.types_seen += 1
        if self.types_seen == 1 or not LATER_TYPE_REPLY:
            return super().ftp_TYPE(line)
        if LATER_TYPE_REPLY == "421":
            self.respond("421 Session ended.")
            self.close_when_done()
        else:
            self.authenticated = False
            self.username = ""
            self.respond("530 Not logged in.")

    def pre_process_command(self, line, cmd, arg):
        with open(command_log, "a") as f:
            f.write(line + "\n")
        return super().pre_process_command(line, cmd, arg)


authorizer = DummyAuthorizer()
authorizer.add_anonymous(root, msg_login=LONG)
authorizer.add_user("user", "secret", os.path.join(root, "home"), perm="elradfmwMT", msg_login=LONG)
authorizer.add_user("noread", "pw", root, perm="el", msg_login=LONG)
LoggingHandler.authorizer = authorizer
LoggingHandler.permit_foreign_addresses = False
if masquerade:
    LoggingHandler.masquerade_address = masquerade
server = FTPServer(("127.0.0.1", port), LoggingHandler)
server.serve_forever(handle_exit=True)
