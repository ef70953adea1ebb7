// Daemonising: the parent stays until the child has started or failed, so that a start that
// fails in the background is not reported as a success.

// system
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// this folder
#include "foundation/ZTProcessInfo.h"

namespace {

// The child's end of the pipe to the waiting parent; -1 when not daemonised or once reported.
int parentPipe = -1;
// Sent alone after the console text once the start succeeded.
constexpr char startedMark = '\x06';

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        data += done;
        size -= size_t(done);
    }
    return true;
}

[[noreturn]] void relayAndExit(int fd, pid_t child)
{
    bool started = false;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        size_t size = size_t(got);
        if (buffer[size - 1] == startedMark) {
            started = true;
            size--;
        }
        (void)writeAll(2, buffer, size);
        if (started) _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
}

}  // namespace

int ZTProcessInfo::daemonize()
{
    int ends[2];
    if (pipe(ends) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    if (child > 0) {
        close(ends[1]);
        relayAndExit(ends[0], child);
    }
    close(ends[0]);
    if (setsid() < 0) return -1;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return -1;
    dup2(null, 0);
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    if (null > 2) close(null);
    if (ends[1] > 2) close(ends[1]);
    parentPipe = 2;
    return 0;
}

void ZTProcessInfo::reportStarted()
{
    if (parentPipe < 0) return;
    std::fflush(nullptr);
    (void)writeAll(parentPipe, &startedMark, 1);
    parentPipe = -1;
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
}
