// CGI/1.1: a program of the CGI folder run by execve with an argument vector (never a shell),
// as an unprivileged user, with the CGI variables as its whole environment; its header is read
// and checked, and the status line is the server's.

// system
#include <cstring>
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTask.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// kernel
#include "kernel/VStreamParking.h"

// this folder
#include "web/VCGIResponseHead.h"
#include "web/VHTTPInput.h"

namespace {

constexpr int cgiReadSeconds = 60;
constexpr int cgiWriteSeconds = 60;
constexpr int cgiQuitSeconds = 5;
constexpr unsigned int inputPiece = 4096;

bool isProgramNameChar(char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '.' ||
           c == '_' || c == '-';
}

}  // namespace

ZTError VHTTPInput::checkCGIProgram(const char* directory, const char* program,
                                    std::string& path) const
{
    if (directory == nullptr || directory[0] == 0 || program == nullptr || program[0] == 0 ||
        program[0] == '.')
        return &IllegalCGINameError;
    size_t n = std::strlen(program);
    if (n > 255) return &IllegalCGINameError;
    for (size_t i = 0; i < n; i++) {
        if (!isProgramNameChar(program[i])) return &IllegalCGINameError;
    }
    path = std::string(directory) + "/" + program;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return &IllegalCGINameError;
    return nullptr;
}

bool VHTTPInput::sendCGIHeader(const VCGIResponseHead& cgi)
{
    ZBMutableData out(512);
    startFields(out, cgi.status, cgi.reason.c_str());
    if (!cgi.contentType.empty()) {
        out.appendCString("Content-Type: ");
        out.appendCString(cgi.contentType.c_str());
        out.appendCString("\r\n");
    }
    if (!cgi.location.empty()) {
        out.appendCString("Location: ");
        out.appendCString(cgi.location.c_str());
        out.appendCString("\r\n");
    }
    for (const auto& field : cgi.fields) {
        out.appendCString(field.first.c_str());
        out.appendCString(": ");
        out.appendCString(field.second.c_str());
        out.appendCString("\r\n");
    }
    appendSecurityFields(out, false);
    out.appendCString("\r\n");
    traceHeader(out);
    return writeData(out.bytes(), out.length(), writeSeconds);
}

// One run of a CGI program: what the request names, the task running it, and the first error.
struct VHTTPInput::CGIRun {
    std::string name;        // the program
    std::string path;        // its file
    std::string pathInfo;    // decoded
    std::string scriptName;  // the request path without the PATH_INFO
    ZBRef<ZTTask> task;
    std::unique_ptr<ReadableFormSource> body;
    ZTError error = nullptr;
    bool sent = false;  // the answer's header is out
};

bool VHTTPInput::startCGI(const char* directory, const char* requested)
{
    // The program may take its time: a serving loop's other connections do not wait for it.
    VStreamParking::leaveLoop();
    CGIRun run;
    readCGIRequest(run, directory, requested);
    if (run.error == nullptr) {
        run.task = ZBRef<ZTTask>::adopt(ZTTask::newTask(ZTObject::plainObject));
        // A server running as root hands its programs to an unprivileged user.
        if (geteuid() == 0) {
            struct passwd entry;
            struct passwd* found = nullptr;
            char buffer[1024];
            if (getpwnam_r(cgiUserName, &entry, buffer, sizeof buffer, &found) != 0 ||
                found == nullptr || found->pw_uid == 0)
                run.error = &CGIUserError;
            else
                run.task->setUser(cgiUserName);
        }
        run.task->setWorkingDirectory(directory);
    }
    const char* bodyType = nullptr;
    run.body = getReadableBody(&bodyType);
    if (run.error == nullptr) launchCGI(run);
    if (run.error == nullptr && run.body) {
        status = "sending cgi input";
        ZBMutableData piece(inputPiece);
        for (unsigned int offset = 0; run.error == nullptr && offset < run.body->size(); offset += piece.length()) {
            run.error = run.body->read(0, piece, offset, inputPiece);
            if (run.error == nullptr) run.error = run.task->writeInput(piece.bytes(), piece.length(), cgiWriteSeconds);
        }
        // A program need not read the body (RFC 3875 4.2): one that closed its input answers
        // with its output, which decides.
        if (run.error == ZTUnixError(EPIPE)) run.error = nullptr;
    }
    if (run.task) {
        status = "closing cgi input";
        run.task->closeInput();
    }
    if (run.error == nullptr) relayCGIOutput(run);
    if (run.task) {
        status = "wating for cgi to quit";
        int code = 0;
        // From the exact clock: the cached one lags it by a refresh (250 ms, more under load),
        // so a deadline drawn from it left the program under four of its five seconds.
        if (!run.task->waitTask(ZTGMTTime() + cgiQuitSeconds, code)) {
            (void)run.task->kill();
            if (run.error == nullptr) run.error = &CGITimedOutError;
        } else if (code != 0 && run.error == nullptr) {
            run.error = &ZTTask::taskCompletedWithError;
        }
    }
    if (run.error != nullptr) log(2, "cgi '%s' failed: %X", run.name.c_str(), run.error);
    if (!run.sent && run.error != nullptr) (void)sendErrorResponse(HTTPStatus::programFailed, run.error, nullptr);
    return false;
}

void VHTTPInput::readCGIRequest(CGIRun& run, const char* directory, const char* requested) const
{
    // "name/more": the program is the name and "/more" its PATH_INFO, which SCRIPT_NAME leaves
    // out (RFC 3875 4.1.5, 4.1.13); a "\" ends the name, and what follows it is dropped.
    run.name = requested != nullptr ? requested : "";
    std::string extra;
    const size_t cut = run.name.find_first_of("/\\");
    if (cut != std::string::npos) {
        if (run.name[cut] == '/') extra = run.name.substr(cut);
        run.name.resize(cut);
    }
    run.error = checkCGIProgram(directory, run.name.c_str(), run.path);
    for (size_t i = 0; run.error == nullptr && i < extra.size(); i++) {
        if (extra[i] == '%' && i + 2 < extra.size() && ZTHexDigit(extra[i + 1]) >= 0 &&
            ZTHexDigit(extra[i + 2]) >= 0) {
            const char c = char(ZTHexDigit(extra[i + 1]) * 16 + ZTHexDigit(extra[i + 2]));
            if (c == 0) run.error = &IllegalCGINameError;
            run.pathInfo += c;
            i += 2;
        } else {
            run.pathInfo += extra[i];
        }
    }
    run.scriptName = getRequestPath();
    std::string& scriptName = run.scriptName;
    if (!extra.empty() && scriptName.size() > extra.size() &&
        scriptName.compare(scriptName.size() - extra.size(), extra.size(), extra) == 0)
        scriptName.resize(scriptName.size() - extra.size());
}

// The CGI variables as the whole environment, and the command line.
void VHTTPInput::launchCGI(CGIRun& run)
{
    ZTTask* task = run.task.get();
    task->setEnvirPair("GATEWAY_INTERFACE", "CGI/1.1");
    task->setEnvirPair("REQUEST_METHOD", getMethodName());
    task->setEnvirPair("REMOTE_ADDR", dottedAddress(peerAddress).c_str());
    task->setEnvirPair("SERVER_SOFTWARE", "PelandoriumVym");
    task->setEnvirPair("SERVER_PROTOCOL", "HTTP/1.0");
    if (getHost()[0] != 0) {
        // A Host without a port names the scheme's own.
        task->setEnvirPair("SERVER_NAME", getHost());
        task->setEnvirPair("SERVER_PORT", getPort()[0] != 0 ? getPort() : isSecured() ? "443" : "80");
    } else {
        // No Host: the program still needs a name to build its own URLs with (RFC 3875 4.1.14).
        task->setEnvirPair("SERVER_NAME", dottedAddress(localAddress).c_str());
        task->setEnvirPair("SERVER_PORT", std::to_string(localPort).c_str());
    }
    task->setEnvirPair("SCRIPT_NAME", run.scriptName.c_str());
    if (!run.pathInfo.empty()) task->setEnvirPair("PATH_INFO", run.pathInfo.c_str());
    if (getReferer()[0] != 0) task->setEnvirPair("HTTP_REFERER", getReferer());
    if (run.body) {
        task->setEnvirPair("CONTENT_TYPE", head.contentType.c_str());
        task->setEnvirPair("CONTENT_LENGTH", std::to_string(run.body->size()).c_str());
    }
    // Set for every request, empty without a query (RFC 3875 4.1.7).
    task->setEnvirPair("QUERY_STRING", head.hasQuery ? head.query.c_str() : "");

    // The words of the command line, each written so that the reader takes it whole.
    ZBMutableData command;
    char interpreter[256] = {};
    const char* dot = std::strrchr(run.name.c_str(), '.');
    if (dot != nullptr && interpreterFor(dot + 1, &interpreter)) {
        command.appendDumpedCString(interpreter);
        command.appendSymbol(' ');
    }
    command.appendDumpedCString(run.path.c_str());
    command.appendSymbol(0);
    ZBRef<ZTString> line = ZBRef<ZTString>::adopt(new ZTString(command.bytes(), ZTObject::plainObject));
    run.error = task->launch(line.get());
}

// The program's header checked and sent as the server's, then the rest of its output as it comes.
void VHTTPInput::relayCGIOutput(CGIRun& run)
{
    status = "reading cgi output";
    ZTTask* task = run.task.get();
    ZTError& error = run.error;
    bool writeFailed = false;
    std::string output;
    VCGIResponseHead cgi;
    unsigned long long total = 0;
    unsigned int idle = 0;
    bool ended = false;
    // A HEAD, and a status that has no content, get the header alone; the program is still read
    // to its end, so it is not cut off in the middle of its writing.
    bool bodyless = head.method == VHTTPRequestHead::methodHEAD;
    while (!ended && !writeFailed) {
        // Short waits, with the error output drained meanwhile, so a program that writes
        // much to it never stalls; the whole wait for output stays the 60 seconds.
        ZTError readError = nullptr;
        ZBRef<ZTData> piece = ZBRef<ZTData>::adopt(task->readOutput(readError, 1));
        for (int i = 0; i < 64; i++) {
            ZTError ignored = nullptr;
            ZBRef<ZTData> errors = ZBRef<ZTData>::adopt(task->readErrors(ignored, 0));
            if (!errors) break;
        }
        if (!piece) {
            if (readError == &TaskReadingTimeoutError && ++idle < unsigned(cgiReadSeconds)) continue;
            if (readError != nullptr) error = readError;
            ended = true;
        } else {
            idle = 0;
            total += piece->length();
            if (total > maxCGIOutput) {
                error = &CGIOutputTooLargeError;
                break;
            }
        }
        if (run.sent) {
            if (piece && !bodyless && !writeData(piece->bytes(), piece->length(), writeSeconds)) writeFailed = true;
            continue;
        }
        if (piece) output.append(piece->bytes(), piece->length());
        if (error != nullptr) break;
        unsigned int end = 0;
        ZTError headError = nullptr;
        if (!cgi.read(output.data(), unsigned(output.size()), ended, end, headError)) {
            error = headError;
            break;
        }
        if (end == 0) continue;
        status = "sending cgi result";
        run.sent = true;
        bodyless = bodyless || cgi.status == 204 || cgi.status == 304;
        if (!sendCGIHeader(cgi) ||
            (end < output.size() && !bodyless &&
             !writeData(output.data() + end, unsigned(output.size() - end), writeSeconds)))
            writeFailed = true;
        output.clear();
    }
}
