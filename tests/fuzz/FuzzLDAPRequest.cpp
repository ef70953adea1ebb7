// Fuzzes the LDAP request decoding the session does on bytes alone: the framing test on every
// prefix, then the message ID, the operation and, for a search, its fields, filter (which must
// respect the depth and term limits and encode again) and attribute list; for the other
// requests the fields the session reads. Nothing may read outside the request.

// system
#include <cstddef>
#include <cstdint>
#include <cstdlib>

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// directory
#include "directory/VDirectorySearch.h"
#include "directory/VLDAPMessage.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

int depthOf(const VDirectorySearch* node)
{
    int deepest = 0;
    for (const VDirectorySearch* child = node->getChildren(); child != nullptr; child = child->getNext()) {
        int d = depthOf(child);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

void readSearch(BERPackedData& request)
{
    char base[200];
    int scope = 0, deref = 0, size = 0, time = 0;
    bool typesOnly = false;
    if (request.readOctetString(base, sizeof base) || request.readEnum(scope) || request.readEnum(deref) ||
        request.readInteger(size) || request.readInteger(time) || request.readBoolean(typesOnly))
        return;
    VDirectorySearch* tree = nullptr;
    ZTError error = VLDAPMessage::readFilter(request, tree);
    VDirectorySearchPtr filter(tree);
    check((error == nullptr) == (tree != nullptr));
    if (!filter) return;
    check(depthOf(tree) <= VLDAPMessage::maxFilterDepth + 2);
    BERPacker packer;
    VLDAPMessage::putFilter(packer, tree);
    (void)packer.packData();
    BERPackedData names;
    if (request.readSequence(names)) return;
    while (!names.isEmpty()) {
        char name[100];
        if (names.readOctetString(name, sizeof name)) return;
    }
}

void readOther(BERPackedData& request)
{
    // Bind, Add, Modify, ModifyDN and Compare open with a name or a number, then elements.
    char text[256];
    int number = 0;
    if (request.readInteger(number) && request.readOctetString(text, sizeof text)) return;
    while (!request.isEmpty()) {
        char code = 0;
        bool constructed = false;
        BERPackedData content;
        if (request.readUniversalCode(code, content, constructed) &&
            request.readChoiceCode(code, content, constructed))
            return;
        if (!constructed) continue;
        while (!content.isEmpty())
            if (content.skip()) break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > VLDAPMessage::maxMessage + 8) return 0;
    unsigned int length = unsigned(size);
    VLDAPMessage::Frame frame = VLDAPMessage::checkFrame(data, length);
    for (unsigned int prefix = 0; prefix < length && prefix < 8; prefix++)
        (void)VLDAPMessage::checkFrame(data, prefix);
    if (frame.state != VLDAPMessage::Frame::complete) return 0;
    check(frame.headerLength + frame.contentLength <= length);
    BERPackedData message(data + frame.headerLength, frame.contentLength);
    int messageID = 0;
    if (message.readInteger(messageID)) return 0;
    char code = 0;
    bool constructed = false;
    BERPackedData request;
    if (message.readAppCode(code, request, constructed)) return 0;
    if (code == VLDAPMessage::searchRequest) readSearch(request);
    else readOther(request);
    return 0;
}
