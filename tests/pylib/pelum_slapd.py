"""A throw-away slapd (Debian's) for comparisons: a cn=config made with slapadd -n0 in a
temporary folder (core, cosine and inetOrgPerson schemas, one mdb database with durable writes,
readable by anyone, its root DN cn=admin,SUFFIX with the password "secret"), optionally loaded
with an LDIF through slapadd, started on a loopback port and stopped with SIGTERM. Options: a
schema of the test's own (cn=config schema entries in LDIF) and LDAP version 2 binds allowed.

    with Slapd("o=test", data="entries.ldif", schema=SCHEMA_LDIF, bind_v2=True) as slapd:
        slapd.port, slapd.root_dn, slapd.password
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile

from pelum_server import free_port, wait_until

SLAPD = "/usr/sbin/slapd"
SLAPADD = "/usr/sbin/slapadd"
CLONE_NEWUTS = 0x04000000


def _named_localhost():
    """slapd looks up its host's name at start-up, which waits on the machine's name server when
    no hosts file knows the name: in a host-name namespace of its own (where the tests may make
    one) the name is localhost."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUTS) == 0:
        socket.sethostname("localhost")


CONFIG = """dn: cn=config
objectClass: olcGlobal
cn: config
olcPidFile: {dir}/slapd.pid

dn: cn=module{{0}},cn=config
objectClass: olcModuleList
cn: module{{0}}
olcModulePath: /usr/lib/ldap
olcModuleLoad: back_mdb

dn: cn=schema,cn=config
objectClass: olcSchemaConfig
cn: schema

include: file:///etc/ldap/schema/core.ldif
include: file:///etc/ldap/schema/cosine.ldif
include: file:///etc/ldap/schema/inetorgperson.ldif

dn: olcDatabase={{1}}mdb,cn=config
objectClass: olcDatabaseConfig
objectClass: olcMdbConfig
olcDatabase: {{1}}mdb
olcDbDirectory: {dir}/db
olcSuffix: {suffix}
olcRootDN: cn=admin,{suffix}
olcRootPW: secret
olcDbMaxSize: 1073741824
olcDbIndex: uid eq
olcSizeLimit: unlimited
olcAccess: to * by * read
"""


# The attributes and class of domain alias records ("sample", "mapto"), for an LDAP data base.
ALIAS_SCHEMA = """dn: cn=aliases,cn=schema,cn=config
objectClass: olcSchemaConfig
cn: aliases
olcAttributeTypes: ( 1.3.6.1.4.1.99999.56.1 NAME 'sample' EQUALITY caseIgnoreMatch
  SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
olcAttributeTypes: ( 1.3.6.1.4.1.99999.56.2 NAME 'mapto' EQUALITY caseIgnoreMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
olcObjectClasses: ( 1.3.6.1.4.1.99999.56.3 NAME 'pelumDomainAlias' SUP top STRUCTURAL
  MUST sample MAY mapto )
"""


def available():
    return os.access(SLAPD, os.X_OK) and os.access(SLAPADD, os.X_OK)


class Slapd:
    def __init__(self, suffix, data=None, schema="", bind_v2=False):
        self.suffix = suffix
        self.root_dn = "cn=admin," + suffix
        self.password = "secret"
        self.folder = tempfile.mkdtemp(prefix="pelum-slapd-")
        self.config = os.path.join(self.folder, "config")
        os.makedirs(self.config)
        os.makedirs(os.path.join(self.folder, "db"))
        config = os.path.join(self.folder, "config.ldif")
        with open(config, "w") as f:
            text = CONFIG.format(dir=self.folder, suffix=suffix)
            if bind_v2:
                text = text.replace("olcPidFile:", "olcAllows: bind_v2\nolcPidFile:", 1)
            if schema:
                text = text.replace("dn: olcDatabase=", schema.strip() + "\n\ndn: olcDatabase=", 1)
            f.write(text)
        loads = [["-n0", "-l", config]] + ([["-n1", "-l", data]] if data else [])
        for args in loads:
            run = subprocess.run([SLAPADD, "-F", self.config] + args, capture_output=True, text=True, timeout=300)
            if run.returncode != 0:
                raise AssertionError("slapadd %s: %s" % (args, run.stderr[-1000:]))
        self.port = free_port()
        self.process = None

    def start(self):
        self.process = subprocess.Popen([SLAPD, "-h", "ldap://127.0.0.1:%d/" % self.port, "-F", self.config,
                                         "-d", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        preexec_fn=_named_localhost)
        answered = wait_until(lambda: subprocess.run(
            ["ldapsearch", "-x", "-H", "ldap://127.0.0.1:%d" % self.port, "-b", "", "-s", "base"],
            capture_output=True, timeout=20).returncode in (0, 32), 20)
        if not answered:
            self.stop()
            raise AssertionError("slapd did not answer on port %d" % self.port)
        return self

    def stop(self):
        if self.process is not None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
            self.process = None
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
