"""Load made of threads that run until stopped."""

import threading


class Workers:
    """Starts a daemon thread on each target (a callable, or a callable with its arguments)
    that runs until `stopping` is set; `number` hands each number out once, and `lock` also
    guards what the threads record. A subclass sets what its targets read before calling
    this constructor."""

    join_timeout = 30

    def __init__(self, *targets):
        self.lock = threading.Lock()
        self.next = 0
        self.stopping = threading.Event()
        self.threads = []
        for target in targets:
            function, args = target if isinstance(target, tuple) else (target, ())
            self.threads.append(threading.Thread(target=function, args=args, daemon=True))
        for thread in self.threads:
            thread.start()

    def number(self):
        with self.lock:
            self.next += 1
            return self.next

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(self.join_timeout)
