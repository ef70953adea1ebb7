"""An external authentication program for the tests. It appends every request line to the
file named by its first argument and answers by the password field:
secret: OK; lower-ok: ok; okay: OKAY; stale: the previous number; slow: sleeps 8 s first;
crash: exits without an answer; last: OK, then exits; noisy: 256 KB on standard error first; twice: OK, written twice; anything else: NO."""
import sys
import time

log_path = sys.argv[1]
for raw in sys.stdin:
    with open(log_path, 'a') as log:
        log.write(raw)
    words = raw.split(' ')
    number = int(words[0])
    password = words[3].rstrip('\n')
    if password == 'crash':
        sys.exit(3)
    if password == 'slow':
        time.sleep(8)
    if password == 'noisy':
        sys.stderr.write('x' * 262144)
        sys.stderr.flush()
    reply = {'secret': 'OK', 'lower-ok': 'ok', 'okay': 'OKAY', 'noisy': 'OK', 'twice': 'OK',
             'last': 'OK'}.get(password, 'NO')
    if password == 'stale':
        number -= 1
    sys.stdout.write('%d %s\n' % (number, reply) * (2 if password == 'twice' else 1))
    sys.stdout.flush()
    if password == 'last':
        sys.exit(0)
