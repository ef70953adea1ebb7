// A scripted SMTP sink on 127.0.0.1 for the delivery tests: a thread per connection answers
// each command by its word from a script (or the defaults), keeps the command lines and the
// message texts, can stay silent, or relay a connection after STARTTLS to an SSL 3.0 server.
#pragma once

// system
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// tests
#include "tests/support/FreePort.h"
#include "tests/support/Loopback.h"

namespace sinktest {

inline unsigned short freePort()
{
    return testsupport::FreePort();
}

inline int listenOn(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline int connectTo(unsigned short port) { return testsupport::connectLoopback(port); }

// Replies by command word ("EHLO", "HELO", "MAIL", "RCPT", "DATA", "." for the end of the
// text, "RSET", "QUIT", "STARTTLS"); a word's replies are used in turn, the last one repeated.
// "\n" separates the lines of a multi-line reply.
struct Script {
    std::string greeting = "220 sink.example ESMTP ready";
    std::map<std::string, std::vector<std::string>> replies;
    bool silent = false;
    // After a 220 to STARTTLS the connection is relayed to this port (an SSL 3.0 server).
    unsigned short tlsPort = 0;
    // The command whose reply never ends: a continuation line every half second, until the
    // client goes (at most 2000 lines).
    std::string endlessWord;
    // The command whose reply comes only after this pause.
    std::string lateWord;
    int lateSeconds = 0;
};

class ScriptedSink {
public:
    ScriptedSink() : port(freePort())
    {
        listener = listenOn(port);
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedSink()
    {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        ::close(listener);
        acceptor.join();
        for (auto& t : sessions) t.join();
    }
    void setScript(const Script& s)
    {
        std::lock_guard<std::mutex> guard(mutex);
        script = s;
        used.clear();
        transcript.clear();
        messages.clear();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return transcript;
    }
    std::vector<std::string> bodies()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return messages;
    }
    bool saw(const std::string& prefix)
    {
        for (const std::string& line : lines())
            if (line.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }
    int connections() const { return connectionCount.load(); }
    // The most connections served at once.
    int mostActive() const { return peak.load(); }

    unsigned short port;

private:
    void acceptLoop()
    {
        while (!stopping) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) break;
            connectionCount++;
            std::lock_guard<std::mutex> guard(mutex);
            sessions.emplace_back([this, fd] { serve(fd); });
        }
    }
    std::string reply(const std::string& word)
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = script.replies.find(word);
        // "*" answers, in turn, the lines no other word takes (SASL exchange lines).
        if (found == script.replies.end()) found = script.replies.find("*");
        if (found == script.replies.end() || found->second.empty()) {
            static const std::map<std::string, std::string> defaults = {
                {"EHLO", "250-sink.example\n250-DSN\n250-SIZE 100000000\n250 8BITMIME"},
                {"HELO", "250 sink.example"},        {"MAIL", "250 sender ok"},
                {"RCPT", "250 recipient ok"},         {"DATA", "354 go ahead"},
                {".", "250 queued as 1"},             {"RSET", "250 reset"},
                {"QUIT", "221 bye"},                  {"STARTTLS", "454 not now"}};
            auto d = defaults.find(word);
            return d != defaults.end() ? d->second : "500 what";
        }
        size_t& n = used[found->first];
        const std::string& text = found->second[std::min(n, found->second.size() - 1)];
        n++;
        return text;
    }
    static bool sendLines(int fd, const std::string& text)
    {
        std::string wire;
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            wire += text.substr(start, end - start) + "\r\n";
            start = end + 1;
        }
        return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == ssize_t(wire.size());
    }
    bool readLine(int fd, std::string& buffer, std::string& line)
    {
        for (;;) {
            size_t end = buffer.find("\r\n");
            if (end != std::string::npos) {
                line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return false;
            char chunk[8192];
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            buffer.append(chunk, size_t(n));
        }
    }
    // Copies bytes both ways until either side closes.
    static void relay(int a, int b)
    {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        char chunk[16384];
        for (;;) {
            if (::poll(p, 2, 30000) <= 0) return;
            for (int i = 0; i < 2; i++) {
                if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                ssize_t n = ::read(p[i].fd, chunk, sizeof chunk);
                if (n <= 0) return;
                if (::send(p[1 - i].fd, chunk, size_t(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }
    void serve(int fd)
    {
        int now = ++active;
        for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
        serveScript(fd);
        --active;
    }
    void serveScript(int fd)
    {
        Script s;
        {
            std::lock_guard<std::mutex> guard(mutex);
            s = script;
        }
        if (s.silent) {
            // Holds the connection and says nothing.
            pollfd p{fd, POLLIN, 0};
            while (!stopping && ::poll(&p, 1, 100) == 0) {}
            ::close(fd);
            return;
        }
        std::string buffer, line;
        sendLines(fd, s.greeting);
        while (readLine(fd, buffer, line)) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                transcript.push_back(line);
            }
            std::string word = line.substr(0, line.find_first_of(" :"));
            for (char& c : word) c = char(std::toupper(static_cast<unsigned char>(c)));
            if (word == s.endlessWord) {
                for (int i = 0; i < 2000 && !stopping && sendLines(fd, "250-still working"); i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                break;
            }
            std::string answer = reply(word);
            sendLines(fd, answer);
            if (word == "DATA" && answer.compare(0, 3, "354") == 0) {
                std::string body;
                while (readLine(fd, buffer, line) && line != ".") body += line + "\r\n";
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    messages.push_back(body);
                }
                if (s.lateWord == ".") std::this_thread::sleep_for(std::chrono::seconds(s.lateSeconds));
                sendLines(fd, reply("."));
            } else if (word == "STARTTLS" && answer.compare(0, 3, "220") == 0 && s.tlsPort != 0) {
                int peer = connectTo(s.tlsPort);
                if (peer >= 0) {
                    relay(fd, peer);
                    ::close(peer);
                }
                break;
            } else if (word == "QUIT") {
                break;
            }
        }
        ::close(fd);
    }

    int listener;
    std::thread acceptor;
    std::vector<std::thread> sessions;
    std::atomic<bool> stopping{false};
    std::atomic<int> connectionCount{0};
    std::atomic<int> active{0};
    std::atomic<int> peak{0};
    std::mutex mutex;
    Script script;
    std::map<std::string, size_t> used;
    std::vector<std::string> transcript;
    std::vector<std::string> messages;
};


}  // namespace sinktest
