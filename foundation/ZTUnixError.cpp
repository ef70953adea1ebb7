// Error numbers to error objects, and the operating-system account checks.

// system
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

// foundation
#include "foundation/ZTLock.h"

// this folder
#include "foundation/ZTUnixError.h"

constinit const ZTConstantString ZTUserNotFoundError{"user OS registration data not found"};
constinit const ZTConstantString ZTShadowNotFoundError{"user OS shadow data not found"};
constinit const ZTConstantString ZTIncorrectPasswordError{"incorrect OS password"};
constinit const ZTConstantString ZTUnlistedOSError{"unlisted OS error"};

namespace {

constinit const ZTConstantString textENOENT{"file is not found"};
constinit const ZTConstantString textEINTR{"interrupted system call"};
constinit const ZTConstantString textEBADF{"bad file descriptor"};
constinit const ZTConstantString textENOMEM{"cannot allocate memory"};
constinit const ZTConstantString textEACCES{"access denied"};
constinit const ZTConstantString textEEXIST{"file already exists"};
constinit const ZTConstantString textENOTDIR{"path element is not a directory"};
constinit const ZTConstantString textEISDIR{"directory cannot be opened for i/o"};
constinit const ZTConstantString textENFILE{"too many files open in the system"};
constinit const ZTConstantString textEMFILE{"too many files open in this process"};
constinit const ZTConstantString textEPIPE{"broken connection"};
constinit const ZTConstantString textEAGAIN{"locked resource"};
constinit const ZTConstantString textENAMETOOLONG{"file name too long"};
constinit const ZTConstantString textELOOP{"loop in symbolic links"};
constinit const ZTConstantString textENOSPC{"disk is full"};
constinit const ZTConstantString textEDQUOT{"disk quota exceeded"};
constinit const ZTConstantString textENOTEMPTY{"directory is not empty"};
constinit const ZTConstantString textENOTSOCK{"no socket"};
constinit const ZTConstantString textETIMEDOUT{"no response"};
constinit const ZTConstantString textECONNRESET{"connection reset by peer"};
constinit const ZTConstantString textECONNREFUSED{"connection refused"};
constinit const ZTConstantString textENETUNREACH{"network is not reachable"};
constinit const ZTConstantString textEHOSTDOWN{"host is down"};
constinit const ZTConstantString textEHOSTUNREACH{"no route to host"};
constinit const ZTConstantString textEREMOTE{"too many hops to host"};
constinit const ZTConstantString textEADDRINUSE{"network address (port) is already in use"};
constinit const ZTConstantString textEPERM{"operation is not permitted"};
// A base on a read-only mount: "Linux error #30" left the administrator guessing.
constinit const ZTConstantString textEROFS{"read-only file system"};

struct ErrnoRow {
    int code;
    const ZTConstantString* text;
};

const ErrnoRow errnoTable[] = {
    {ENOENT, &textENOENT},
    {EINTR, &textEINTR},
    {EBADF, &textEBADF},
    {ENOMEM, &textENOMEM},
    {EACCES, &textEACCES},
    {EEXIST, &textEEXIST},
    {ENOTDIR, &textENOTDIR},
    {EISDIR, &textEISDIR},
    {ENFILE, &textENFILE},
    {EMFILE, &textEMFILE},
    {EPIPE, &textEPIPE},
    {EAGAIN, &textEAGAIN},
    {ENAMETOOLONG, &textENAMETOOLONG},
    {ELOOP, &textELOOP},
    {ENOSPC, &textENOSPC},
    {EDQUOT, &textEDQUOT},
    {ENOTEMPTY, &textENOTEMPTY},
    {ENOTSOCK, &textENOTSOCK},
    {ETIMEDOUT, &textETIMEDOUT},
    {ECONNRESET, &textECONNRESET},
    {ECONNREFUSED, &textECONNREFUSED},
    {ENETUNREACH, &textENETUNREACH},
    {EHOSTDOWN, &textEHOSTDOWN},
    {EHOSTUNREACH, &textEHOSTUNREACH},
    {EREMOTE, &textEREMOTE},
    {EADDRINUSE, &textEADDRINUSE},
    {EPERM, &textEPERM},
    {EROFS, &textEROFS},
};

// Texts made for unlisted numbers: made once, kept for the life of the process. Each text and
// its error object live in the map's node, so neither is one of the heap constants freed at
// process end (an error still in use, or looked up again by a late thread, stays valid) and
// the map holds the only reference the leak checker needs.
struct UnlistedText {
    explicit UnlistedText(const char* made) : string(text) { std::snprintf(text, sizeof text, "%s", made); }
    char text[80] = {};
    ZTConstantString string;
};
std::mutex unlistedMutex;
std::map<int, UnlistedText>* unlistedErrorCodes = nullptr;

[[nodiscard]] ZTError unlistedCode(int code)
{
    std::lock_guard<std::mutex> guard(unlistedMutex);
    if (unlistedErrorCodes == nullptr) unlistedErrorCodes = new std::map<int, UnlistedText>;
    auto found = unlistedErrorCodes->find(code);
    if (found != unlistedErrorCodes->end()) return &found->second.string;
    struct utsname system;
    const char* osName = uname(&system) == 0 ? system.sysname : "Linux";
    char text[80];
    std::snprintf(text, sizeof text, "%.39s error #%d", osName, code);
    return &unlistedErrorCodes->try_emplace(code, text).first->second.string;
}

ZBRef<ZTLock> passwordLock;

long initialBufferSize(int name)
{
    long size = sysconf(name);
    return size > 0 ? size : 1024;
}

// A reentrant account look-up (getpwnam_r, getspnam_r) with a buffer sized from sysconf that
// grows on ERANGE; false when there is no entry or it fails.
template <typename Entry>
bool lookUpAccount(int (*lookUp)(const char*, Entry*, char*, size_t, Entry**), const char* name,
                   Entry& entry, std::vector<char>& buffer)
{
    buffer.resize(static_cast<size_t>(initialBufferSize(_SC_GETPW_R_SIZE_MAX)));
    for (;;) {
        Entry* result = nullptr;
        int rc = lookUp(name, &entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && result != nullptr;
    }
}

bool lookUpPasswd(const char* name, passwd& entry, std::vector<char>& buffer)
{
    return lookUpAccount(getpwnam_r, name, entry, buffer);
}

bool lookUpShadow(const char* name, spwd& entry, std::vector<char>& buffer)
{
    return lookUpAccount(getspnam_r, name, entry, buffer);
}

// Equal length and bytes, without an early exit on the first difference.
bool sameHash(const char* a, const char* b)
{
    size_t la = std::strlen(a), lb = std::strlen(b);
    if (la != lb) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < la; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

ZTError ZTUnixError(int code)
{
    if (code == 0) return nullptr;
    for (const ErrnoRow& row : errnoTable)
        if (row.code == code) return row.text;
    return unlistedCode(code);
}

bool ZTIsOutOfRoom(ZTError error)
{
    return error != nullptr && (error == ZTUnixError(ENOSPC) || error == ZTUnixError(EDQUOT));
}

bool ZTIsPassingShortage(ZTError error)
{
    return error != nullptr && (error == ZTUnixError(EMFILE) || error == ZTUnixError(ENFILE) ||
                                error == ZTUnixError(ENOMEM) || error == ZTUnixError(EAGAIN) ||
                                error == ZTUnixError(EINTR));
}

void ZTInitUnix()
{
    signal(SIGPIPE, SIG_IGN);
    // Under a file size limit a write past it fails with EFBIG, as on a full disk, instead of
    // ending the server with the signal.
    signal(SIGXFSZ, SIG_IGN);
    if (passwordLock == nullptr) passwordLock = ZBRef<ZTLock>::adopt(new ZTLock("ZTUnixPassword"));
}

void ZTRetireUnix()
{
    passwordLock.reset();
}

ZTError ZTGetUnixUserInfo(const char* name, int* uid, int* gid, char* home, unsigned int homeSize)
{
    passwd entry;
    std::vector<char> buffer;
    if (name == nullptr || !lookUpPasswd(name, entry, buffer)) return &ZTUserNotFoundError;
    if (uid != nullptr) *uid = static_cast<int>(entry.pw_uid);
    if (gid != nullptr) *gid = static_cast<int>(entry.pw_gid);
    if (home != nullptr && homeSize != 0) {
        const char* dir = entry.pw_dir != nullptr ? entry.pw_dir : "";
        size_t n = std::strlen(dir);
        if (n > homeSize - 1) n = homeSize - 1;
        std::memcpy(home, dir, n);
        home[n] = 0;
    }
    return nullptr;
}

ZTError ZTCheckUnixPassword(const char* name, const char* password)
{
    passwd entry;
    std::vector<char> buffer;
    if (name == nullptr || !lookUpPasswd(name, entry, buffer)) return &ZTUserNotFoundError;
    const char* stored = entry.pw_passwd != nullptr ? entry.pw_passwd : "";
    std::vector<char> shadowBuffer;
    spwd shadowEntry;
    if (stored[0] == 0 || stored[0] == '*' || stored[1] == 0) {
        if (!lookUpShadow(name, shadowEntry, shadowBuffer)) return &ZTShadowNotFoundError;
        stored = shadowEntry.sp_pwdp != nullptr ? shadowEntry.sp_pwdp : "";
    }
    char hashed[CRYPT_OUTPUT_SIZE];
    hashed[0] = 0;
    ZTUnixCrypt(password != nullptr ? password : "", stored, hashed, sizeof hashed);
    // crypt's failure tokens begin with "*" and never match a stored setting.
    if (hashed[0] == 0 || hashed[0] == '*' || stored[0] == 0 || !sameHash(hashed, stored))
        return &ZTIncorrectPasswordError;
    return nullptr;
}

namespace {

// Only methods whose work is known or bounded: DES, "$1$", "$5$"/"$6$" (rounds=N within
// bounds), bcrypt "$2?$NN$" (cost within bounds) and yescrypt "$y$"/"$gy$" with the standard
// flags and block size and a cost of at most ZTUnixCryptMaxYescryptCost. Every other method
// (scrypt's, BSDi's iteration count, SunMD5's rounds) may state work without a bound.
bool cryptCostAllowed(const char* salt)
{
    auto number = [](const char* text, unsigned long limit) {
        unsigned long value = 0;
        for (; *text >= '0' && *text <= '9'; text++) {
            value = value * 10 + unsigned(*text - '0');
            if (value > limit) return false;
        }
        return true;
    };
    if (salt[0] != '$') return salt[0] != '_';
    if (std::strncmp(salt, "$1$", 3) == 0) return true;
    if (std::strncmp(salt, "$5$", 3) == 0 || std::strncmp(salt, "$6$", 3) == 0)
        return std::strncmp(salt + 3, "rounds=", 7) != 0 || number(salt + 10, ZTUnixCryptMaxRounds);
    if (salt[1] == '2' && salt[2] != 0 && salt[3] == '$') return number(salt + 4, ZTUnixCryptMaxCost);
    const char* parameters = std::strncmp(salt, "$y$", 3) == 0    ? salt + 3
                             : std::strncmp(salt, "$gy$", 4) == 0 ? salt + 4
                                                                  : nullptr;
    if (parameters == nullptr) return false;
    // "j", the cost in crypt's 64 letters ("./0-9A-Za-z"), "T": the form the tools write.
    static const char letters[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const char* cost = parameters[0] == 'j' && parameters[1] != 0 ? std::strchr(letters, parameters[1]) : nullptr;
    return cost != nullptr && cost - letters <= long(ZTUnixCryptMaxYescryptCost) && parameters[2] == 'T' &&
           parameters[3] == '$';
}

}  // namespace

void ZTUnixCrypt(const char* password, const char* salt, char* out, unsigned int outSize)
{
    if (password == nullptr || salt == nullptr || out == nullptr || outSize == 0) return;
    if (!cryptCostAllowed(salt)) return;
    // The reentrant form keeps its result in a per-call area, so checks run side by side.
    crypt_data* work = new crypt_data;
    std::memset(work, 0, sizeof *work);
    const char* result = crypt_r(password, salt, work);
    if (result != nullptr && result[0] != '*') {
        size_t n = std::strlen(result);
        if (n > outSize - 1) n = outSize - 1;
        std::memcpy(out, result, n);
        out[n] = 0;
    }
    std::memset(work, 0, sizeof *work);
    delete work;
}
