"""The README's first five minutes, followed as written in a private network namespace (the
server keeps its standard ports there): its shell steps are read from README.md and run in
order in a fresh folder, and the last ones must read the message back over POP and from the
mailbox file. Two substitutions only: `./scripts/run.sh` is the built server on `./base` with
the same arguments (the script builds it first and then runs exactly that), and the password
the first start printed takes the place of the step's placeholder. The web addresses the steps
name must answer, WebAdmin with the postmaster's login, and the WebUser login the steps name
must show the message in the INBOX."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = os.environ.get("PELUM_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def section():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    return text.split("## The first five minutes", 1)[1].split("\n## ", 1)[0]


def named_ports():
    """The standard ports the section says the server opens."""
    opening = section().split("\n1. ", 1)[0]
    return sorted(int(n) for n in re.findall(r"\b(\d{2,5})\b", opening))


def stop_command():
    """The shell command the section stops the server with."""
    return re.search(r"`(kill [^`]+)`", section()).group(1)


def steps():
    """[(step text, [shell blocks])] of the README's first five minutes, in order."""
    found = []
    for item in re.split(r"\n(?=\d+\. )", section())[1:]:
        blocks = [textwrap_dedent(b) for b in re.findall(r"```sh\n(.*?)\n\s*```", item, re.S)]
        found.append((item, blocks))
    return found


def textwrap_dedent(block):
    lines = block.splitlines()
    indent = min(len(l) - len(l.lstrip()) for l in lines if l.strip())
    return "\n".join(l[indent:] for l in lines)


# Run inside `unshare --net`: the steps, then a JSON line of what they showed.
INNER = r'''
import base64, json, os, re, signal, subprocess, sys, tempfile, time, urllib.request
sys.path.insert(0, os.environ["DOCS_TEST_DIR"])
from test_first_five_minutes import named_ports, steps, stop_command
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
checkout = tempfile.mkdtemp(prefix="pelum-five-")
result = {"outputs": []}
server = None
out_path = os.path.join(checkout, "first-start.out")
try:
    password = None
    env = dict(os.environ)
    for number, (text, blocks) in enumerate(steps(), 1):
        for block in blocks:
            if block.startswith("./scripts/run.sh"):
                args = block.split()[1:]
                server = subprocess.Popen([os.environ["MAILSERVER"], "--Base", os.path.join(checkout, "base")] + args,
                                          cwd=checkout, stdout=open(out_path, "wb"), stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL)
                deadline = time.time() + 60
                while password is None and time.time() < deadline and server.poll() is None:
                    found = re.findall(r"password: (\S+)", open(out_path, encoding="latin-1").read())
                    password = found[0] if found else None
                    time.sleep(0.1)
                assert password, open(out_path, encoding="latin-1").read()
                # Ready once every port the section names is listening (what else listens shows).
                while time.time() < deadline and server.poll() is None:
                    listening = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
                    result["ports"] = sorted({int(line.split()[3].rsplit(":", 1)[1])
                                              for line in listening.splitlines()})
                    if set(named_ports()) <= set(result["ports"]):
                        break
                    time.sleep(0.1)
                continue
            if re.match(r"^PASSWORD=", block):
                # The step keeps the printed password in the shell; the later steps get it so.
                env["PASSWORD"] = password
                continue
            deadline, run = time.time() + 30, None
            while run is None or (run.returncode != 0 and time.time() < deadline):
                if run is not None:
                    time.sleep(0.5)
                run = subprocess.run(["bash", "-c", block], cwd=checkout, env=env,
                                     capture_output=True, text=True, timeout=60)
            result["outputs"].append({"step": number, "block": block, "rc": run.returncode,
                                      "stdout": run.stdout, "stderr": run.stderr})
        for url in re.findall(r"http://127\.0\.0\.1:\d+/", text):
            request = urllib.request.Request(url)
            if "8010" in url:
                request.add_header("Authorization", "Basic " + base64.b64encode(
                    ("postmaster:" + password).encode()).decode())
            try:
                with urllib.request.urlopen(request, timeout=20) as answer:
                    result.setdefault("web", {})[url] = answer.status
            except Exception as e:
                result.setdefault("web", {})[url] = str(e)
    # Step 6's other way: ann logs in on WebUser and finds the message in her INBOX.
    webuser = re.search(r"log in as `([^`]+)` on WebUser", "".join(s for s, _ in steps()))
    if webuser and server is not None and server.poll() is None:
        from pelum_web import WebClient
        client = WebClient(8100)
        password = re.search(r"Password=([^;]+);", "".join(s for s, _ in steps())).group(1)
        page = client.post("/", {"username": webuser.group(1), "password": password})
        found = re.search(r'URL=/Session/([^/"]+)/', page.text)
        result["webuser"] = client.get("/Session/%s/Mailbox/INBOX.html" % found.group(1)).text if found else page.text
    if server is not None and server.poll() is None:
        stop = subprocess.run(["bash", "-c", stop_command()], cwd=checkout, env=env, capture_output=True,
                              text=True, timeout=60)
        result["stop"] = [stop.returncode, stop.stderr]
        result["exit"] = server.wait(30)
finally:
    if server is not None and server.poll() is None:
        server.send_signal(signal.SIGTERM)
        try:
            result["exit"] = server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            result["exit"] = "killed"
    result["first start"] = open(out_path, encoding="latin-1").read()[-2000:] if os.path.exists(out_path) else ""
    subprocess.run(["rm", "-rf", checkout])
print(json.dumps(result))
'''


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a private network namespace")
class FirstFiveMinutes(unittest.TestCase):
    def test_the_readme_steps_end_with_the_message_read_back(self):
        found = steps()
        self.assertGreaterEqual(len(found), 5)
        self.assertEqual(found[0][1], ["./scripts/run.sh"])
        env = dict(os.environ, DOCS_TEST_DIR=os.path.dirname(os.path.abspath(__file__)), PELUM_SOURCE_DIR=ROOT)
        run = subprocess.run(["unshare", "--net", sys.executable, "-c", INNER], capture_output=True,
                             text=True, timeout=400, env=env)
        self.assertEqual(run.returncode, 0, run.stderr + run.stdout[-3000:])
        result = json.loads(run.stdout.strip().splitlines()[-1])
        outputs = result["outputs"]
        for output in outputs:
            self.assertEqual(output["rc"], 0, output)
        # The PWD step made the domain and the account.
        pwd = next(o for o in outputs if "CREATEDOMAIN" in o["block"])
        self.assertIn("CREATEDOMAIN 200 OK", pwd["stdout"])
        self.assertIn("CREATEACCOUNT 200 OK", pwd["stdout"])
        # What was sent is read back, over POP and from the mailbox file.
        sent = next(o for o in outputs if "smtplib" in o["block"])["block"]
        subject = re.search(r"Subject: ([^\\]+)", sent).group(1)
        body = re.search(r"\\r\\n\\r\\n([^\\]+)", sent).group(1)
        read_back = [o for o in outputs if o["step"] > next(o["step"] for o in outputs if o["block"] == sent)]
        self.assertGreaterEqual(len(read_back), 2)
        for output in read_back:
            self.assertIn("Subject: " + subject, output["stdout"], output)
            self.assertIn(body, output["stdout"], output)
        self.assertIn(subject, result["webuser"])
        self.assertEqual(set(result["web"].values()), {200}, result["web"])
        self.assertEqual(len(result["web"]), 2, result["web"])
        self.assertEqual(result["ports"], named_ports())
        self.assertEqual(result["stop"][0], 0, result["stop"])
        self.assertEqual(result["exit"], 0, result["first start"])
        self.assertIn("Pelandorium Vym Server finished OK", result["first start"])


if __name__ == "__main__":
    unittest.main()
