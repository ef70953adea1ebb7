// The IMAP command index: every command word with its body, in the order the words are
// tried, and the dispatch of one command line through it.

// system
#include <cstring>
#include <string>

// kernel
#include "kernel/VGeneralSettings.h"
#include "kernel/VStreamLogin.h"

// foundation
#include "foundation/ZTStringConv.h"

// this folder
#include "access/VIMAPInput.h"

namespace {

// A body of one argument and one of a fixed second one, answering and going on.
template <void (VIMAPInput::*body)(const char*)>
bool answers(VIMAPInput& session, const char* tag)
{
    (session.*body)(tag);
    return true;
}
template <void (VIMAPInput::*body)(const char*, bool), bool second>
bool answers(VIMAPInput& session, const char* tag)
{
    (session.*body)(tag, second);
    return true;
}

}  // namespace

const VIMAPInput::Command VIMAPInput::commandIndex[] = {
    {tCAPABILITY,
     [](VIMAPInput& s, const char* tag) {
         std::string line = std::string("CAPABILITY ") + capabilityText;
         if (s.canOfferSecureConnection()) line += " STARTTLS";
         for (const char* const* m = VStreamLogin::announcedSASLMethods(); *m != nullptr; m++)
             line.append(" AUTH=").append(*m);
         s.sendResponse(line.c_str(), nullptr, nullptr);
         s.sendResponse(tOK, tag, tCompleted);
         return true;
     }},
    {tNOOP,
     [](VIMAPInput& s, const char* tag) {
         s.reportMailboxUpdates(true);
         s.checkAlerts();
         s.sendResponse(tOK, tag, tCompleted);
         return true;
     }},
    {tLOGIN, [](VIMAPInput& s, const char* tag) { return s.saslLogin(tag, saslClearTextMethod); }},
    {tAUTHENTICATE,
     [](VIMAPInput& s, const char* tag) {
         if (s.account != nullptr) return s.saslLogin(tag, tAUTHENTICATE);
         std::string mechanism;
         return s.saslLogin(tag, s.readAString(mechanism) ? mechanism.c_str() : nullptr);
     }},
    {tSTARTTLS, [](VIMAPInput& s, const char* tag) { return s.startTLS(tag); }},
    {"LOGOUT",
     [](VIMAPInput& s, const char* tag) {
         s.sendResponse("BYE", nullptr, ServerString(keyIMAPByeBye));
         s.sendResponse(tOK, tag, tCompleted);
         return false;
     }},
    {"SELECT",
     [](VIMAPInput& s, const char* tag) {
         s.status = "selecting a mailbox";
         s.selectMailbox(tag, false);
         return true;
     }},
    {"EXAMINE",
     [](VIMAPInput& s, const char* tag) {
         s.status = "examining a mailbox";
         s.selectMailbox(tag, true);
         return true;
     }},
    {"IDLE", answers<&VIMAPInput::startIdle>},
    {"CREATE", answers<&VIMAPInput::doCreate>},
    {"DELETE", answers<&VIMAPInput::doDelete>},
    {"RENAME", answers<&VIMAPInput::doRename>},
    {"LIST", answers<&VIMAPInput::doList>},
    {"SUBSCRIBE", answers<&VIMAPInput::doSubscribe, true>},
    {"UNSUBSCRIBE", answers<&VIMAPInput::doSubscribe, false>},
    {"LSUB", answers<&VIMAPInput::doLsub>},
    {"STATUS", answers<&VIMAPInput::doStatus>},
    {"APPEND", answers<&VIMAPInput::doAppend>},
    {"CHECK", answers<&VIMAPInput::doCheck>},
    {"CLOSE", answers<&VIMAPInput::doClose>},
    {"EXPUNGE",
     [](VIMAPInput& s, const char* tag) {
         if (s.checkSelected(tag)) s.processExpungeCommand(tag, nullptr);
         return true;
     }},
    {"SEARCH", answers<&VIMAPInput::processSearchCommand, false>},
    {"STORE", answers<&VIMAPInput::processStoreCommand, false>},
    {"FETCH", answers<&VIMAPInput::processFetchCommand, false>},
    {"COPY", answers<&VIMAPInput::processCopyCommand, false>},
    {"UID", answers<&VIMAPInput::doUID>},
    {"GETQUOTAROOT", answers<&VIMAPInput::doGetQuota, true>},
    {"GETQUOTA", answers<&VIMAPInput::doGetQuota, false>},
    {"SETQUOTA",
     [](VIMAPInput& s, const char* tag) {
         s.sendResponse(tNO, tag, "permission denied");
         return true;
     }},
    // The access-list words (processACL) are tried here.
    {nullptr, nullptr},
    {"NAMESPACE", answers<&VIMAPInput::doNamespace>},
};

bool VIMAPInput::processCommand()
{
    char tag[maxTagLength + 1];
    if (!readTag(tag)) {
        // Untagged: echoing what was read (nothing, or the part before a forbidden character)
        // would give a line no client can parse, or complete another command of the client's.
        sendResponse(tBAD, nullptr, "bad command tag");
        flushBuffer();
        return true;
    }
    RunningCommand running(*this, tag);
    // Commands without arguments: text behind the word makes the line no such command, so
    // "CLOSE junk" removes no deleted messages.
    static const char* const bareWords[] = {tCAPABILITY, tNOOP, tSTARTTLS, "LOGOUT", "IDLE",
                                            "CHECK",     "CLOSE", "EXPUNGE", "NAMESPACE"};
    // Only the words with the line's first letter are tried in full.
    const char first = ZTToUpper(scanSpaces());
    for (const Command& command : commandIndex) {
        if (command.word == nullptr) {
            if (processACL(tag)) return true;
        } else if (command.word[0] == first && checkCommand(command.word)) {
            for (const char* bare : bareWords)
                if (std::strcmp(bare, command.word) == 0 && scanSpaces() != 0) {
                    sendResponse(tBAD, tag, tSyntaxError);
                    return true;
                }
            return command.run(*this, tag);
        }
    }
    sendResponse(tBAD, tag, "unknown command");
    return true;
}
