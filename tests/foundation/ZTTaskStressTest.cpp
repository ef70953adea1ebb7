// Several threads at once launching programs and talking over loopback sockets: forks from a
// threaded process, descriptors created while another thread forks, and one socket read by one
// thread while another writes to it.

// system
#include <errno.h>
#include <sys/wait.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTask.h"

namespace {

constexpr unsigned Loopback = 0x7F000001;
// Passed to waitTask, whose deadline is an absolute time in seconds; the largest unsigned value
// keeps the wait going until the program ends.
constexpr unsigned NoDeadline = 0xFFFFFFFFu;

// cat of the bytes; true when they come back whole and the program exits 0.
bool catRoundTrip(const std::string& input)
{
    ZBRef<ZTTask> task = ZBRef<ZTTask>::adopt(ZTTask::newTask(ZTObject::plainObject));
    ZBRef<ZTString> line = ZBRef<ZTString>::adopt(new ZTString("/bin/cat", ZTObject::plainObject));
    if (task->launch(line.get()) != nullptr) return false;
    if (task->writeInput(input.data(), static_cast<unsigned>(input.size()), 30) != nullptr)
        return false;
    // cat ends at the end of its input. Without this call the loop below would get no end of
    // output and would stop at the 30-second time-out instead.
    task->closeInput();
    std::string output;
    for (;;) {
        ZTError error = nullptr;
        ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(task->readOutput(error, 30));
        // A null piece means either the end of the output or a failure; error, cleared on every
        // turn, tells the two apart.
        if (!piece) {
            if (error != nullptr) return false;
            break;
        }
        output.append(piece->bytes(), piece->length());
    }
    int code = -1;
    return task->waitTask(NoDeadline, code) && code == 0 && output == input;
}

} // namespace

TEST(ZTTaskStress, ProgramsLaunchedFromManyThreads)
{
    constexpr int Threads = 8;
    constexpr int Rounds = 10;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &good] {
            // Letter and length differ by thread, so bytes from another thread's program fail the
            // comparison: t = 3 sends 203000 times 'd'.
            std::string input(200000 + t * 1000, static_cast<char>('a' + t));
            for (int r = 0; r < Rounds; ++r)
                if (catRoundTrip(input)) ++good;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), Threads * Rounds);
    errno = 0;
    // With a child still running waitpid would return 0, and with a zombie its process number; -1
    // with ECHILD means that all 80 programs were reaped.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ZTTaskStress, OneReaderAndOneWriterPerSocket)
{
    int listener = -1;
    ASSERT_EQ(ZTCreateListenerSocket(&listener, 0, Loopback), nullptr);
    unsigned short port = 0;
    ZTSocketInetAddressAndPort(listener, nullptr, &port);

    constexpr int Pairs = 6;
    constexpr unsigned Bytes = 4u << 20;
    std::vector<int> clients(Pairs, -1), servers(Pairs, -1);
    for (int i = 0; i < Pairs; ++i) {
        // Connecting and accepting in turn makes clients[i] and servers[i] the two ends of one
        // connection. The connect can finish before the accept because the kernel queues it on the
        // listener.
        ASSERT_EQ(ZTConnectSocket(&clients[i], Loopback, port, 5), nullptr);
        unsigned peer = 0;
        ASSERT_EQ(ZTAcceptConnectionOnSocket(listener, &peer, &servers[i]), nullptr);
    }
    // Each server echoes what it reads; each client writes from one thread and reads the echo
    // from another, both on the same socket.
    std::atomic<int> echoedWhole{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Pairs; ++i) {
        threads.emplace_back([&, i] {
            char buffer[8192];
            unsigned got = 0;
            while (ZTReadFromSocket(servers[i], buffer, sizeof buffer, 30, &got) == nullptr)
                if (ZTWriteToSocket(servers[i], buffer, got, 30) != nullptr) break;
        });
        threads.emplace_back([&, i] {
            // The 4 MiB go out in one call, which relies on the reader thread below: if nobody
            // drained the echo, the socket buffers would fill and the server would stop reading.
            std::string block(Bytes, static_cast<char>('A' + i));
            EXPECT_EQ(ZTWriteToSocket(clients[i], block.data(), Bytes, 30), nullptr);
        });
        threads.emplace_back([&, i] {
            char buffer[8192];
            unsigned got = 0, total = 0;
            bool same = true;
            while (total < Bytes &&
                   ZTReadFromSocket(clients[i], buffer, sizeof buffer, 30, &got) == nullptr) {
                for (unsigned k = 0; k < got; ++k) same = same && buffer[k] == 'A' + i;
                total += got;
            }
            if (same && total == Bytes) ++echoedWhole;
            // The abort gets the address of a copy, so clients[i] still holds its descriptor for
            // ZTCloseSocket, which runs once all threads are joined.
            int socket = clients[i];
            ZTAsyncAbortSocketConnection(&socket);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(echoedWhole.load(), Pairs);
    for (int i = 0; i < Pairs; ++i) {
        ZTCloseSocket(&clients[i]);
        ZTCloseSocket(&servers[i]);
    }
    ZTCloseListenerSocket(&listener);
}
