"""What the WebUser site tests share: curl with its header fields read back, an IMAP listener
added to a running WebSites fixture, and an account's info file changed while it is down."""

import re
import subprocess
import tempfile

from pelum_plist import read_plist, write_plist
from pelum_server import free_port


def curl(*args, data=None):
    """Status, lower-cased header fields (name -> list of values) and body of one curl call."""
    with tempfile.NamedTemporaryFile() as head:
        done = subprocess.run(["curl", "-s", "-m", "20", "-D", head.name, "-o", "-"] + list(args),
                              input=data, capture_output=True, timeout=30)
        with open(head.name, "rb") as f:
            text = f.read().decode("latin-1")
    # An interim answer (a PUT's "100 Continue") stands in front of the final one.
    blocks = [block for block in text.split("\r\n\r\n") if block]
    while len(blocks) > 1 and re.match(r"HTTP/\S+ 1\d\d", blocks[0]):
        blocks.pop(0)
    lines = [line for line in (blocks[0] if blocks else "").split("\r\n") if line]
    status = int(lines[0].split()[1]) if lines else 0
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.strip().lower(), []).append(value.strip())
    return status, fields, done.stdout


def add_imap(sites, channels=10, while_down=None):
    """Restarts the fixture's server with an IMAP listener; its port. while_down() runs with
    the server stopped."""
    port = free_port()
    sites.server.stop()
    if while_down is not None:
        while_down()
    sites.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": str(channels), "Ports": [
        {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
    sites._started()
    assert sites.server.wait_for_log(r"IMAP .*accepting connections on port %d\(" % port, 30)
    return port


def update_info(sites, name, keys):
    """Sets keys in the info file of the main domain's account name; only while the server is
    down, as a running one writes the file back."""
    path = sites.server.path("Accounts", name + ".macnt", "account.info")
    info = read_plist(path)
    info.update(keys)
    write_plist(path, info)


def directory_domain(sites, domain, accounts):
    """Domains kept in the central directory below o=corp (real names as cn), then the domain
    kept in sync there with these accounts (name: real name; password NAME-pw) and cn and mail
    as its guests' directory fields; the server restarts so that the fields apply. The
    answer of the WebAdmin page that made the base record."""
    import os
    from pelum_web import WebClient, form_token
    admin = WebClient(sites.admin, user="postmaster", password=sites.password)
    settings = "/Domains/DomainsDirectory.html"
    page = admin.post(settings, [("CreateBase", "1"), ("BaseObject", "o=corp"), ("DomainRDN", "cn"),
                                 ("DomainClass", "organizationalUnit"), ("RenameAttributes", "0"),
                                 ("o000000", "RealName"), ("r000000", "cn")],
                      token=form_token(admin.get(settings).text))
    sites.cli('CREATEDOMAIN %s {CentralDirectory = "Keep In Sync";}' % domain,
              *['CREATEACCOUNT %s@%s {Password = %s-pw; RealName = "%s";}' % (name, domain, name, real)
                for name, real in accounts.items()])
    folder = sites.server.path("Domains", domain, "WebUser")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Strings.data"), "w") as f:
        f.write("{ GuestDirectoryFields = (cn, mail); }\n")
    sites.restart()
    return page
