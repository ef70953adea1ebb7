"""Throw-away Dovecot IMAP servers for the transfer tool's tests.

Each server runs `/usr/sbin/dovecot -F` as a foreground child with its own configuration,
run and state folders and maildir storage in a temporary folder, on a free 127.0.0.1 port,
without SSL, with plain-text users from a passwd file.
"""
import grp
import imaplib
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

DOVECOT = '/usr/sbin/dovecot'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def _ids():
    """The login user, the mail uid and gid. Dovecot refuses root for both, so a root test
    run uses Debian's dovecot system users; anyone else runs everything as themselves."""
    me = pwd.getpwuid(os.getuid()).pw_name
    if os.getuid() != 0:
        return me, os.getuid(), os.getgid()
    mail = pwd.getpwnam('dovecot')
    return 'dovenull', mail.pw_uid, mail.pw_gid


class Dovecot:
    def __init__(self, separator, users):
        self.separator = separator
        self.users = dict(users)
        self.dir = tempfile.mkdtemp(prefix='mbx-dovecot-')
        self.port = free_port()
        self.process = None

    def _config(self):
        d = self.dir
        me = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        login_user, mail_uid, mail_gid = _ids()
        return f'''
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
default_internal_user = {me}
default_internal_group = {group}
default_login_user = {login_user}
first_valid_uid = {mail_uid}
mail_uid = {mail_uid}
mail_gid = {mail_gid}
mail_location = maildir:{d}/mail/%u
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {d}/passwd
}}
userdb {{
  driver = static
  args = uid={mail_uid} gid={mail_gid} home={d}/home/%u
}}
namespace inbox {{
  inbox = yes
  separator = {self.separator}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {self.port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service stats {{
  unix_listener stats-reader {{
    user = {me}
  }}
  unix_listener stats-writer {{
    user = {me}
  }}
}}
'''

    def start(self):
        _, mail_uid, mail_gid = _ids()
        os.chmod(self.dir, 0o755)  # the login user must reach the run folder
        for sub in ('mail', 'home'):
            path = os.path.join(self.dir, sub)
            os.mkdir(path)
            os.chown(path, mail_uid, mail_gid)
        with open(os.path.join(self.dir, 'passwd'), 'w') as f:
            for user, password in self.users.items():
                f.write(f'{user}:{{PLAIN}}{password}::::::\n')
        config = os.path.join(self.dir, 'dovecot.conf')
        with open(config, 'w') as f:
            f.write(self._config())
        self.output = open(os.path.join(self.dir, 'console.log'), 'wb')
        self.process = subprocess.Popen([DOVECOT, '-F', '-c', config], stdout=self.output,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                imaplib.IMAP4('127.0.0.1', self.port, timeout=5).logout()
                return self
            except OSError:
                time.sleep(0.1)
        log = self.log()
        self.stop()
        raise RuntimeError('dovecot did not start:\n' + log)

    def log(self):
        text = ''
        for name in ('console.log', 'dovecot.log'):
            try:
                with open(os.path.join(self.dir, name), errors='replace') as f:
                    text += f.read()
            except OSError:
                pass
        return text

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.process.wait(10)
        if self.process is not None:
            self.output.close()
        self.process = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def address(self):
        return f'127.0.0.1:{self.port}'

    def client(self, user):
        imap = imaplib.IMAP4('127.0.0.1', self.port, timeout=30)
        imap._encoding = 'utf-8'  # lets the 8-bit password through
        imap.login(user, self.users[user])
        return imap
