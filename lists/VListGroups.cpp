// Group delivery: each message to a domain's group becomes one new queue message to the
// group's members (nested groups expanded when asked), without the sender and, when asked,
// without the message's own To and Cc addresses. Every group is expanded once, so groups
// that name each other end; a message that already passed a group (it carries the group's
// own Received line) is not sent through it again, so loops through members that lead back
// to the group end too, and the copy keeps the original's Received lines for the hop limit.

// system
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZBOpened.h"
#include "foundation/ZBRef.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"
#include "domains/VDomainObjects.h"

// accounts
#include "accounts/VAccount.h"

// queue
#include "queue/VMessage.h"
#include "queue/VQueue.h"
#include "queue/VRedirect.h"

// this folder
#include "lists/VLIST.h"
#include "lists/VListMessageText.h"
#include "lists/VListProcessor.h"
#include "lists/VSubscriberLine.h"

constinit const ZTConstantString VListProcessor::EmptyGroupError{"group has no recipients"};
constinit const ZTConstantString VListProcessor::GroupDistributedText{"distributed to the group"};

namespace {

std::string lowered(const std::string& text)
{
    std::string out(text);
    for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The members of a group's settings as strings (other entries left out), in their order.
std::vector<std::string> MemberStrings(ZTDictionary* group)
{
    std::vector<std::string> out;
    ZTArray* members = nullptr;
    if (!VSettings::Of(group)->getArray(&members, &VDomain::keyGroupMembers) || members == nullptr) return out;
    for (int i = 0; i < members->count(); i++)
        if (const char* member = members->cStringAtIndex(i)) out.emplace_back(member);
    return out;
}

bool GroupFlag(ZTDictionary* group, const ZTString* key)
{
    bool value = false;
    (void)VSettings::Of(group)->getBoolean(&value, key);
    return value;
}

// The words of a field value, split at blanks, tabs and CRs.
std::vector<std::string> Words(const char* text, unsigned int length)
{
    std::vector<std::string> out;
    for (unsigned int i = 0; i < length;) {
        while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) i++;
        unsigned int start = i;
        while (i < length && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') i++;
        if (i > start) out.emplace_back(text + start, i - start);
    }
    return out;
}

// Whether a Received value is the one our group copies carry: "from" this server with the
// group's address in the comment, "with GROUP"; copies queued before that wrote the address
// itself as the from-part, and those must still end a loop.
bool GroupCopyTrace(const char* value, unsigned int length, const std::string& groupAddress)
{
    std::vector<std::string> words = Words(value, length);
    if (words.size() < 2 || strcasecmp(words[0].c_str(), "from") != 0) return false;
    if (strcasecmp(words[1].c_str(), groupAddress.c_str()) == 0) return true;
    if (words.size() < 3 || strcasecmp(words[2].c_str(), ("(" + groupAddress + ")").c_str()) != 0) return false;
    for (std::size_t i = 3; i + 1 < words.size(); i++)
        if (strcasecmp(words[i].c_str(), "with") == 0) return strcasecmp(words[i + 1].c_str(), "GROUP") == 0;
    return false;
}

// Whether the message already went through the group: it carries the group's own Received line.
bool PassedGroup(VMessage* message, const std::string& groupAddress)
{
    if (message->getHeaderEnd() <= message->getHeaderStart()) return false;
    ReadableQueueMessage source(message);
    ZBMutableData header;
    if (ReadMessageHeaders(header, &source, 0, unfoldedHeaders, "\n") != nullptr) return false;
    for (int index = 0;; index++) {
        unsigned int n = 0;
        const char* value = FindRFCField(&header, "Received", index, &n);
        if (value == nullptr) return false;
        if (GroupCopyTrace(value, n, groupAddress)) return true;
    }
}

}  // namespace

void VListProcessor::expandGroupMembers(ZBArray* members, VDomain* domain, std::unordered_set<std::string>& expanded)
{
    std::vector<std::string> entries;
    for (int i = 0; i < members->count(); i++)
        if (const char* member = members->cStringAtIndex(i)) entries.emplace_back(member);
    std::sort(entries.begin(), entries.end());
    std::unordered_set<std::string> held;
    for (const std::string& entry : entries) held.insert(lowered(entry));
    for (std::size_t i = 0; i < entries.size();) {
        if (entries[i].find('@') != std::string::npos) {
            i++;
            continue;
        }
        ZBRef<ZTDictionary> group = ZBRef<ZTDictionary>::adopt(domain->objects().readGroup(entries[i].c_str()));
        if (!group) {
            i++;
            continue;
        }
        // A group met again (a cycle, or a second path to it) adds nothing new.
        std::string key = lowered(entries[i]);
        entries.erase(entries.begin() + std::ptrdiff_t(i));
        if (!expanded.insert(key).second) continue;
        std::vector<std::string> added;
        for (const std::string& member : MemberStrings(group.get()))
            if (held.insert(lowered(member)).second) added.push_back(member);
        entries.insert(entries.begin() + std::ptrdiff_t(i), added.begin(), added.end());
        if (!GroupFlag(group.get(), &VDomain::keyGroupExpandGroups)) i += added.size();
    }
    members->removeAllObjects();
    for (const std::string& entry : entries) members->addCString(entry.c_str());
}

void VListProcessor::processGroupMessages(VHost* host)
{
    const char* hostName = host->getName();
    const char* rest = hostName + 1;
    const char* at = std::strchr(rest, '@');
    std::string groupName = at != nullptr ? std::string(rest, std::size_t(at - rest)) : std::string(rest);
    if (groupName.size() > AddressBufferChars - 1) groupName.resize(AddressBufferChars - 1);
    ZTError error = nullptr;
    ZBOpened<VDomain> domain(VDomain::openDomain(at != nullptr ? at + 1 : nullptr, error));
    if (!domain) {
        module->log(1, "cannot open group domain: %s. %X", hostName, error);
        host->doneBatches(resultFailed, error);
        return;
    }
    ZTError groupError = nullptr;
    ZBRef<ZTDictionary> group = ZBRef<ZTDictionary>::adopt(domain->objects().readGroup(groupName.c_str()));
    std::vector<std::string> members;
    if (!group) groupError = &VDomain::UnknownGroupError;
    else if ((members = MemberStrings(group.get())).empty()) groupError = &EmptyGroupError;
    if (groupError != nullptr) {
        module->log(1, "group %s delivery failed. %X", hostName, groupError);
        host->doneBatches(resultFailed, groupError);
        return;
    }

    const char* domainName = domain->getName();
    std::string groupAddress = groupName + "@" + domainName;
    bool finalDelivery = GroupFlag(group.get(), &VDomain::keyGroupFinalDelivery);
    bool setReplyTo = GroupFlag(group.get(), &VDomain::keyGroupSetReplyTo);
    bool removeToAndCc = GroupFlag(group.get(), &VDomain::keyGroupRemoveToAndCc);
    char stored[100] = "";
    (void)VSettings::Of(group.get())->getString(stored, sizeof stored, &VAccount::keyRealName);
    // A longer name is cut to the buffer: half a character would make the whole name read as
    // Latin-1 and go out garbled.
    DropCutUTF8CharacterIfFull(stored, sizeof stored);
    std::string realName = HeaderSafeText(stored, sizeof stored - 1);
    if (GroupFlag(group.get(), &VDomain::keyGroupExpandGroups)) {
        ZBRef<ZTArray> copy = ZBRef<ZTArray>::adopt(new ZTArray(int(members.size()), plainObject));
        for (const std::string& member : members) copy->addCString(member.c_str());
        std::unordered_set<std::string> expanded{lowered(groupName)};
        expandGroupMembers(copy.get(), domain.get(), expanded);
        members.clear();
        for (int i = 0; i < copy->count(); i++) members.emplace_back(copy->cStringAtIndex(i));
    }
    VDeliveryOutcome doneCode = finalDelivery ? resultDelivered : resultRelayed;

    VHostPass pass(host);
    while (messageBatch* batch = pass.next()) {
        ZBAutoreleasePool pool;
        VMessage* message = batch->message;
        unsigned int number = message->getID().numericValue();
        if (PassedGroup(message, groupAddress)) {
            module->log(2, "%f has been distributed to %s already", number, groupAddress.c_str());
            batch->done(doneCode, &GroupDistributedText);
            continue;
        }
        std::unordered_set<std::string> excluded;
        if (const inactiveAddress* from = message->findInactive("From", 0)) excluded.insert(lowered(from->address));
        if (removeToAndCc) {
            ZBRef<ZTArray> header = ZBRef<ZTArray>::adopt(new ZTArray(0, plainObject));
            message->findAllInactive(header.get(), "To", "Cc");
            for (int i = 0; i < header->count(); i++)
                if (const char* address = header->cStringAtIndex(i)) excluded.insert(lowered(address));
        }
        ZBRef<ZTArray> recipients = ZBRef<ZTArray>::adopt(new ZTArray(int(members.size()), plainObject));
        for (const std::string& member : members) {
            AddressBuffer address;
            if (member.find('@') != std::string::npos) std::snprintf(address, sizeof address, "%s", member.c_str());
            else if (!ComposeParsedAddress(&address, false, domainName, member.c_str())) address[0] = 0;
            if (excluded.count(lowered(address)) != 0) continue;
            // A member that no envelope line can hold would fail the copy for every member.
            if (!SubscriberAddressIsSafe(address)) {
                module->log(2, "group %s: the member '%s' is not an address", groupAddress.c_str(), member.c_str());
                continue;
            }
            recipients->addCString(address);
        }
        if (recipients->count() == 0) {
            batch->done(resultFailed, &EmptyGroupError);
            continue;
        }
        VMessageID newID;
        ZTError sent = SendMessageToGroup(recipients.get(), message, finalDelivery ? nullptr : &batch->first->options,
                                          groupAddress.c_str(), realName.empty() ? nullptr : realName.c_str(), setReplyTo,
                                          &newID);
        if (sent != nullptr) {
            // A queue file that could not be written is tried again; nobody got a copy yet.
            module->log(1, "%f cannot be distributed to %s. %X", number, groupAddress.c_str(), sent);
            batch->setDelayAndRejectOld(sent, retryDelay, QueueForeverSeconds, 0, 0);
            continue;
        }
        module->log(2, "%f is distributed to %s (%d addresses) as %f", number, groupAddress.c_str(),
                    recipients->count(), newID.numericValue());
        batch->done(doneCode, &GroupDistributedText);
    }
}
