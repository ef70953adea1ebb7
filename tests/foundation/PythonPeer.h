// A Python peer process for the socket tests (socket_peers.py), started with fork/execvp so
// that the tests do not depend on the code under test. The peer prints one line when ready
// and lives until its standard input is closed; the destructor closes it and reaps the peer
// (killing it if it lingers).
#pragma once

// system
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

class PythonPeer {
public:
    explicit PythonPeer(std::vector<std::string> args)
    {
        std::string script = std::string(PELUM_TEST_DIR) + "/socket_peers.py";
        args.insert(args.begin(), {"python3", script});
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("python3", argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toPeer = in[1];
        fromPeer = out[0];
    }

    ~PythonPeer()
    {
        if (toPeer >= 0) close(toPeer);
        if (fromPeer >= 0) close(fromPeer);
        if (pid <= 0) return;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            usleep(50000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    // The peer's first line, waiting at most the given seconds; empty on failure.
    std::string readyLine(int seconds = 30)
    {
        std::string line;
        time_t end = time(nullptr) + seconds;
        char c;
        while (time(nullptr) <= end) {
            pollfd p{fromPeer, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            if (read(fromPeer, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return std::string();
    }

    unsigned short readyPort() { return static_cast<unsigned short>(std::stoi("0" + readyLine())); }

private:
    pid_t pid = -1;
    int toPeer = -1;
    int fromPeer = -1;
};
