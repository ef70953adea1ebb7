// The ACAP session: its class-wide items, the greeting, the command loop with its command
// table, the error-to-reply table, the SASL exchange in ACAP strings and the literal reader.
// Between commands the session waits parked (awaitCommand); each resume reads one command.

// system
#include <cstdio>
#include <cstring>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTSockets.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/TextProtocol.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VGeneralSettings.h"

// directory
#include "directory/VDataSet.h"

// accounts
#include "accounts/VAccessMode.h"

// this folder
#include "access/VACAPInput.h"

constinit const ZTConstantString VACAPInput::ID{"VACAPInput"};
constinit const ZTConstantString VACAPInput::UnsupportedLocationError{"Unsupported Location"};
constinit const ZTConstantString VACAPInput::NoEntryNameError{"entry name is not specified"};
const char VACAPInput::keyACAPPrompt[] = "ACAPPrompt";
const char VACAPInput::keyACAPByeBye[] = "ACAPByeBye";
std::atomic<int> VACAPInput::backendPort{674};

const VACAPInput::Command VACAPInput::commands[] = {
    {"NOOP", false, &VACAPInput::doNoop},
    {"LOGIN", false, &VACAPInput::doLogin},
    {"AUTHENTICATE", false, &VACAPInput::doAuthenticate},
    {"STARTTLS", false, &VACAPInput::doStartTLS},
    {"LOGOUT", false, &VACAPInput::doLogout},
    {"SEARCH", true, &VACAPInput::processSearch},
    {"STORE", true, &VACAPInput::doStore},
    {"FREECONTEXT", true, &VACAPInput::doFreeContext},
    {"UPDATECONTEXT", true, &VACAPInput::doUpdateContext},
    {"LANG", false, &VACAPInput::doLang},
    {"DELETEDSINCE", true, &VACAPInput::doDeletedSince},
    {"SETACL", true, &VACAPInput::doAccessList},
    {"DELETEACL", true, &VACAPInput::doAccessList},
    {"MYRIGHTS", true, &VACAPInput::doAccessList},
    {"LISTRIGHTS", true, &VACAPInput::doAccessList},
    {"GETQUOTA", true, &VACAPInput::doGetQuota},
    {nullptr, false, nullptr},
};

// A missing set is an empty SEARCH result; a changed entry fails a STORE with its code; what
// the reader or the parsers refuse is the command's syntax.
const VACAPInput::ErrorReply VACAPInput::errorReplies[] = {
    {&VDataSet::DataSetNotFoundError, Reply::completed, Reply::no},
    {&VDataSet::EntryNotFoundError, Reply::completed, Reply::no},
    {&VDataSet::EntryHasBeenModifiedError, Reply::no, Reply::modified},
    {&VACAPSyntax::SyntaxError, Reply::bad, Reply::bad},
    {&VACAPSyntax::BadDataSetNameError, Reply::bad, Reply::bad},
    {&VACAPSyntax::BadContextNameError, Reply::bad, Reply::bad},
    {&VACAPSyntax::BadMetadataListError, Reply::bad, Reply::bad},
    {&VACAPSyntax::UnknownCriteriaError, Reply::bad, Reply::bad},
    {&VACAPSyntax::UnknownComparatorError, Reply::bad, Reply::bad},
    {&VACAPSyntax::NestedTooDeepError, Reply::bad, Reply::bad},
    {&VACAPSyntax::BadEntryPathError, Reply::bad, Reply::bad},
    {&VACAPSyntax::BadAttributeNameError, Reply::bad, Reply::bad},
    {&VACAPSyntax::UnknownMetadataError, Reply::bad, Reply::bad},
    {&VACAPSyntax::BadMetaValueError, Reply::bad, Reply::bad},
    {&VACAPCommandReader::LiteralTooLargeError, Reply::bad, Reply::bad},
    {&VACAPCommandReader::CommandLiteralsTooLargeError, Reply::bad, Reply::bad},
    {&VACAPCommandReader::LiteralLostError, Reply::bad, Reply::bad},
    {nullptr, Reply::no, Reply::no},
};

// The command reader refuses what the session would refuse.
static_assert(VACAPCommandReader::maxLiteral == VACAPIMAPInput::maxLiteral);
static_assert(VACAPCommandReader::maxCommandLiteralBytes == VACAPIMAPInput::maxCommandLiteralBytes);

namespace {

const char continuationLine[] = "+ \"Send the additional command text\"\r\n";

}  // namespace

VACAPInput::VACAPInput() { kindLetter = 'I'; }

VStream* VACAPInput::generator() { return new VACAPInput(); }

const ZTString* VACAPInput::classID() const { return &ID; }

int VACAPInput::service() const { return VAccessMode::ACAP; }

int VACAPInput::backendPortNumber() const { return backendPort.load(std::memory_order_relaxed); }

VACAPInput::Reply VACAPInput::replyFor(ZTError error, bool search)
{
    const ErrorReply* entry = errorReplies;
    while (entry->error != nullptr && entry->error != error) entry++;
    return search ? entry->search : entry->store;
}

void VACAPInput::answer(const char* tag, ZTError error, bool search, const std::string* entryPath)
{
    switch (replyFor(error, search)) {
    case Reply::completed: sendResponse(tOK, tag, tCompleted); break;
    case Reply::bad: sendResponse(tBAD, tag, error->cString()); break;
    case Reply::modified: {
        // The code's argument is the entry's path: of several lists, the client learns which.
        ZBMutableData code(64);
        code.appendCString("NO (MODIFIED ");
        VACAPSyntax::appendString(code, entryPath != nullptr ? *entryPath : std::string());
        code.appendSymbol(')');
        sendResponse(std::string(code.bytes(), code.length()).c_str(), tag, error->cString());
        break;
    }
    case Reply::no: reportFailure(tag, error); break;
    }
}

void VACAPInput::sendInitialPrompt()
{
    char implementation[200];
    std::snprintf(implementation, sizeof implementation, "%s", ServerString(keyACAPPrompt));
    SubstString(implementation, sizeof implementation, 0, ServerVersion);
    ZBMutableData line(256);
    line.appendCString("* ACAP (IMPLEMENTATION ");
    VACAPSyntax::appendString(line, implementation, std::strlen(implementation));
    // STARTTLS only where it can succeed, as IMAP and POP offer it.
    line.appendCString(canOfferSecureConnection() ? ") (STARTTLS) (SASL" : ") (SASL");
    for (const char* const* method = VStreamLogin::announcedSASLMethods(); *method != nullptr; method++) {
        line.appendSymbol(' ');
        line.appendQuotedString(*method);
    }
    // No CONTEXTLIMIT: no context is ever kept, and the capability may be left out.
    line.appendCString(")\r\n");
    sendBuffered(line.bytes(), (unsigned int)line.length());
    flushBuffer();
}

void VACAPInput::processInput()
{
    resetBase();
    if (!admitConnection()) return;
    sendInitialPrompt();
    if (writeFailed) return;
    status = "Unauthenticated";
    commandTime = 0;
    // Only the tag and the command word are traced: LOGIN and AUTHENTICATE carry secrets.
    traceWords = 2;
    awaitCommand(commandTimeout);
}

void VACAPInput::resumeInput(Resume reason)
{
    if (reason != Resume::woken) {
        if (!readClientLine()) return;
        commandTime = ZTGMTNonExactTime();
        startCommand();
        ZBAutoreleasePool pool;
        const bool secured = isSecured();
        bool goOn = processCommand();
        flushBuffer();
        if (!goOn || writeFailed || aborted.load()) return;
        // Not across STARTTLS: bytes sent in the clear are no part of what follows.
        if (isSecured() == secured && !skipUnreadLiterals()) return;
    }
    status = account != nullptr ? "Authenticated" : "Unauthenticated";
    commandTime = 0;
    traceWords = 2;
    awaitCommand(commandTimeout);
}

bool VACAPInput::processCommand()
{
    char tag[maxTagLength + 1];
    if (!readTag(tag)) {
        // What was read is no tag the client could match: the reply is untagged.
        sendResponse(tBAD, nullptr, "bad command tag");
        return true;
    }
    for (const Command* command = commands; command->word != nullptr; command++) {
        if (!checkCommand(command->word)) continue;
        if (command->needsLogin && account == nullptr) {
            sendResponse(tBAD, tag, tNotLoggedIn);
            return true;
        }
        return (this->*command->run)(tag);
    }
    sendResponse(tBAD, tag, "unknown command");
    return true;
}

// A command with words past its arguments is malformed: it is refused, never half done.
bool VACAPInput::argumentsEnd(const char* tag)
{
    VACAPCommandReader reader = commandReader();
    return argumentsEnd(tag, reader);
}

bool VACAPInput::argumentsEnd(const char* tag, VACAPCommandReader& reader)
{
    if (reader.atEnd()) return true;
    sendResponse(tBAD, tag, VACAPSyntax::SyntaxError.cString());
    return false;
}

bool VACAPInput::doNoop(const char* tag)
{
    if (!argumentsEnd(tag)) return true;
    sendResponse(tOK, tag, tCompleted);
    return true;
}

bool VACAPInput::doLogin(const char* tag) { return saslLogin(tag, saslClearTextMethod); }

bool VACAPInput::doAuthenticate(const char* tag)
{
    if (account != nullptr) return saslLogin(tag, tAUTHENTICATE);
    std::string mechanism;
    return saslLogin(tag, readAString(mechanism) ? mechanism.c_str() : nullptr);
}

bool VACAPInput::doStartTLS(const char* tag)
{
    if (!argumentsEnd(tag)) return true;
    if (!startTLS(tag)) return false;
    // Over the secure channel the client learns the capabilities again.
    sendInitialPrompt();
    return !writeFailed;
}

bool VACAPInput::doLogout(const char* tag)
{
    if (!argumentsEnd(tag)) return true;
    sendResponse("BYE", nullptr, ServerString(keyACAPByeBye));
    sendResponse(tOK, tag, tCompleted);
    return false;
}

bool VACAPInput::doLang(const char* tag)
{
    VACAPCommandReader reader = commandReader();
    bool matched = false;
    unsigned int preferences = 0;
    std::string preference;
    while (!reader.atEnd()) {
        if (!reader.readString(preference)) {
            answer(tag, reader.failure() != nullptr ? reader.failure() : &VACAPSyntax::SyntaxError, true);
            return true;
        }
        preferences++;
        // The replies are in one language; a preference names it when it is a prefix of its
        // tag that ends at a "-" or at the tag's end.
        matched = matched || ZTEqualStringsNoCase(preference.c_str(), "i-default") ||
                  ZTEqualStringsNoCase(preference.c_str(), "i");
    }
    if (preferences == 0) {
        sendResponse(tBAD, tag, VACAPSyntax::SyntaxError.cString());
        return true;
    }
    if (!matched) {
        sendResponse(tNO, tag, "no matching language available");
        return true;
    }
    sendBuffered(tag);
    sendBuffered(" LANGUAGE \"i-default\" \"i;octet\" \"i;ascii-casemap\" \"en-nocase\"\r\n");
    sendResponse(tOK, tag, tCompleted);
    return true;
}

// count arguments, or with more at least count, and nothing past them.
bool VACAPInput::readArguments(const char* tag, unsigned int count, bool atoms, bool more)
{
    VACAPCommandReader reader = commandReader();
    std::string argument;
    for (unsigned int i = 0; i < count || (more && !reader.atEnd()); i++) {
        if (atoms ? reader.readAString(argument) : reader.readString(argument)) continue;
        answer(tag, reader.failure() != nullptr ? reader.failure() : &VACAPSyntax::SyntaxError, true);
        return false;
    }
    return argumentsEnd(tag, reader);
}

bool VACAPInput::doDeletedSince(const char* tag)
{
    if (!readArguments(tag, 2, false)) return true;
    // No record of deleted entries is kept: TOOOLD sends the client to a full SEARCH.
    sendResponse("NO (TOOOLD)", tag, "deleted entries are not kept");
    return true;
}

bool VACAPInput::doAccessList(const char* tag)
{
    // The account's own data sets are its owner's alone; no list of others' rights exists
    // that these commands could show or change.
    if (commandReader().atEnd())
        sendResponse(tBAD, tag, VACAPSyntax::SyntaxError.cString());
    else
        sendResponse(tNO, tag, "access lists are not kept");
    return true;
}

bool VACAPInput::doGetQuota(const char* tag)
{
    if (!readArguments(tag, 1, false)) return true;
    sendResponse(tNO, tag, "quotas are not kept");
    return true;
}

bool VACAPInput::sendChallengeAndGetResponse(const char* challenge, unsigned int length)
{
    ZBMutableData line;
    line.appendCString("+ ");
    VACAPSyntax::appendString(line, challenge, length);
    if (!exchangeChallenge(line)) return false;
    // The reply is an ACAP string: quoted, or a literal (a PLAIN reply holds NUL bytes).
    Cursor c{inputLine.text(), inputLine.length()};
    std::string reply;
    unsigned long long n = 0;
    bool synchronizing = true;
    bool decoded = false;
    if (scanLiteralHead(c, n, synchronizing)) {
        const char* rest = nullptr;
        unsigned int restLength = 0;
        // Too large is refused before a byte is read (admitLiteral ends a connection whose
        // non-synchronizing literal is on its way).
        if (n > VACAPCommandReader::maxLiteral) {
            refuseLiteral(n, synchronizing);
            return false;
        }
        if (readLiteral(unsigned(n), synchronizing, reply, rest, restLength) != nullptr)
            return false;
        decoded = true;
    } else if (scanQuoted(c, reply) && c.atEnd()) {
        decoded = true;
    }
    if (decoded) {
        if (!expandRespBuffer((unsigned int)reply.size() + 1)) return false;
        inputLine.assign(reply.data(), (unsigned int)reply.size());
        std::fill(reply.begin(), reply.end(), '\0');
    } else {
        inputLine.setLength(unquoteReply(inputLine.text(), inputLine.length()));
    }
    inputLine.setPosition(0);
    return true;
}

ZTError VACAPInput::readLiteral(unsigned int n, bool synchronizing, std::string& bytes,
                                const char*& line, unsigned int& length)
{
    if (!admitLiteral(n, synchronizing)) return &VACAPCommandReader::LiteralTooLargeError;
    if (synchronizing && !writeString(continuationLine, writeTimeout)) {
        writeFailed = true;
        return &VACAPCommandReader::LiteralLostError;
    }
    // A client that sends a literal and the rest of its line in two writes holds the rest
    // back until the literal is acknowledged.
    ZTAcknowledgePromptly(socket);
    if (!readLiteralBytes(n, bytes, false)) return &VACAPCommandReader::LiteralLostError;
    if (!readLineAfterLiteral()) return &VACAPCommandReader::LiteralLostError;
    line = inputLine.text();
    length = inputLine.length();
    return nullptr;
}

VACAPCommandReader VACAPInput::commandReader()
{
    return VACAPCommandReader(inputLine.text(), inputLine.length(), inputLine.position(), *this);
}
