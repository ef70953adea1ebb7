"""The LDAP line of the WebAdmin Access page in the real server (not logging everything, so
the log level counts): the channel limit and log level posted with the form token are stored
and take effect on LDAP clients."""

import socket
import unittest

from admin_pages import field, form_fields, result, with_fields
from pelum_plist import read_plist
from pelum_server import free_port, wait_until
from pelum_web import WebClient, WebSites, form_token

BIND = b"\x30\x0c\x02\x01\x01\x60\x07\x02\x01\x03\x04\x00\x80\x00"
UNBIND = b"\x30\x05\x02\x01\x02\x42\x00"


def bound(port):
    """A connection whose anonymous bind was answered, or None."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    except OSError:
        return None
    try:
        sock.sendall(BIND)
        if len(sock.recv(64)) > 0:
            return sock
    except OSError:
        pass
    sock.close()
    return None


class LDAPAccessLine(unittest.TestCase):
    def test_channels_and_log_level_take_effect(self):
        sites = WebSites(log_all=False).start()
        try:
            server = sites.server
            port = free_port()
            server.write_settings("LDAP", {"LogLevel": "2", "Listener": {"MaxInputChannels": "10", "Ports": [
                {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
            sites.restart()
            self.assertTrue(server.wait_for_log(r"LDAP .*accepting connections on port %d\(" % port, 30))
            admin = WebClient(sites.admin, user="postmaster", password=sites.password)
            path = "/Settings/Access.html"
            page = admin.get(path)
            shown = form_fields(page.text)
            self.assertEqual(field(shown, "LDAPChannels"), "10")
            # Without the form token nothing is stored.
            refused = admin.post(path, with_fields(shown, Update="1", LDAPChannels="1"))
            self.assertNotEqual(result(refused.text), "Updated")
            answer = admin.post(path, with_fields(shown, Update="1", LDAPChannels="1", LDAPLog="5"),
                                token=form_token(page.text))
            self.assertEqual(result(answer.text), "Updated")
            stored = read_plist(server.path("Settings", "LDAP.settings"))
            self.assertEqual(stored["LogLevel"], "5")
            self.assertEqual(stored["Listener"]["MaxInputChannels"], "1")
            first = wait_until(lambda: bound(port), 10)
            self.assertIsNotNone(first)
            try:
                second = bound(port)
                self.assertIsNone(second)
            finally:
                first.sendall(UNBIND)
                first.close()
            mark = server.log_mark()
            again = wait_until(lambda: bound(port), 10)
            self.assertIsNotNone(again)
            again.sendall(UNBIND)
            again.close()
            # Level 5 logs each request (never a bind).
            self.assertTrue(server.wait_for_log(r"LDAPI-\d+\(.*\) input request\(5\)", 10))
            self.assertNotRegex(server.log_text_since(mark), r"input request\(12\)")
        finally:
            sites.stop()


if __name__ == "__main__":
    unittest.main()
