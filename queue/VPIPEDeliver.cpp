// PIPE delivery: routing of "command@pipe" recipients and the deliverer threads that run the
// programs.

// system
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTLock.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/RFC822Parser.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VPIPE.h"
#include "queue/VRedirect.h"
#include "queue/VQueue.h"
#include "queue/VRouter.h"

// Turns a recipient at the host "pipe" into a run of a local program and reports the result back
// to the queue. Routing checks the command and rewrites the address into a queue name and a
// command line; enqueue then files the recipients as a batch under that queue name. Deliverer
// threads take waiting hosts, and for each recipient runBatches works out the command again and
// runProgram executes it with the message as input. What a thread is doing is published in its
// VPIPEDeliverer, which showDeliverers reads under the host queue's lock and then "quick monitor".
constinit const ZTConstantString PIPEDeliveredText{"Delivered to an external application"};
constinit const ZTConstantString BadApplicationNameError{"Bad External Application Name"};
constinit const ZTConstantString NoApplicationsDirectoryError{"External Applications Directory is not specified"};

namespace {

constexpr uint32_t retryDelay = 600;
constexpr uint32_t retryMaxAge = 432000;

// The task splits its command line at blanks and reads a word that begins with a double quote
// as a quoted string; other words are taken literally. Words never hold blanks here (the
// command is split at them), so only a leading quote cannot be passed.
bool Literal(const char* begin, const char* end)
{
    // An empty word is refused as well, since it would vanish between two blanks.
    if (begin == end || *begin == '"') return false;
    for (const char* c = begin; c < end; c++)
        if (*c == ' ' || *c == '\t') return false;
    return true;
}

// The command line of a recipient: the local part, quotes removed, without a queue name.
std::string CommandOf(const char* address)
{
    // The blanks of the command line count, so the address is cut rather than parsed.
    std::string text(address);
    if (text.size() >= 2 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
    // The last '@' is the one before the domain, so arguments may hold others: "notify a@b@pipe"
    // gives "notify a@b".
    size_t at = text.rfind('@');
    if (at != std::string::npos) text.resize(at);
    AddressBuffer local;
    std::snprintf(local, sizeof local, "%s", text.c_str());
    RemoveQuotes(local);
    const char* command = local;
    // "queue[slow] report -v" becomes "report -v". Without the closing bracket the result is
    // empty, which composeCommand refuses later.
    if (strncasecmp(command, "queue[", 6) == 0) {
        const char* close = std::strchr(command + 6, ']');
        command = close != nullptr ? close + 1 : "";
        while (*command == ' ') command++;
    }
    return command;
}

}  // namespace

std::string VPIPE::routedCommand(const char* address)
{
    // An alias or forwarder names the program: the recipient keeps the address as written,
    // so the command line is what routing it gives.
    char host[255] = {}, user[255] = {};
    VModule* module = nullptr;
    // The host that routing yields is ignored, as the recipient is already queued under one. When
    // the address no longer routes to this module, the command is cut from its text instead.
    if (VRouter::routeAddress(address, &host, &user, module, nullptr) == &RouteFoundCode && module == this)
        return user;
    return CommandOf(address);
}

// Checks and builds in one pass, joining words with single blanks: folder "/apps" and "  report -v
// x" give "/apps/report -v x". On false, out may hold a partly built line, so callers must not use
// it.
bool VPIPE::composeCommand(const char* folder, const char* commandLine, std::string& out)
{
    const char* cursor = commandLine;
    while (*cursor == ' ') cursor++;
    const char* nameEnd = cursor;
    while (*nameEnd != 0 && *nameEnd != ' ') nameEnd++;
    // An empty command has no program. Refusing a leading dot rules out "..", and together with
    // the slash test below it keeps the name inside the folder.
    if (nameEnd == cursor || *cursor == '.' || *cursor == '~') return false;
    // Covers the arguments too, so a tab or line break anywhere refuses the whole command.
    for (const char* c = commandLine; *c != 0; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) return false;
    for (const char* c = cursor; c < nameEnd; c++)
        if (*c == '/' || *c == '\\') return false;
    std::string program = std::string(folder) + "/" + std::string(cursor, nameEnd);
    // The folder is part of this word, so a program folder with a blank in its path makes every
    // command fail here.
    if (!Literal(program.data(), program.data() + program.size())) return false;
    out = program;
    cursor = nameEnd;
    for (;;) {
        while (*cursor == ' ') cursor++;
        if (*cursor == 0) return true;
        const char* end = cursor;
        while (*end != 0 && *end != ' ') end++;
        if (!Literal(cursor, end)) return false;
        out += ' ';
        out.append(cursor, size_t(end - cursor));
        cursor = end;
    }
}

// Null means the address is not for this module; otherwise the result is RouteFoundCode or an
// error. On success both buffers are rewritten: "queue[slow] report -v" at host "pipe" leaves host
// "slow" and user "report -v".
ZTError VPIPE::routeNonLocalAddress(char (*host)[255], char (*user)[255], bool*)
{
    if (strcasecmp(*host, "pipe") != 0) return nullptr;
    std::string folder;
    {
        // Copied so that the lock is not held during the checks that follow.
        std::lock_guard<std::mutex> guard(settingsLock);
        folder = appDirectory;
    }
    if (folder.empty()) return &NoApplicationsDirectoryError;
    RemoveQuotes(*user);
    std::string queue;
    const char* command = *user;
    if (strncasecmp(command, "queue[", 6) == 0) {
        const char* close = std::strchr(command + 6, ']');
        if (close == nullptr) return &BadApplicationNameError;
        queue.assign(command + 6, size_t(close - command - 6));
        command = close + 1;
        while (*command == ' ') command++;
    }
    std::string composed;
    // Only the verdict matters here. The composed line is dropped, and runProgram builds it again
    // from the folder set at delivery time.
    if (!composeCommand(folder.c_str(), command, composed)) return &BadApplicationNameError;
    // Without a name, or with "queue[]", each routing gets a fresh number as its host, so
    // unrelated commands do not line up behind one another. Recipients that share a name share a
    // host, whose batches runBatches takes one after another.
    if (queue.empty()) queue = std::to_string(++jobCounter);
    std::string line(command);
    // command points into *user, hence the copy first. It is never longer than the text it came
    // from, so it fits with its terminating NUL.
    std::memmove(*user, line.c_str(), line.size() + 1);
    std::snprintf(*host, 255, "%s", queue.c_str());
    return &RouteFoundCode;
}

const char* VPIPE::hostReportString() { return "(program ^1)"; }

void VPIPE::enqueue(VMessage* message, const char* host, VAddress* first, VAddress* last)
{
    if (stopping || first == nullptr) return;
    // Gives threads the system refused earlier another chance before more work arrives.
    startThreads(true);
    hostsQueue->enqueueMessageToHost(host, new messageBatch(message, first, last, nullptr));
}

VDeliveryOutcome VPIPE::runProgram(VMessage* message, const char* commandLine, std::string& text)
{
    std::string folder, user;
    {
        // Folder and user are read together, so a settings change cannot mix old and new, and
        // settingsLock is free while the program runs.
        std::lock_guard<std::mutex> guard(settingsLock);
        folder = appDirectory;
        user = programUser;
    }
    std::string command;
    // Checked again although routing did so: the folder may have changed since, and a command from
    // CommandOf has not been checked at all.
    if (folder.empty() || !composeCommand(folder.c_str(), commandLine, command)) {
        text = BadApplicationNameError.cString();
        return VDeliveryOutcome::Failed;
    }
    // Only a root process can switch to another account, so ProgramUser is looked up only then. An
    // empty or unknown name, or one with uid 0, fails the recipient instead of running the program
    // as root.
    if (geteuid() == 0) {
        struct passwd* entry = user.empty() ? nullptr : getpwnam(user.c_str());
        if (entry == nullptr || entry->pw_uid == 0) {
            text = "programs never run as root: ProgramUser must name an unprivileged account";
            return VDeliveryOutcome::Failed;
        }
    }
    ZBRef<ZTString> line = ZBRef<ZTString>::adopt(new ZTString(command.c_str(), ZTObject::plainObject));
    ReadableQueueMessage source(message);
    ZBMutableData errors(1024);
    int exitCode = -1;
    ZTError error = SendingMessageToTask(line.get(), &source, nullptr, &errors, execTimeOut.load(), user.c_str(),
                                         folder.c_str(), &exitCode);
    // Returns before the error output is looked at, so the report of a timeout carries none of it.
    if (error == &TaskTimedOutError) {
        text = "external application timed out";
        return VDeliveryOutcome::Failed;
    }
    // What the program said on its error output, kept to one line of text: a NUL would cut the
    // report's reason short, and other control bytes have no place in a report.
    std::string said(errors.bytes(), errors.length());
    for (char& c : said)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    while (!said.empty() && said.back() == ' ') said.pop_back();
    // For empty text the search gives npos, which min brings down to the size, so erase removes
    // nothing.
    said.erase(0, std::min(said.size(), said.find_first_not_of(' ')));
    // Must come before the general error test, which would otherwise turn a request to retry into
    // a final failure.
    if (error == &TaskAskedToRetryError) {
        text = said.empty() ? "external application asked to try again later" : said;
        return VDeliveryOutcome::Delayed;
    }
    if (error != nullptr) {
        text = !said.empty() ? said : std::string(error->cString());
        // exitCode stays -1 unless the call sets it. With "disk full" and code 3 the report reads
        // "disk full (exit 3)".
        if (exitCode >= 0) text += " (exit " + std::to_string(exitCode) + ")";
        return VDeliveryOutcome::Failed;
    }
    text = said.empty() ? PIPEDeliveredText.cString() : said;
    return VDeliveryOutcome::Delivered;
}

// Keeps the pointer and not a copy, so the text must outlive the deliverer; the callers pass
// string literals. The two stores are separate, so a reader may briefly pair a new status with the
// old time.
void VPIPEDeliverer::stamp(const char* text)
{
    status.store(text, std::memory_order_relaxed);
    statusTime.store(ZTGMTNonExactTime(), std::memory_order_relaxed);
}

void VPIPE::deliverer()
{
    // Lives on this thread's stack while running points to it, so the entry must be removed under
    // the queue lock before the function returns.
    VPIPEDeliverer self;
    hostsQueue->lock();
    self.number = ++lastDelivererNumber;
    running.push_back(&self);
    hostsQueue->unlock();
    while (!stopping) {
        ZBAutoreleasePool pool;
        self.stamp("idle");
        VHost* host = hostsQueue->getWaitingHost(QueueForever);
        // No host means the thread should end; shutdown stops the queue before it joins the
        // deliverers.
        if (host == nullptr) break;
        self.stamp("processing");
        runBatches(self, host);
        hostsQueue->releaseActiveHost(host);
    }
    hostsQueue->lock();
    running.erase(std::remove(running.begin(), running.end(), &self), running.end());
    hostsQueue->unlock();
    // shutdown joins without holding readerLock, so an ending thread can take it here. The lowered
    // count lets startThreads start another thread later.
    std::lock_guard<std::mutex> guard(readerLock);
    liveDeliverers--;
}

void VPIPE::runBatches(VPIPEDeliverer& self, VHost* host)
{
    for (;;) {
        messageBatch* batch = host->lockedFirstBatch();
        // On a stop the batch is left as it is, neither reported nor delayed.
        if (batch == nullptr || stopping) break;
        bool delayed = false;
        // Relies on doneAddress to move batch->first on; a recipient that stayed first would be
        // run again.
        while (VAddress* address = batch->first) {
            std::string command = routedCommand(address->getAddress());
            if (quickMonitorLock != nullptr) {
                ZBLockHolder holder(*quickMonitorLock);
                self.commandLine = command;
            }
            // Stored after commandLine, so a monitor that sees the recipient also sees its
            // command.
            self.current.store(address, std::memory_order_release);
            // Set without stamp, so statusTime still shows when the host was taken and not when
            // this recipient began.
            self.status.store("processing", std::memory_order_relaxed);
            std::string text;
            VDeliveryOutcome outcome = runProgram(batch->message, command.c_str(), text);
            log(outcome == VDeliveryOutcome::Delivered ? 2 : 1, "%f %s: %s", batch->message->getID().numericValue(),
                address->getAddress(), text.c_str());
            VReportText result = VReportText::made(text.c_str());
            self.status.store("dequeueing", std::memory_order_relaxed);
            // The page reads the recipient under "quick monitor"; once reported it may be freed.
            if (quickMonitorLock != nullptr) {
                ZBLockHolder holder(*quickMonitorLock);
                self.current.store(nullptr, std::memory_order_release);
            } else {
                self.current.store(nullptr, std::memory_order_release);
            }
            if (outcome == VDeliveryOutcome::Delayed) {
                // Puts off the batch with this recipient and those after it; the ones before it
                // are already reported and do not run again.
                batch->setDelayAndRejectOld(std::move(result), retryDelay, retryMaxAge, 0, 0);
                delayed = true;
                break;
            }
            batch->doneAddress(address, outcome, std::move(result));
        }
        // Leaves the host's further batches alone too, as the delayed one has not been completed.
        if (delayed) break;
        // Reached only when no recipient is left, each having been reported with its own outcome
        // above.
        batch->done(VDeliveryOutcome::Delivered, nullptr);
    }
}

std::vector<VPIPE::DelivererShown> VPIPE::showDeliverers()
{
    std::vector<DelivererShown> shown;
    // Held for the whole walk, so no deliverer can leave the list, and its stack object stays
    // valid, while a row is filled.
    hostsQueue->lock();
    for (const VPIPEDeliverer* deliverer : running) {
        DelivererShown& row = shown.emplace_back();
        row.number = deliverer->number;
        row.status = deliverer->status.load(std::memory_order_relaxed);
        row.statusTime = deliverer->statusTime.load(std::memory_order_relaxed);
        // Without that lock a recipient could be freed while being read, so the row keeps just its
        // number, status and time.
        if (quickMonitorLock == nullptr) continue;
        // Queue lock, then "quick monitor": a current recipient is not yet reported, so it, its
        // batch (the queue lock) and its message are alive.
        ZBLockHolder holder(*quickMonitorLock);
        const VAddress* address = deliverer->current.load(std::memory_order_acquire);
        if (address == nullptr) continue;
        row.running = true;
        row.commandLine = deliverer->commandLine;
        const VMessage* message = address->getMessage();
        row.message = message->getID().numericValue();
        row.size = message->getSize();
        row.returnPath = message->getReturnPath();
        if (const messageBatch* batch = address->batch; batch != nullptr && batch->host != nullptr) {
            row.host = batch->host->getName();
            row.batches = batch->host->queueSize(nullptr);
        }
    }
    hostsQueue->unlock();
    return shown;
}
