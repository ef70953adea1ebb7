// VRule: the actions that reach outside the message: sending copies and replies, running a
// program of the program folder, and the finger notification.

// system
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/VModule.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "queue/VMessage.h"
#include "queue/VNotifyMail.h"
#include "queue/VPIPE.h"
#include "queue/VRedirect.h"
#include "queue/VRouter.h"
#include "queue/VRule.h"

namespace {

constinit const ZTConstantString RootProgramError{"rule programs never run as root: no unprivileged user for them"};

// An automatic reply goes to one sender once in this period (the same rule of one account;
// the server-wide rules remember their replies only while the server runs).
constexpr unsigned int replyPeriod = 7 * 86400;
constexpr size_t replyMemoryLimit = 50000;

std::mutex repliesLock;
std::map<std::string, unsigned int> lastReplies;  // account, rule, sender -> time of the reply

// Seconds since a recorded reply. A record ahead of the clock (the clock was stepped back) is
// taken as just made: the sender is not answered again for the step.
unsigned int SinceReply(unsigned int now, unsigned int sent) { return now >= sent ? now - sent : 0; }

// True when this sender may get the reply now; then the reply is recorded.
bool TakeReplyTurn(const std::string& key, unsigned int now)
{
    std::lock_guard<std::mutex> guard(repliesLock);
    auto found = lastReplies.find(key);
    if (found != lastReplies.end() && SinceReply(now, found->second) < replyPeriod) {
        // Kept as made now: a step back holds the next reply for no more than a period.
        if (found->second > now) found->second = now;
        return false;
    }
    if (lastReplies.size() >= replyMemoryLimit) {
        for (auto it = lastReplies.begin(); it != lastReplies.end();)
            it = SinceReply(now, it->second) >= replyPeriod ? lastReplies.erase(it) : std::next(it);
        // Still full: the oldest senders are forgotten first rather than the map growing.
        while (lastReplies.size() >= replyMemoryLimit) {
            auto oldest = lastReplies.begin();
            for (auto it = lastReplies.begin(); it != lastReplies.end(); ++it)
                if (it->second < oldest->second) oldest = it;
            lastReplies.erase(oldest);
        }
    }
    lastReplies[key] = now;
    return true;
}

// An account's rules keep their reply times in the account's info, so that a restart does not
// answer a sender again: rule name and sender -> time of the last reply. Deliverers of
// different accounts may run at once; the lock keeps each read-and-write whole.
constexpr unsigned int accountReplyLimit = 2000;
const char autoRepliesKey[] = "#AutoReplies";
std::mutex accountRepliesLock;

bool TakeAccountReplyTurn(VAccount* account, const std::string& key, unsigned int now)
{
    std::lock_guard<std::mutex> guard(accountRepliesLock);
    ZBRef<ZTObject> old = ZBRef<ZTObject>::adopt(account->getInfoForKey(autoRepliesKey));
    ZBRef<ZTDictionary> next = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    bool held = false;
    if (old && ZTDictionary::inClass(old.get())) {
        auto* kept = static_cast<ZTDictionary*>(old.get());
        for (unsigned int i = 0; i < kept->count(); i++) {
            ZTObject* value = kept->objectAtIndex(i);
            if (value == nullptr || !ZTString::inClass(value)) continue;
            auto sent = unsigned(std::strtoul(static_cast<ZTString*>(value)->cString(), nullptr, 10));
            if (SinceReply(now, sent) >= replyPeriod) continue;
            if (key == kept->keyAtIndex(i)) {
                if (sent <= now) return false;
                // Ahead of the clock: no reply, and the record is written again as made now.
                held = true;
                continue;
            }
            next->setObjectForKey(value, kept->keyAtIndex(i));
        }
    }
    // Full: the oldest records give way. The dictionary keeps its keys in byte order, so its
    // first record is only the first sender by name, often the one just answered.
    while (next->count() >= accountReplyLimit) {
        unsigned int oldest = 0, oldestTime = UINT_MAX;
        for (unsigned int i = 0; i < next->count(); i++) {
            auto sent = unsigned(std::strtoul(static_cast<ZTString*>(next->objectAtIndex(i))->cString(), nullptr, 10));
            if (sent < oldestTime) oldest = i, oldestTime = sent;
        }
        next->removeObjectAtIndex(oldest);
    }
    next->setCStringForKey(std::to_string(now).c_str(), key.c_str());
    account->updateInfo(next.get(), autoRepliesKey, 1);
    return !held;
}

bool FieldIs(const ZBData* header, const char* name, const char* const* words)
{
    const char* value = FindRFCField(header, name, 0, nullptr);
    if (value == nullptr) return false;
    if (words == nullptr) return true;
    for (const char* const* word = words; *word != nullptr; word++) {
        const char* cursor = value;
        if (CheckKey(&cursor, *word)) return true;
    }
    return false;
}

// A field of the List- family (RFC 2369, RFC 2919): a list may send only List-Post or List-Help.
bool HasListField(const ZBData* header)
{
    const char* text = header->bytes();
    size_t length = header->length();
    for (size_t start = 0; start < length;) {
        const char* line = text + start;
        const char* end = static_cast<const char*>(std::memchr(line, '\n', length - start));
        size_t size = end != nullptr ? size_t(end - line) : length - start;
        if (size == 0 || (size == 1 && line[0] == '\r')) return false;
        if (size > 5 && strncasecmp(line, "List-", 5) == 0) {
            size_t name = 5;
            while (name < size && line[name] != ':' && line[name] != ' ' && line[name] != '\t') name++;
            while (name < size && (line[name] == ' ' || line[name] == '\t')) name++;
            if (name > 5 && name < size && line[name] == ':') return true;
        }
        start += size + 1;
    }
    return false;
}

// An "Auto-Submitted" field of any value but "no".
bool IsAutoSubmitted(const ZBData* header)
{
    const char* cursor = FindRFCField(header, "Auto-Submitted", 0, nullptr);
    return cursor != nullptr && !CheckKey(&cursor, "no");
}

// The addresses a list server answers from (owner-NAME, NAME-request), and with daemon the mail
// system's own (MAILER-DAEMON): an answer sent there is answered in turn or goes round the list
// (RFC 3834). A group's final copies carry the daemon's return path and a person's From.
bool IsServiceAddress(const char* address, bool daemon)
{
    AddressBuffer local, domain;
    if (ParseEmailAddress(address, &local, &domain, nullptr, nullptr, true) == nullptr) return false;
    size_t length = std::strlen(local);
    return (daemon && strcasecmp(local, "MAILER-DAEMON") == 0) || strncasecmp(local, "owner-", 6) == 0 ||
           (length > 8 && strcasecmp(local + length - 8, "-request") == 0);
}

// A group or a mailing list of this server (a group's copy names the group in its Reply-To):
// an answer sent there would reach every member (RFC 3834).
bool IsLocalList(const std::string& address)
{
    std::string bare = address;
    if (bare.size() > 2 && bare.front() == '<' && bare.back() == '>') bare = bare.substr(1, bare.size() - 2);
    char host[255], user[255];
    VModule* module = nullptr;
    ZTError routed = VRouter::routeAddress(bare.c_str(), &host, &user, module, nullptr);
    return !VRouter::isRouterError(routed) && module != nullptr && module == VModule::findModuleByName("LIST");
}

// Mail that must never be answered automatically: bounces, automatic and list mail, and mail
// from a mail system's or a list's own address.
const char* NoAutoReplyReason(const VMessage* message, const ZBData* header, const std::string& answered)
{
    const char* path = message->getReturnPath();
    if (path == nullptr || path[0] == 0 || std::strcmp(path, "<>") == 0) return "the return path is empty";
    if (IsServiceAddress(path, false) || IsServiceAddress(answered.c_str(), true))
        return "the sender is a mail system or a list";
    if (IsLocalList(answered)) return "the reply would go to a group or a list";
    if (IsAutoSubmitted(header)) return "the message is auto-submitted";
    static const char* const bulk[] = {"bulk", "list", "junk", nullptr};
    if (FieldIs(header, "Precedence", bulk)) return "the message has bulk precedence";
    if (FieldIs(header, "X-Autogenerated", nullptr)) return "the message is auto-generated";
    if (HasListField(header) || FieldIs(header, "X-List", nullptr) || FieldIs(header, "Mailing-List", nullptr))
        return "the message came through a list";
    return nullptr;
}

// Mail an automatic answer made: rules' replies and reactions, and copies of them (redirected,
// forwarded and mirrored copies keep the fields). A reaction to it would make another, so two
// accounts reacting to each other's mail would send messages without end.
const char* NoReactionReason(const ZBData* header)
{
    if (IsAutoSubmitted(header)) return "the message is auto-submitted";
    for (int index = 0;; index++) {
        const char* cursor = FindRFCField(header, "X-Autogenerated", index, nullptr);
        if (cursor == nullptr) return nullptr;
        if (CheckKey(&cursor, tReplyToAllOperation) || CheckKey(&cursor, tReplyOperation) ||
            CheckKey(&cursor, tReactOperation))
            return "the message is an automatic answer";
    }
}

// Whom a reply answers: the first Reply-To address, else the From (or Sender) one, as the
// reply itself picks them; the return path only when none reads. Mail whose return path
// changes from message to message (forwarders rewriting it, a bounce address per message)
// would otherwise draw an answer for every message to the same person.
std::string AnsweredAddress(const VMessage* message, const ZBData* header)
{
    for (const char* name : {"Reply-To", "From", "Sender"}) {
        unsigned int length = 0;
        const char* value = FindRFCField(header, name, 0, &length);
        if (value == nullptr) continue;
        std::string text(value, length);
        AddressBuffer local, domain, composed;
        if (ParseEmailAddress(text.c_str(), &local, &domain, nullptr, nullptr, true) != nullptr &&
            ComposeParsedAddress(&composed, true, domain, local))
            return composed;
        break;
    }
    return message->getReturnPath();
}

}  // namespace

VRule::Result VRule::performSending(const char* operation, const char* parameter, const char* ruleName,
                                    int actionNumber)
{
    ReadableQueueMessage source(message);
    VMessageID newID;
    ZTError error = nullptr;
    if (operation == tRedirectOperation || operation == tForwardOperation || operation == tMirrorOperation) {
        error = RedirectMessage(account, parameter, nullptr, operation, &source, message, addedHeaders, true, &newID);
    } else {
        ZBMutableData header(4096);
        error = ReadMessageHeaders(header, &source, 0, unfoldedHeaders, "\n");
        if (error == nullptr && operation == tReactOperation) {
            if (const char* reason = NoReactionReason(&header)) {
                log(3, "%f rule '%s' action #%d: no %s: %s", queueNumber(), ruleName, actionNumber, operation, reason);
                return nullptr;
            }
        } else if (error == nullptr) {
            std::string answered = AnsweredAddress(message, &header);
            if (const char* reason = NoAutoReplyReason(message, &header, answered)) {
                log(3, "%f rule '%s' action #%d: no %s: %s", queueNumber(), ruleName, actionNumber, operation, reason);
                return nullptr;
            }
            std::string sender;
            for (char c : answered) sender += char(std::tolower(static_cast<unsigned char>(c)));
            std::string key = std::string(ruleName) + " " + sender;
            bool turn = account != nullptr ? TakeAccountReplyTurn(account, key, ZTGMTNonExactTime())
                                           : TakeReplyTurn(key, ZTGMTNonExactTime());
            if (!turn) {
                log(3, "%f rule '%s' action #%d: %s already sent to %s", queueNumber(), ruleName, actionNumber,
                    operation, answered.c_str());
                return nullptr;
            }
        }
        if (error == nullptr)
            error = ReactWithMessage(account, &header, parameter, operation, &newID, !message->fromTrustedSource);
    }
    if (error == nullptr) {
        log(2, "%f rule '%s'(%s) -> %f", queueNumber(), ruleName, operation, newID.numericValue());
        return nullptr;
    }
    log(1, "%f rule '%s' action #%d: %s operation failed. %X", queueNumber(), ruleName, actionNumber, operation, error);
    return &StopProcessingResultCode;
}

VRule::Result VRule::executeExternalFilter(ZTString* command, const char* ruleName, int actionNumber)
{
    const char* line = command != nullptr ? command->cString() : "";
    log(4, "rule(%s) action #%d: launching external task: %s", ruleName, actionNumber, line);
    std::string folder, user;
    VPIPE::programSettings(folder, user);
    if (account != nullptr) {
        // Only a domain's own "OSUserName", which a Master administrator alone sets, names
        // another user for its accounts' programs; the defaults' "*" (the account name) would
        // let whoever names an account pick the system user.
        char name[50] = "";
        VDomain* domain = account->getDomain();
        ZBRef<VSettings> own = ZBRef<VSettings>::adopt(domain != nullptr ? domain->settings().copySettingsObject() : nullptr);
        if (ZTString* text = own ? own->stringForKey(&VDomain::keyOSUserName) : nullptr) {
            text->getCString(name, sizeof name);
            SubstStar(name, sizeof name, account->getName());
            SubstString(name, sizeof name, 0, domain->getName());
        }
        if (name[0] != 0) user = name;
    }
    ZTError error = nullptr;
    std::string composed;
    if (folder.empty()) {
        error = &NoApplicationsDirectoryError;
    } else if (!VPIPE::composeCommand(folder.c_str(), line, composed)) {
        error = &BadApplicationNameError;
    } else if (geteuid() == 0) {
        struct passwd* entry = user.empty() ? nullptr : getpwnam(user.c_str());
        if (entry == nullptr || entry->pw_uid == 0) error = &RootProgramError;
    }
    ZBMutableData output(1024), errors(1024);
    if (error == nullptr) {
        ZBRef<ZTString> program = ZBRef<ZTString>::adopt(new ZTString(composed.c_str(), ZTObject::plainObject));
        ReadableQueueMessage source(message);
        error = SendingMessageToTask(program.get(), &source, &output, &errors, 120, user.c_str(), folder.c_str());
    }
    if (output.length() != 0)
        log(4, "rule(%s) action #%d: execute result: %p", ruleName, actionNumber, int(output.length()), output.bytes());
    if (errors.length() != 0) {
        log(1, "rule(%s) action #%d: execute stderr: %p", ruleName, actionNumber, int(errors.length()), errors.bytes());
        if (error == nullptr) error = &ExternalProcessorFailedError;
    }
    if (error == &TaskAskedToRetryError) error = &ExternalProcessorDelayError;
    if (error != nullptr) log(4, "rule(%s) action #%d: external task failed: %X", ruleName, actionNumber, error);
    return error;
}

VRule::Result VRule::notifyViaFinger(ZTString* address, const char* ruleName, int actionNumber)
{
    unsigned int ip = 0;
    // An account's rule notifies where the account last logged in from, never a host it names.
    if (account != nullptr) {
        if (!account->getInetAddressInfo(&ip, VAccount::keyLastLoginAddress.cString())) ip = 0;
    } else if (address != nullptr && address->cString()[0] != 0) {
        ip = ZTStringToInetAddress(address->cString());
    }
    if (ip != 0) {
        NotifyUserFinger(ip);
        log(4, "%f: rule(%s) action #%d: finger notification enqueued", queueNumber(), ruleName, actionNumber);
    } else {
        log(3, "%f: rule(%s) action #%d: finger notification is not initiated: no IP address", queueNumber(),
            ruleName, actionNumber);
    }
    return nullptr;
}
