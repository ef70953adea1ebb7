"""A message composed on the WebUser page for remote recipients: the server runs in the near
namespace of tests/net/netrig.py and delivers to a scripted SMTP peer in the far one (found by
its MX record). The peer's record shows the envelope (the Bcc recipient among the RCPT lines)
and the text, which Python's email parses: fields, no Bcc, the RFC 2047 subject."""

import email
import email.policy
import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))

from netrig import PEER, NearClient, RigTestCase, available, inside, read_record  # noqa: E402
from pelum_pwd import PWDLines  # noqa: E402
from pelum_server import MailServer, free_port  # noqa: E402
from pelum_web import form_token  # noqa: E402

WHY_NOT = available()
DOMAIN = "near.test"


@unittest.skipIf(WHY_NOT, WHY_NOT)
class RemoteCompose(RigTestCase):
    far_addresses = 2
    stopped = ("server",)

    @classmethod
    def build(cls, rig):
        far = rig.far_ips
        rig.dns(mx={"far.test": [(10, "mx.far.test")]}, a={"mx.far.test": far[1]})
        cls.record = os.path.join(rig.workdir, "sink.jsonl")
        script = os.path.join(rig.workdir, "sink.json")
        with open(script, "w") as f:
            f.write("{}")
        rig.spawn("far", [sys.executable, PEER, "--listen", "%s:25" % far[1], "--script", script,
                          "--record", cls.record], name="sink")
        rig.wait_port("far", far[1], 25)
        server = cls.server = MailServer()
        server.start()
        server.stop()
        cls.password = re.findall(r"^postmaster account was created with the password: (\S+)$",
                                  server.stdout_text(), re.M)[0]
        cls.user, cls.pwd = free_port(), free_port()

        def listen(port):
            return {"MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}
        server.write_settings("Main", {"DomainName": DOMAIN})
        server.write_settings("HTTP", {"AdminListener": {"MaxInputChannels": "0", "Ports": []},
                                       "UserListener": listen(cls.user)})
        server.write_settings("PWD", {"Listener": listen(cls.pwd)})
        rig.mail_server("near", server)
        for module, port in (("HTTP", cls.user), ("PWD", cls.pwd)):
            if not server.wait_for_log(r"%s .*accepting connections on port %d\(" % (module, port), 30):
                raise AssertionError("%s did not listen on %d" % (module, port))
        with inside(rig.ns("near")):
            session = PWDLines(cls.pwd)
        try:
            assert session.ask("USER postmaster").startswith("300 ")
            assert session.ask("PASS " + cls.password).startswith("200 ")
            assert session.ask("INLINE").startswith("200 ")
            for command in ("CREATEACCOUNT ann {Password = ann-pw;}",
                            'SETWEBUSER ann {UseUTF8Mode = "Reading and Composing"; Charset = "utf-8";}'):
                assert session.ask(command) == "200 OK", command
        finally:
            session.close()

    def test_remote_recipients_get_the_message(self):
        client = NearClient(self.rig.ns("near"), self.user)
        page = client.post("/", {"username": "ann", "password": "ann-pw"})
        base = "/Session/%s/" % re.search(r'URL=/Session/([^/"]+)/', page.text).group(1)
        compose = client.get(base + "Compose.html")
        import test_webuser_compose as local
        body, kind = local.form_data([("To", "Zed <zed@far.test>"), ("Bcc", "hidden@far.test"),
                                      ("Subject", "Ünïcödé über alles"), ("Body", "remote body"),
                                      ("charset", "utf-8"), ("Filled", "1"), ("Send", "1"),
                                      ("FormToken", form_token(compose.text))])
        sent = client.request("POST", base + "Compose.html", body=body, headers={"Content-Type": kind})
        self.assertIn("Hello.html", sent.text)
        deadline = time.time() + 30
        messages = []
        while time.time() < deadline and not messages:
            messages = [m for s in read_record(self.record) for m in s["messages"]]
            time.sleep(0.3)
        self.assertEqual(len(messages), 1)
        message = messages[0]
        self.assertEqual(sorted(message["to"]), ["hidden@far.test", "zed@far.test"])
        self.assertEqual(message["from"], "ann@" + DOMAIN)
        parsed = email.message_from_bytes(message["data"].encode("latin-1"), policy=email.policy.default)
        self.assertEqual(str(parsed["Subject"]), "Ünïcödé über alles")
        self.assertIsNone(parsed["Bcc"])
        self.assertEqual(parsed["To"].addresses[0].addr_spec, "zed@far.test")
        self.assertIn("remote body", parsed.get_content())


if __name__ == "__main__":
    unittest.main()
