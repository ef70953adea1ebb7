// Fuzzes the session's line reader and keyword parsers with input that arrives through a socket
// pair: every line holds no CR or LF, the lines joined with LFs give back the input without its
// CRs (up to its last LF), the keyword tests agree with a plain model of them, and no parser
// moves its cursor past the end of the line.

// system
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTSockets.h"

// kernel
#include "kernel/VStream.h"

namespace {

class LineSession : public VStream {
public:
    explicit LineSession(int fd)
    {
        socket = fd;
        setBufferSizes();
        allocateBuffers();
    }
    ~LineSession() override
    {
        freeBuffers();
        ZTCloseSocket(&socket);
    }
    std::string line() const { return std::string(inputLine.text(), inputLine.length()); }
    void rewind() { inputLine.setPosition(0); }
    bool cursorInside() const
    {
        return inputLine.position() <= inputLine.length() && inputLine.text()[inputLine.length()] == '\0';
    }
};

bool startsNoCase(const std::string& text, size_t at, const char* key)
{
    size_t length = std::strlen(key);
    if (text.size() - at < length) return false;
    for (size_t i = 0; i < length; i++)
        if (std::tolower((unsigned char)text[at + i]) != std::tolower((unsigned char)key[i])) return false;
    return true;
}

size_t afterSpaces(const std::string& text, size_t at = 0)
{
    while (at < text.size() && text[at] == ' ') at++;
    return at;
}

// The keyword is the line's next word: it does not run on into a longer word.
bool modelCheckKey(const std::string& text, const char* key)
{
    size_t at = afterSpaces(text);
    size_t length = std::strlen(key);
    if (!startsNoCase(text, at, key)) return false;
    bool lastIsWord = std::isalnum((unsigned char)key[length - 1]) != 0;
    return !(lastIsWord && at + length < text.size() && std::isalnum((unsigned char)text[at + length]));
}

void checkLine(LineSession& session)
{
    std::string text = session.line();
    if (text.find('\r') != std::string::npos || text.find('\n') != std::string::npos) std::abort();
    // Text after a NUL byte is out of the parsers' sight: the model stops there too.
    std::string visible = text.substr(0, text.find('\0'));
    for (const char* key : {"QUIT", "MAIL FROM:", "A1"}) {
        session.rewind();
        bool got = session.checkKey(key);
        if (visible.size() == text.size() && got != modelCheckKey(text, key)) std::abort();
        if (!session.cursorInside()) std::abort();
    }
    session.rewind();
    (void)session.checkKeyWithColon("Subject");
    if (!session.cursorInside()) std::abort();
    session.rewind();
    char word[8];
    session.readStringFromResponse(word, sizeof word);
    if (std::strlen(word) >= sizeof word || !session.cursorInside()) std::abort();
    (void)session.readNumberFromResponse();
    (void)session.checkSymbol('<');
    (void)session.scanSpaces();
    if (!session.cursorInside()) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    // The whole input fits in the socket pair's buffer, so one thread writes and then reads.
    if (size > 60000) return 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    int room = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = ::send(pair[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) std::abort();
        sent += size_t(n);
    }
    ::shutdown(pair[1], SHUT_WR);
    std::string expected;
    for (size_t i = 0; i < size; i++)
        if (data[i] != '\r') expected += char(data[i]);
    expected.erase(expected.rfind('\n') == std::string::npos ? 0 : expected.rfind('\n') + 1);

    std::string joined;
    {
        auto session = ZBRef<LineSession>::adopt(new LineSession(pair[0]));
        while (session->readResponse(1)) {
            checkLine(*session);
            joined += session->line();
            joined += '\n';
        }
    }
    ::close(pair[1]);
    if (joined != expected) std::abort();
    return 0;
}
