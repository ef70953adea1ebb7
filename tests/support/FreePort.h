// FreePort: a free TCP port on 127.0.0.1 for a server a test starts and binds soon after. Drawn
// below the kernel's ephemeral range, where the outgoing connections of tests running beside
// this one cannot take it first, claimed in the folder the Python tests claim theirs in (so no
// other test process draws it in the meantime; the claims go at exit), and never given twice in
// one process. No errors: without a claims folder the bind check alone decides.
#pragma once

// system
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

namespace freeport {

// Seconds a claim stays another process's, as the Python tests keep it.
constexpr time_t claimAge = 900;

inline bool bindable(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A claim file is never written after it is made, so its time tells it from a later claim at
// the same path that a freed inode number came back to.
struct ClaimIdentity {
    dev_t device;
    ino_t inode;
    timespec modified;
    explicit ClaimIdentity(const struct stat& status)
        : device(status.st_dev), inode(status.st_ino), modified(status.st_mtim)
    {
    }
    bool operator==(const ClaimIdentity& other) const
    {
        return device == other.device && inode == other.inode && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Removes the claim file at path if still(its status) holds, deciding under the lock of the
// claims folder that the Python tests take too: two processes that found the same stale claim
// would else both remove it, the second the claim the first had made meanwhile, and both draw
// the port.
template <class Still>
inline void removeClaimIf(const std::string& path, Still still)
{
    int folder = ::open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY);
    if (folder < 0) return;
    struct stat status;
    if (::flock(folder, LOCK_EX) == 0 && ::stat(path.c_str(), &status) == 0 && still(status))
        (void)::unlink(path.c_str());
    ::close(folder);
}

inline bool isStale(const struct stat& status) { return std::time(nullptr) - status.st_mtime > claimAge; }

struct Claim {
    pid_t owner;
    std::string path;
    ClaimIdentity made;
};

// At exit the servers this process started are gone: its claims go with them, but not those of
// the parent a fork made this process from (a death test's), nor a claim another process made
// at the same path once this one's had grown old.
struct Claims {
    std::vector<Claim> held;
    ~Claims()
    {
        for (const Claim& claim : held) {
            if (claim.owner != ::getpid()) continue;
            removeClaimIf(claim.path,
                          [&claim](const struct stat& status) { return ClaimIdentity(status) == claim.made; });
        }
    }
};

inline Claims& claims()
{
    static Claims held;
    return held;
}

// False when another process claimed the port first.
inline bool claim(unsigned short port)
{
    const char* temporary = std::getenv("TMPDIR");
    std::string folder = std::string(temporary != nullptr && temporary[0] != 0 ? temporary : "/tmp") +
                         "/pelum-test-ports";
    (void)::mkdir(folder.c_str(), 0777);
    std::string path = folder + "/" + std::to_string(port);
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && isStale(status)) removeClaimIf(path, isStale);
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (fd >= 0) {
        bool known = ::fstat(fd, &status) == 0;
        ::close(fd);
        if (known) claims().held.push_back(Claim{::getpid(), path, ClaimIdentity(status)});
        return true;
    }
    return errno != EEXIST;
}

inline unsigned short anyPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace freeport

inline unsigned short FreePort()
{
    static std::mutex mutex;
    static std::set<unsigned short> given;
    static std::mt19937 draw(std::random_device{}() ^ unsigned(::getpid()));
    std::lock_guard<std::mutex> guard(mutex);
    std::uniform_int_distribution<int> below(10000, 32767);
    for (int tries = 0; tries < 1000; tries++) {
        auto port = static_cast<unsigned short>(below(draw));
        if (given.count(port) != 0 || !freeport::bindable(port) || !freeport::claim(port)) continue;
        given.insert(port);
        return port;
    }
    return freeport::anyPort();
}

}  // namespace testsupport
