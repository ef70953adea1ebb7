"""Remote POP with our own POP3 as the remote host: three records poll the same host at once
(a source of 2,000 messages in delete mode, one in leave mode, one with a wrong password). Every
message arrives once, byte for byte, in the account its record names; the delete-mode source
ends empty and the leave-mode source keeps all; leave mode takes only what is new across a
restart after the host lost a message; a wrong password is one logged failure and a delay, not
a storm of logins. With UseAPOP on, a greeting without a time stamp gets USER and PASS;
pulled mail passes the account's rules."""

import imaplib
import re
import time
import unittest

from pelum_server import free_port, wait_until
from rpop_support import RPOPServer, after_received, listener, message, record, records


def append_all(port, account, password, texts):
    client = imaplib.IMAP4("127.0.0.1", port)
    try:
        client.login(account, password)
        for text in texts:
            typ, _ = client.append("INBOX", None, None, text)
            assert typ == "OK", typ
    finally:
        client.logout()


def expunge_first(port, account, password):
    client = imaplib.IMAP4("127.0.0.1", port)
    try:
        client.login(account, password)
        client.select("INBOX")
        client.store("1", "+FLAGS", "\\Deleted")
        client.expunge()
    finally:
        client.logout()


def mailbox(port, account, password, name):
    client = imaplib.IMAP4("127.0.0.1", port)
    try:
        client.login(account, password)
        typ, data = client.select(name)
        assert typ == "OK", data
        return [client.fetch(str(n), "(BODY.PEEK[])")[1][0][1] for n in range(1, int(data[0]) + 1)]
    finally:
        client.logout()


def serve_pop(ours):
    """Our own POP3 on a free port of the server under test, as the remote: its host:port."""
    pop_port = free_port()
    ours.server.write_settings("POP", {"Listener": listener(pop_port)})
    ours.restart()
    assert ours.server.wait_for_log(r" POP .*accepting connections on port %d" % pop_port)
    return "127.0.0.1:%d" % pop_port


class RemotePOPFromOurPOP(unittest.TestCase):
    def test_records_polling_one_host_at_once(self):
        many = [message(i, 100) for i in range(2000)]
        kept = [message(3000 + i, 3000) for i in range(3)]
        with RPOPServer(rpop={"FailedSessionDelay": "40s"}) as ours:
            host = serve_pop(ours)
            admin = ours.admin()
            for name in ("src1", "src2", "src3", "dst1", "dst2", "dst3"):
                admin.ok("CREATEACCOUNT %s {Password = %spw;}" % (name, name))
            append_all(ours.imap_port, "src1", "src1pw", many)
            append_all(ours.imap_port, "src2", "src2pw", kept)
            mark = ours.server.log_mark()
            admin.ok("SETACCOUNTRPOP dst1 " + records(record(host, "src1", "src1pw")))
            admin.ok("SETACCOUNTRPOP dst2 " + records(record(host, "src2", "src2pw", leave=True)))
            admin.ok("SETACCOUNTRPOP dst3 " + records(record(host, "src3", "wrongpw")))

            self.assertTrue(ours.wait_log(r"RPOP-\d+.*finished polling account src1 for dst1@", mark,
                                          timeout=300))
            self.assertTrue(ours.wait_log(r"RPOP-\d+.*finished polling account src2 for dst2@", mark))
            self.assertTrue(ours.wait_queue_empty(timeout=120))
            got = ours.inbox("dst1", "dst1pw")
            self.assertEqual(len(got), len(many))
            self.assertEqual(sorted(after_received(m) for m in got), sorted(many))
            self.assertEqual(ours.inbox("src1", "src1pw"), [])
            got = ours.inbox("dst2", "dst2pw")
            self.assertEqual(sorted(after_received(m) for m in got), sorted(kept))
            self.assertEqual(len(ours.inbox("src2", "src2pw")), len(kept))

            failed = r"RPOP-\d+.*failed to poll account src3 for dst3@\S+: negative response on PASS"
            self.assertTrue(ours.wait_log(failed, mark))
            self.assertTrue(ours.wait_log(r"RPOP .*dst3 account src3 at %s is delayed for 40 seconds" %
                                          re.escape(host), mark))
            self.assertIn("negative response on PASS", admin.ask("GETACCOUNTRPOP dst3"))
            time.sleep(5)
            self.assertEqual(len(re.findall(failed, ours.server.log_text_since(mark))), 1)
            admin.close()

            # The host loses the first message and gets a new one; after a restart leave mode
            # takes the new one only.
            expunge_first(ours.imap_port, "src2", "src2pw")
            newer = message(4000, 500)
            append_all(ours.imap_port, "src2", "src2pw", [newer])
            for _ in range(2):
                mark = ours.server.log_mark()
                ours.restart()
                self.assertTrue(ours.wait_log(r"RPOP-\d+.*finished polling account src2 for dst2@", mark))
                self.assertTrue(ours.wait_queue_empty())
                got = ours.inbox("dst2", "dst2pw")
                self.assertEqual(sorted(after_received(m) for m in got), sorted(kept + [newer]))
            self.assertEqual(len(ours.inbox("src2", "src2pw")), len(kept))
            for secret in ("src1pw", "src2pw", "wrongpw"):
                self.assertNotIn(secret, ours.server.log_text())

    def test_use_apop_without_a_time_stamp_logs_in_with_user_and_pass(self):
        # Our POP3 offers no time stamp while its stored passwords cannot serve APOP.
        texts = [message(5000 + i, 700) for i in range(2)]
        with RPOPServer(rpop={"UseAPOP": "YES"}) as ours:
            host = serve_pop(ours)
            admin = ours.admin()
            for name in ("src", "dst"):
                admin.ok("CREATEACCOUNT %s {Password = %spw;}" % (name, name))
            append_all(ours.imap_port, "src", "srcpw", texts)
            # Pulled mail passes the account's rules as any other.
            client = imaplib.IMAP4("127.0.0.1", ours.imap_port)
            client.login("dst", "dstpw")
            self.assertEqual(client.create("Filed")[0], "OK")
            client.logout()
            admin.ok('SETACCOUNTRULES dst ((1, file, ((Subject, is, "message 5001")), (("Store in", Filed), (Discard))))')
            mark = ours.server.log_mark()
            admin.ok("SETACCOUNTRPOP dst " + records(record(host, "src", "srcpw")))
            self.assertTrue(ours.wait_log(r"RPOP-\d+.*finished polling account src for dst@", mark))
            self.assertTrue(ours.wait_queue_empty())
            self.assertEqual([after_received(m) for m in ours.inbox("dst", "dstpw")], texts[:1])
            self.assertEqual([after_received(m) for m in mailbox(ours.imap_port, "dst", "dstpw", "Filed")],
                             texts[1:])
            log = ours.server.log_text_since(mark)
            self.assertIn("out: USER src", log)
            self.assertNotIn("out: APOP", log)
            admin.close()


if __name__ == "__main__":
    unittest.main()
