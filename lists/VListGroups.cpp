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
#include "mailformats/RFC822Headers.h"
#include "mailformats/RFC822Parser.h"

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

// Whether the message already went through the group: our own Received line for a group copy
// begins "from" and the group's address.
bool PassedGroup(VMessage* message, const std::string& groupAddress)
{
    unsigned int length = message->getHeaderEnd() > message->getHeaderStart()
                              ? message->getHeaderEnd() - message->getHeaderStart()
                              : 0;
    if (length == 0) return false;
    ReadableQueueMessage source(message);
    ZBMutableData header;
    if (source.read(0, header, 0, length) != nullptr) return false;
    std::string from = "from " + groupAddress;
    for (int index = 0;; index++) {
        unsigned int n = 0;
        const char* value = FindRFCField(&header, "Received", index, &n);
        if (value == nullptr) return false;
        if (n >= from.size() && strncasecmp(value, from.c_str(), from.size()) == 0 &&
            (n == from.size() || value[from.size()] == ' ' || value[from.size()] == '\r'))
            return true;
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

    uint32_t now = ZTGMTNonExactTime();
    for (messageBatch* batch = firstBatchOf(host); batch != nullptr && batch->retryTime <= now;
         batch = firstBatchOf(host)) {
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
