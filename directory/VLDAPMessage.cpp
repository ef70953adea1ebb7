// VLDAPMessage: framing, results, filters and result codes of LDAP messages.

// system
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TextProtocol.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"

// this folder
#include "directory/VDirectory.h"
#include "directory/VDirectoryDN.h"
#include "directory/VDirectoryFile.h"
#include "directory/VDirectoryRecord.h"
#include "directory/VDirectorySearch.h"
#include "directory/VLDAPMessage.h"

// An error is handed back as the address of one of these objects, and resultCodeFor tells errors
// apart by address, so a second object with the same text would be a different error.
constinit const ZTConstantString LDAPFilterOperationError{"unknown filter operation"};
constinit const ZTConstantString LDAPFilterAndOrError{"search 'and/or' should be constructed"};
constinit const ZTConstantString LDAPFilterNotError{"search 'not' should be constructed"};
constinit const ZTConstantString LDAPFilterNotOneError{"search 'not' should hold one filter"};
constinit const ZTConstantString LDAPFilterEqualsError{"search 'equals' should be constructed"};
constinit const ZTConstantString LDAPFilterAssertionError{"search 'compare' should be constructed"};
constinit const ZTConstantString LDAPFilterSubstringError{"search 'substring' should be constructed"};
constinit const ZTConstantString LDAPFilterPresentError{"search 'present' should not be constructed"};
constinit const ZTConstantString LDAPSubstringPartError{"search substrings should not be constructed"};
constinit const ZTConstantString LDAPSubstringTypeError{"search substring type is unknown"};
constinit const ZTConstantString LDAPNoSubstringError{"no search substring specified"};
constinit const ZTConstantString LDAPFilterTooDeepError{"search filter is nested too deep"};
constinit const ZTConstantString LDAPFilterTooLargeError{"search filter has too many terms"};
constinit const ZTConstantString LDAPExtensibleError{"search 'extensible' should be constructed"};
constinit const ZTConstantString LDAPExtensibleFieldError{"search 'extensible' field is unknown"};
constinit const ZTConstantString LDAPExtensibleValueError{"search 'extensible' has no value"};

namespace {

// The stored-"mail" test of a rewritten address equality is known by this name's identity: the
// reader turns every "mail" a client names into "uid", so no other node carries it.
constexpr char storedMailName[] = "mail";
// The address of this array matters, not just its text: equality compares a node's name pointer
// with it to learn that the client wrote "mail". A separate literal "uid" would not be recognized.
constexpr char uidName[] = "uid";
// The stored "mail" of a presence or substring test, apart from the address equalities' own.
constexpr char mailName[] = "mail";

// Builds the search tree from a packed filter by recursive descent, simplifying constants and
// rewriting tests of "mail" on the way up. One reader serves one filter, because terms counts over
// the whole of it. Nodes keep pointers to the packed bytes rather than copies, so the message must
// stay in memory as long as the tree.
struct FilterReader {
    int terms = 0;

    // "mail" (any case) is searched as "uid".
    static void setTestName(VDirectorySearch& node, const char* name, unsigned int length)
    {
        // A "uid" the client wrote itself keeps its pointer into the message, so equality leaves
        // it a plain test even when its value holds an "@".
        if (isMail(name, length))
            node.setName(uidName, VDirectory::lUIDAttribute);
        else node.setName(name, length);
    }

    // Counts and makes a node. The count covers the nodes the reader adds on its own, such as the
    // OR around a "mail" test, and nodes that simplification drops later. The node comes back as a
    // bare pointer: the caller must give it an owner before its next step that can return an
    // error.
    ZTError newNode(VDirectorySearch::opCode code, VDirectorySearch*& node)
    {
        // Counted before the allocation: exactly maxFilterTerms nodes can be made, and the request
        // for one more is refused with node left as it was.
        if (++terms > VLDAPMessage::maxFilterTerms) return &LDAPFilterTooLargeError;
        node = new VDirectorySearch(code);
        return nullptr;
    }

    // negated: the filter stands under an odd number of NOTs.
    ZTError read(BERPackedData& data, VDirectorySearchPtr& result, int depth, bool negated)
    {
        // The root stands at depth 0, so depths up to and including maxFilterDepth pass. Checking
        // before anything is read bounds this recursion, and with it the later recursions over the
        // finished tree in nodeTruth, putFilterNode and the destructor.
        if (depth > VLDAPMessage::maxFilterDepth) return &LDAPFilterTooDeepError;
        char code = 0;
        bool constructed = false;
        BERPackedData content;
        ZT_TRY(data.readChoiceCode(code, content, constructed));
        // The cases are the tag numbers of the LDAP Filter choice, and putFilterNode writes the
        // same ones. The constructed flag is checked per case because presence alone is primitive:
        // its content is the bare attribute name.
        switch (code) {
        case 0:
        case 1:
            if (!constructed) return &LDAPFilterAndOrError;
            return readSet(content, code == 0, result, depth, negated);
        case 2: {
            if (!constructed) return &LDAPFilterNotError;
            VDirectorySearchPtr inner;
            // The flag flips at each NOT: under two nested NOTs the innermost test is read with
            // negated false again, as if it stood under none.
            ZT_TRY(read(content, inner, depth + 1, !negated));
            // A second filter would go untested, and the NOT match records it excludes.
            if (!content.isEmpty()) return &LDAPFilterNotOneError;
            // The NOT of a constant becomes the opposite constant and needs no node. This keeps
            // constants visible to an enclosing readSet, which looks at the operand's own
            // operation. For example, a NOT around an empty AND reads true inside, turns into
            // false here, and then decides an AND around it.
            if (inner->getOperation() == VDirectorySearch::searchTrue) inner->setOperation(VDirectorySearch::searchFalse);
            else if (inner->getOperation() == VDirectorySearch::searchFalse) inner->setOperation(VDirectorySearch::searchTrue);
            else {
                VDirectorySearch* node = nullptr;
                ZT_TRY(newNode(VDirectorySearch::searchNot, node));
                // No step between newNode and this line can fail, so the bare node does not leak.
                // After release inner is empty, and the assignment below deletes nothing.
                node->setChild(inner.release());
                inner = VDirectorySearchPtr(node);
            }
            result = std::move(inner);
            return nullptr;
        }
        case 3:
            if (!constructed) return &LDAPFilterEqualsError;
            // The negated flag goes on to equality and extensible tests alone, since these are the
            // kinds whose tree is chosen by it.
            return readEquality(content, result, negated);
        case 5:
        case 6:
        case 8:
            if (!constructed) return &LDAPFilterAssertionError;
            return readAssertion(content, code == 5   ? VDirectorySearch::searchGreaterOrEqual
                                          : code == 6 ? VDirectorySearch::searchLessOrEqual
                                                      : VDirectorySearch::searchApprox,
                                 result);
        case 4:
            if (!constructed) return &LDAPFilterSubstringError;
            return readSubstrings(content, result);
        case 9:
            if (!constructed) return &LDAPExtensibleError;
            return readExtensible(content, result, negated);
        case 7: {
            if (constructed) return &LDAPFilterPresentError;
            const char* name = reinterpret_cast<const char*>(content.bytes());
            // The builder goes in as a function because a presence test of "mail" needs two nodes
            // of the same kind under different names.
            return eitherName(name, content.length(), result, [&](const char* tested, unsigned int length,
                                                                  VDirectorySearchPtr& test) {
                VDirectorySearch* node = nullptr;
                ZT_TRY(newNode(VDirectorySearch::searchPresent, node));
                test = VDirectorySearchPtr(node);
                node->setName(tested, length);
                // The cast gives the lambda the return type ZTError; a plain nullptr would be
                // deduced as another type than the error returns above.
                return ZTError(nullptr);
            });
        }
        default:
            return &LDAPFilterOperationError;
        }
    }

    // Reads the operands of an AND or OR and folds constants. A neutral operand (true in an AND,
    // false in an OR) is dropped, and an absorbing one replaces the whole set. An AND of one test
    // and an empty AND thus becomes an AND with that test as its single child. Folding does not
    // change the outcome where other operands are undefined, because false decides an AND and true
    // an OR regardless.
    ZTError readSet(BERPackedData& content, bool isAnd, VDirectorySearchPtr& result, int depth, bool negated)
    {
        VDirectorySearch* node = nullptr;
        ZT_TRY(newNode(isAnd ? VDirectorySearch::searchAnd : VDirectorySearch::searchOr, node));
        VDirectorySearchPtr set(node);
        VDirectorySearch::opCode absorbing = isAnd ? VDirectorySearch::searchFalse : VDirectorySearch::searchTrue;
        VDirectorySearch::opCode neutral = isAnd ? VDirectorySearch::searchTrue : VDirectorySearch::searchFalse;
        // The end of the chain is tracked here because a node stores no tail pointer, and finding
        // the end anew for each operand would make long sets quadratic.
        VDirectorySearch* last = nullptr;
        while (!content.isEmpty()) {
            VDirectorySearchPtr operand;
            ZT_TRY(read(content, operand, depth + 1, negated));
            // The set and the operands linked so far are deleted by their holder on return.
            // Operands after this one are left unread, so they are neither counted nor checked.
            if (operand->getOperation() == absorbing) {
                result = std::move(operand);
                return nullptr;
            }
            if (operand->getOperation() == neutral) continue;
            VDirectorySearch* added = operand.release();
            if (last == nullptr) set->setChild(added);
            else last->setNext(added);
            last = added;
        }
        // With no operand left the node itself becomes the constant: an empty AND is true and an
        // empty OR is false. putFilterNode writes the constants back in just this form.
        if (last == nullptr) set->setOperation(neutral);
        result = std::move(set);
        return nullptr;
    }

    ZTError readEquality(BERPackedData& content, VDirectorySearchPtr& result, bool negated)
    {
        VDirectorySearchPtr test;
        ZT_TRY(readAssertion(content, VDirectorySearch::searchEqual, test));
        return equality(std::move(test), result, negated);
    }

    // An extensible match: with no rule, or the case-ignoring equality every test here uses, an
    // equality of its type; any other rule, no type or the DN's own values (dnAttributes) cannot
    // be tested, so the item is undefined (RFC 4511 4.5.1.7): false where it counts for the
    // record, true under an odd number of NOTs, so that no NOT turns it into a match.
    ZTError readExtensible(BERPackedData& content, VDirectorySearchPtr& result, bool negated)
    {
        // Views into the packed bytes, which stay valid after the field they came from goes out of
        // scope. A field that is absent stays empty, and when one is repeated the last one counts.
        std::string_view rule, type, value;
        bool hasValue = false, dnAttributes = false;
        while (!content.isEmpty()) {
            char code = 0;
            bool constructed = false;
            BERPackedData field;
            ZT_TRY(content.readChoiceCode(code, field, constructed));
            // The accepted tags are 1 for the rule, 2 for the type, 3 for the value and 4 for the
            // DN flag.
            if (constructed || code < 1 || code > 4) return &LDAPExtensibleFieldError;
            std::string_view bytes(reinterpret_cast<const char*>(field.bytes()), field.length());
            if (code == 1) rule = bytes;
            else if (code == 2) type = bytes;
            else if (code == 3) value = bytes, hasValue = true;
            else dnAttributes = !bytes.empty() && bytes[0] != 0;
        }
        // A separate flag is needed because an empty value is allowed while an absent one is an
        // error, and both leave the view empty.
        if (!hasValue) return &LDAPExtensibleValueError;
        // The rule has no terminating NUL, so the lengths are compared first and then exactly that
        // many bytes, ignoring case.
        auto named = [&](const char* word) {
            return rule.size() == std::strlen(word) && strncasecmp(rule.data(), word, rule.size()) == 0;
        };
        if (!type.empty() && !dnAttributes && (rule.empty() || named("caseIgnoreMatch") || named("2.5.13.2"))) {
            VDirectorySearchPtr test;
            ZT_TRY(assertion(VDirectorySearch::searchEqual, type.data(), unsigned(type.size()), value.data(),
                             unsigned(value.size()), test));
            // Going through equality gives an extensible match of "mail" the same address rewrite
            // as an ordinary equality of it.
            return equality(std::move(test), result, negated);
        }
        VDirectorySearch* node = nullptr;
        // The tree has no node for an undefined result, so a constant stands in that cannot lead
        // to a match. Under one NOT, negated is true and the constant is true; the NOT case of
        // read then flips it to false, and the negated item still does not match.
        ZT_TRY(newNode(negated ? VDirectorySearch::searchTrue : VDirectorySearch::searchFalse, node));
        result = VDirectorySearchPtr(node);
        return nullptr;
    }

    // An equality test made: "mail" with an address also tests the stored addresses.
    ZTError equality(VDirectorySearchPtr test, VDirectorySearchPtr& result, bool negated)
    {
        // Borrowed from test, and used below while test, or the chain it is released to, still
        // owns the node.
        VDirectorySearch* node = test.get();
        const char* value = node->getPData();
        unsigned int valueLength = node->getLData();
        // The name the reader put for "mail" is its own constant.
        bool address =
            node->getPName() == uidName && valueLength > 0 && std::memchr(value, '@', valueLength) != nullptr;
        if (address) {
            // Accounts hold no "mail" of their own: their address is their name and domain, which
            // only the record's DN tells. The directory tests the name, too wide a test: under a
            // NOT it would drop the namesakes of other domains, so there only the stored "mail"
            // is tested. The session then tests the address itself (mailAssertion).
            const char* at = static_cast<const char*>(std::memchr(value, '@', valueLength));
            VDirectorySearch* either = nullptr;
            VDirectorySearch* stored = nullptr;
            // The OR gets its owner before the next newNode, which may refuse a further term; on
            // that error the OR is deleted with its holder. With the test already made, one
            // address equality counts as three terms.
            ZT_TRY(newNode(VDirectorySearch::searchOr, either));
            VDirectorySearchPtr hold(either);
            ZT_TRY(newNode(VDirectorySearch::searchEqual, stored));
            stored->setName(storedMailName, VDirectory::lMailAttribute);
            stored->setData(value, valueLength);
            // The stored "mail" test must be the first child: mailAssertion looks there and
            // nowhere else to recognize the rewritten equality.
            either->setChild(stored);
            // Cuts the value at its first "@". A value of "joe@host" gives a length of 3, so the
            // account test becomes uid equal to "joe", while the stored test beside it keeps the
            // whole value.
            node->setData(value, unsigned(at - value));
            // Under an odd number of NOTs the uid test is not linked; test still owns it and
            // deletes it on return, leaving an OR with one child.
            if (!negated) stored->setNext(test.release());
            result = std::move(hold);
            return nullptr;
        }
        result = std::move(test);
        return nullptr;
    }

    // greaterOrEqual, lessOrEqual and approxMatch: an attribute and a value, as equality has.
    ZTError readAssertion(BERPackedData& content, VDirectorySearch::opCode code, VDirectorySearchPtr& result)
    {
        const char* name = nullptr;
        const char* value = nullptr;
        unsigned int nameLength = 0, valueLength = 0;
        ZT_TRY(content.readOctetsInPlace(name, nameLength));
        ZT_TRY(content.readOctetsInPlace(value, valueLength));
        return assertion(code, name, nameLength, value, valueLength, result);
    }

    // Makes a test node with a name and a value, for plain assertions and extensible matches
    // alike. The result owns the node before anything else happens to it, and the value is kept as
    // a pointer and a length.
    ZTError assertion(VDirectorySearch::opCode code, const char* name, unsigned int nameLength, const char* value,
                      unsigned int valueLength, VDirectorySearchPtr& result)
    {
        VDirectorySearch* node = nullptr;
        ZT_TRY(newNode(code, node));
        result = VDirectorySearchPtr(node);
        setTestName(*node, name, nameLength);
        node->setData(value, valueLength);
        return nullptr;
    }

    // The name is not NUL-terminated, so its length decides first and the bytes are compared only
    // when it fits. A longer name that begins with "mail" is therefore a different attribute.
    static bool isMail(const char* name, unsigned int length)
    {
        return length == VDirectory::lMailAttribute && strncasecmp(name, "mail", 4) == 0;
    }

    // A presence or substring test of "mail": records that keep an address match by it, and
    // accounts, whose address is their name and domain, by their name.
    template <typename Build>
    ZTError eitherName(const char* name, unsigned int length, VDirectorySearchPtr& result, Build&& build)
    {
        // The builder runs once for other names and twice for "mail", so it must be able to start
        // afresh on each call.
        if (!isMail(name, length)) return build(name, length, result);
        VDirectorySearch* either = nullptr;
        ZT_TRY(newNode(VDirectorySearch::searchOr, either));
        VDirectorySearchPtr hold(either);
        VDirectorySearchPtr stored, account;
        // Both tests are built into holders before either is linked, so an error in the second one
        // also frees the first.
        ZT_TRY(build(mailName, VDirectory::lMailAttribute, stored));
        ZT_TRY(build(uidName, VDirectory::lUIDAttribute, account));
        either->setChild(stored.release());
        either->getChildren()->setNext(account.release());
        result = std::move(hold);
        return nullptr;
    }

    ZTError readSubstrings(BERPackedData& content, VDirectorySearchPtr& result)
    {
        const char* name = nullptr;
        unsigned int nameLength = 0;
        ZT_TRY(content.readOctetsInPlace(name, nameLength));
        BERPackedData parts;
        ZT_TRY(content.readSequence(parts));
        return eitherName(name, nameLength, result, [&](const char* tested, unsigned int length, VDirectorySearchPtr& test) {
            // Reading moves the cursor, so each call works on its own copy of parts. With the
            // shared one, the second call for "mail" would find no parts left and report an error.
            BERPackedData each = parts;
            return readSubstringParts(tested, length, each, test);
        });
    }

    // Reads the parts of one substring filter in message order. A single part becomes a bare
    // initial, any or final node; two or more become children of an AND marked as substrings,
    // which is matched as a unit against one value.
    ZTError readSubstringParts(const char* name, unsigned int nameLength, BERPackedData& parts,
                               VDirectorySearchPtr& result)
    {
        VDirectorySearch* node = nullptr;
        VDirectorySearchPtr first, all;
        VDirectorySearch* last = nullptr;
        int count = 0;
        while (!parts.isEmpty()) {
            char code = 0;
            bool constructed = false;
            BERPackedData part;
            ZT_TRY(parts.readChoiceCode(code, part, constructed));
            if (constructed) return &LDAPSubstringPartError;
            if (code < 0 || code > 2) return &LDAPSubstringTypeError;
            // The part tags 0, 1 and 2 run in the same order as the operation codes from
            // searchInitial: tag 2 gives 7 + 2 = 9, searchFinal. The range check above must come
            // first, or another tag would turn into an unrelated operation.
            ZT_TRY(newNode(VDirectorySearch::opCode(VDirectorySearch::searchInitial + code), node));
            VDirectorySearchPtr owned(node);
            node->setName(name, nameLength);
            node->setData(reinterpret_cast<const char*>(part.bytes()), part.length());
            // The first part is held back until a second one shows that an AND is needed, so a
            // filter with one part costs one node.
            if (++count == 1) {
                first = std::move(owned);
                continue;
            }
            if (count == 2) {
                // Should this node be refused, the first part and the current one still have their
                // holders and are freed.
                VDirectorySearch* conjunction = nullptr;
                ZT_TRY(newNode(VDirectorySearch::searchAnd, conjunction));
                conjunction->setSubstrings(true);
                all = VDirectorySearchPtr(conjunction);
                last = first.release();
                all->setChild(last);
            }
            // The chain takes over the new node here; node remains usable as a bare pointer and
            // becomes the end for the next part.
            last->setNext(owned.release());
            last = node;
        }
        if (count == 0) return &LDAPNoSubstringError;
        result = count == 1 ? std::move(first) : std::move(all);
        return nullptr;
    }
};

// Writes a tree as a packed filter, the counterpart of FilterReader::read. The rewrite of "mail"
// is not undone: such a test goes out as the OR it became. The recursion follows the tree's depth
// without a limit of its own.
void putFilterNode(BERPacker& packer, const VDirectorySearch* node)
{
    switch (node->getOperation()) {
    // True goes out as an AND without operands (tag 0) and false as an OR without operands (tag
    // 1), which readSet turns back into the constants.
    case VDirectorySearch::searchTrue:
    case VDirectorySearch::searchFalse:
        packer.putChoiceConstructed(node->getOperation() == VDirectorySearch::searchTrue ? 0 : 1);
        packer.closeConstructed();
        return;
    case VDirectorySearch::searchAnd:
        if (node->isSubstrings()) {
            // The attribute name is written once, taken from the first part, because the parts of
            // a substrings AND share one attribute. Each part then carries just its tag and text:
            // searchAny, 8, minus searchInitial, 7, gives tag 1.
            const VDirectorySearch* part = node->getChildren();
            packer.putChoiceConstructed(4);
            packer.putOctetString(part->getPName(), part->getLName());
            packer.openSequence();
            for (; part != nullptr; part = part->getNext())
                packer.putChoiceData(char(part->getOperation() - VDirectorySearch::searchInitial), part->getPData(),
                                     part->getLData());
            packer.closeSequence();
            packer.closeConstructed();
            return;
        }
        [[fallthrough]];
    case VDirectorySearch::searchOr:
    case VDirectorySearch::searchNot:
        // The operation codes and the tags run in step from searchAnd: 2, 3 and 4 become 0, 1 and
        // 2.
        packer.putChoiceConstructed(char(node->getOperation() - VDirectorySearch::searchAnd));
        for (const VDirectorySearch* child = node->getChildren(); child != nullptr; child = child->getNext())
            putFilterNode(packer, child);
        packer.closeConstructed();
        return;
    case VDirectorySearch::searchPresent:
        packer.putChoiceData(7, node->getPName(), node->getLName());
        return;
    case VDirectorySearch::searchEqual:
    case VDirectorySearch::searchGreaterOrEqual:
    case VDirectorySearch::searchLessOrEqual:
    case VDirectorySearch::searchApprox: {
        // These tags have gaps, with 4 used for substrings and 7 for presence, so they are mapped
        // one by one rather than computed.
        char tag = node->getOperation() == VDirectorySearch::searchEqual            ? 3
                   : node->getOperation() == VDirectorySearch::searchGreaterOrEqual ? 5
                   : node->getOperation() == VDirectorySearch::searchLessOrEqual    ? 6
                                                                                    : 8;
        packer.putChoiceConstructed(tag);
        packer.putOctetString(node->getPName(), node->getLName());
        packer.putOctetString(node->getPData(), node->getLData());
        packer.closeConstructed();
        return;
    }
    case VDirectorySearch::searchInitial:
    case VDirectorySearch::searchAny:
    case VDirectorySearch::searchFinal:
        // A lone part still needs the full substring form, a name and a sequence holding one part;
        // readSubstringParts makes a bare node of it again.
        packer.putChoiceConstructed(4);
        packer.putOctetString(node->getPName(), node->getLName());
        packer.openSequence();
        packer.putChoiceData(char(node->getOperation() - VDirectorySearch::searchInitial), node->getPData(),
                             node->getLData());
        packer.closeSequence();
        packer.closeConstructed();
        return;
    }
}

// Each string value of an attribute (a string, or the strings of an array) until test says yes.
template <typename Test>
bool anyValue(const ZTObject* value, Test&& test)
{
    // A missing attribute, or a value that is neither string nor array, satisfies no test. The
    // test function is not called for array items without text.
    if (value == nullptr) return false;
    if (ZTString::inClass(value)) return test(static_cast<const ZTString*>(value)->cString());
    if (!ZTArray::inClass(value)) return false;
    const auto* values = static_cast<const ZTArray*>(value);
    for (int i = 0; i < values->count(); i++) {
        const char* text = values->cStringAtIndex(i);
        if (text != nullptr && test(text)) return true;
    }
    return false;
}

using Truth = VDirectorySearch::Truth;

Truth truthOf(bool value) { return value ? Truth::yes : Truth::no; }

// Works out the three-valued truth of a subtree for one record. Operators combine the truths of
// their children; the remaining nodes look up their attribute and are tested against its values.
// Both addresses and known may be null, which leaves out the address check and the schema check.
Truth nodeTruth(const VDirectorySearch* node, const ZBDictionary* record, const VLDAPMessage::AddressTest* addresses,
                const VLDAPMessage::KnownTest* known)
{
    const char* address = nullptr;
    unsigned int addressLength = 0;
    // Must come before the switch, since the rewritten address equality is an OR node and would be
    // evaluated as one there. Without an address test it is, and then the wider uid test counts.
    if (addresses != nullptr && VLDAPMessage::mailAssertion(node, address, addressLength))
        return truthOf((*addresses)(std::string_view(address, addressLength)));
    VDirectorySearch::opCode code = node->getOperation();
    switch (code) {
    case VDirectorySearch::searchFalse: return Truth::no;
    case VDirectorySearch::searchTrue: return Truth::yes;
    case VDirectorySearch::searchAnd:
    case VDirectorySearch::searchOr:
        // Taken as a plain AND, the parts could be satisfied by different values of the attribute;
        // leaving the switch sends the node to substringsMatch, which wants them in one value.
        if (node->isSubstrings()) break;
        return node->combineChildren(
            [&](const VDirectorySearch* child) { return nodeTruth(child, record, addresses, known); });
    case VDirectorySearch::searchNot:
        if (node->getChildren() == nullptr) return Truth::yes;
        return VDirectorySearch::negate(nodeTruth(node->getChildren(), record, addresses, known));
    default:
        break;
    }
    // A substrings AND names its attribute in its parts.
    const VDirectorySearch* named = node->isSubstrings() ? node->getChildren() : node;
    // The lookup takes a NUL-terminated key, and a node's name has just a pointer and a length, so
    // a copy is made.
    std::string name(named->getPName() != nullptr ? named->getPName() : "", named->getLName());
    // An attribute the schema lacks is absent from every record: a test of its values is
    // undefined, also under a NOT (RFC 4511 4.5.1.7).
    if (known != nullptr && !(*known)(name))
        return code == VDirectorySearch::searchPresent ? Truth::no : Truth::undefined;
    const ZTObject* value = record->objectForKey(name.c_str());
    if (node->isSubstrings())
        return truthOf(anyValue(value, [&](const char* text) { return node->substringsMatch(text, std::strlen(text)); }));
    // The comparisons below may be given a length of 0, but must not be handed a null pointer.
    const char* data = node->getPData() != nullptr ? node->getPData() : "";
    size_t length = node->getLData();
    switch (code) {
    // Presence asks for the attribute alone, whatever the class of its value; an empty array
    // counts as present.
    case VDirectorySearch::searchPresent: return truthOf(value != nullptr);
    case VDirectorySearch::searchEqual:
    case VDirectorySearch::searchApprox:
        // No approximate rule of its own: an approximate match is an equality (RFC 4511).
        return truthOf(anyValue(value, [&](const char* text) {
            // Without the length check a shorter assertion would match as a prefix: "ab" would
            // equal a stored "abc".
            return std::strlen(text) == length && strncasecmp(text, data, length) == 0;
        }));
    case VDirectorySearch::searchInitial:
        // The length check also covers a part that contains a NUL. The comparison stops at a NUL
        // found in both, so "ab", NUL, "c" would compare equal to a stored "ab", which at 2 bytes
        // is shorter than the part's 4.
        return truthOf(anyValue(value, [&](const char* text) { return strncasecmp(text, data, length) == 0 && std::strlen(text) >= length; }));
    case VDirectorySearch::searchAny:
        // Comparing from every start cost the value's length times the part's.
        return truthOf(anyValue(value, [&](const char* text) {
            return MatchTextFilterText(text, unsigned(std::strlen(text)), data, unsigned(length));
        }));
    case VDirectorySearch::searchFinal:
        return truthOf(anyValue(value, [&](const char* text) {
            size_t n = std::strlen(text);
            // The length is checked first because the start of the comparison would otherwise lie
            // before the text. For "smith" and the part "th" it is 5 - 2 = 3 bytes in.
            return n >= length && strncasecmp(text + n - length, data, length) == 0;
        }));
    case VDirectorySearch::searchGreaterOrEqual:
    case VDirectorySearch::searchLessOrEqual: {
        VDirectorySearch::Ordering ordering = VDirectorySearch::orderingOf(name.c_str(), uint32_t(name.size()));
        if (ordering == VDirectorySearch::Ordering::none) return Truth::undefined;
        Truth result = Truth::no;
        anyValue(value, [&](const char* text) {
            Truth truth = VDirectorySearch::orderingTruth(code, ordering, text, std::strlen(text), data, uint32_t(length));
            // The outcome is gathered here and not from anyValue's result, which cannot express
            // undefined. A yes ends the walk and wins; an undefined is kept over any no. For an
            // integer test of >= 3, the values "abc" and "5" give yes, while "abc" and "1" give
            // undefined.
            if (truth != Truth::no) result = truth;
            return truth == Truth::yes;
        });
        return result;
    }
    default: return Truth::no;
    }
}

}  // namespace

bool VLDAPMessage::recordMatches(const VDirectorySearch* tree, const ZBDictionary* record, const AddressTest* addresses,
                                 const KnownTest* known)
{
    // A null tree matches even without a record, while any tree fails without one. Undefined
    // counts as no match: with an attribute the schema lacks, both an equality test and its NOT
    // are undefined, so neither selects the record.
    return tree == nullptr || (record != nullptr && nodeTruth(tree, record, addresses, known) == Truth::yes);
}

// Tells whether an add or modify request contains the word "password" in any case. The raw bytes
// are scanned without unpacking, so "userPassword" is found inside a longer name, and a value that
// merely mentions the word counts as well.
bool VLDAPMessage::namesPassword(int request, const unsigned char* bytes, unsigned int length)
{
    if (request != addRequest && request != modifyRequest) return false;
    static constexpr char word[] = "password";
    constexpr unsigned int wordLength = sizeof word - 1;
    // Written as a sum because length - wordLength would wrap around for a request shorter than
    // the word's 8 bytes.
    for (unsigned int i = 0; i + wordLength <= length; i++)
        if (strncasecmp(reinterpret_cast<const char*>(bytes) + i, word, wordLength) == 0) return true;
    return false;
}

// Judges from the bytes received so far whether a whole message has arrived, without consuming
// any. When they do not suffice, the frame goes back with its state untouched, and the caller can
// ask again with more bytes.
VLDAPMessage::Frame VLDAPMessage::checkFrame(const unsigned char* bytes, unsigned int length, unsigned int limit)
{
    Frame frame;
    if (length == 0) return frame;
    // A message is a BER SEQUENCE, whose tag byte is 0x30; another first byte is reported at once,
    // without waiting for a length.
    if (bytes[0] != 0x30) {
        frame.state = Frame::notStruct;
        frame.badByte = bytes[0];
        return frame;
    }
    if (length < 2) return frame;
    unsigned int first = bytes[1];
    // A length byte below 0x80 is the content length itself.
    if (first < 0x80) {
        frame.headerLength = 2;
        frame.contentLength = first;
    } else {
        // Otherwise the low 7 bits say how many length bytes follow. The byte 0x80 gives a count
        // of 0, BER's indefinite length, which is refused like a count above 4.
        unsigned int count = first & 0x7F;
        if (count == 0 || count > 4) {
            frame.state = Frame::badLengthLength;
            frame.badByte = int(first);
            return frame;
        }
        if (length < 2 + count) return frame;
        // Up to 4 bytes in 64 bits: a 4 GB announcement is refused, never wrapped.
        unsigned long long announced = 0;
        // Big-endian: the length bytes 0x01 0x00 after 0x82 give 1 shifted by 8 plus 0, or 256,
        // behind a header of 4 bytes.
        for (unsigned int i = 0; i < count; i++) announced = announced << 8 | bytes[2 + i];
        frame.headerLength = 2 + count;
        // Compared before narrowing to 32 bits, and decided from the header alone, so an oversized
        // message is turned away before its content arrives.
        if (announced > limit) {
            frame.state = Frame::tooLong;
            frame.contentLength = announced > 0xFFFFFFFFull ? 0xFFFFFFFFu : unsigned(announced);
            return frame;
        }
        frame.contentLength = unsigned(announced);
    }
    // This is the first limit check for the short form. In the completeness test the subtraction
    // cannot go below zero, since both forms made sure the header is there, whereas adding header
    // and content could overflow. Bytes beyond the frame do no harm to the result; they may belong
    // to the next message.
    if (frame.contentLength > limit) frame.state = Frame::tooLong;
    else if (length - frame.headerLength >= frame.contentLength) frame.state = Frame::complete;
    return frame;
}

// Maps an error to an LDAP result code by the identity of the error object. An error without a
// line here, such as one from the filter reader, becomes operationsError.
int VLDAPMessage::resultCodeFor(ZTError error)
{
    if (error == nullptr) return success;
    if (error == &VDirectory::RecordDNNotFoundError) return noSuchObject;
    if (error == &VDirectory::UnknownAttributeError) return undefinedAttributeType;
    if (error == &VDirectory::SchemaCheckError) return objectClassViolation;
    if (error == &VDirectory::AccessDeniedError) return insufficientAccessRights;
    if (error == &VDirectory::ProtocolError) return protocolError;
    if (error == &VDirectory::RecordLimitExceededError) return sizeLimitExceeded;
    // The file unit's own refusals, which clients tell apart by their codes.
    if (error == &RecordDuplicateDNError) return entryAlreadyExists;
    if (error == &RecordHasChildrenError) return notAllowedOnNonLeaf;
    if (error == &RecordClassChangeError) return objectClassModsProhibited;
    return operationsError;
}

namespace {

// Checks the text between from and to as an attribute type, with blanks at both ends ignored and
// nothing left after that refused.
bool isAttributeType(const char* from, const char* to)
{
    while (from < to && IsDNBlank(*from)) from++;
    while (to > from && IsDNBlank(to[-1])) to--;
    if (from == to) return false;
    // The first character settles the form: a digit means a dotted number, anything else a name of
    // letters, digits and hyphens.
    bool dotted = std::isdigit(static_cast<unsigned char>(*from)) != 0;
    for (const char* p = from; p < to; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool fits = dotted ? std::isdigit(c) != 0 || (c == '.' && p > from && p + 1 < to && p[-1] != '.')
                           : std::isalnum(c) != 0 || c == '-';
        if (!fits) return false;
    }
    return true;
}

}  // namespace

// Checks the form of a DN without resolving it. A null, empty or blank text passes as the empty
// DN. Attribute values may be empty and are not examined beyond their escapes.
bool VLDAPMessage::isDNSyntax(const char* dn)
{
    if (dn == nullptr) return true;
    const char* p = dn;
    while (IsDNBlank(*p)) p++;
    if (*p == 0) return true;
    for (;;) {
        // One type=value pair, up to the next unescaped "," or "+" or the end.
        const char* type = p;
        while (*p != 0 && *p != '=' && *p != ',' && *p != '+') p++;
        // Also refuses a trailing separator: after "cn=a," the loop starts again at the end of the
        // text, where no "=" can be found.
        if (*p != '=' || !isAttributeType(type, p)) return false;
        for (p++; *p != 0 && *p != ',' && *p != '+'; p++) {
            // Steps over the escaped character, so the comma in "a\,b" does not end the value. A
            // backslash as the last character has nothing to escape and is refused; without this
            // check the loop would step past the NUL.
            if (*p == '\\' && *++p == 0) return false;
        }
        if (*p == 0) return true;
        p++;
    }
}

// Writes a response with its code, matched DN and message in the order LDAP fixes. Null strings go
// out empty because the fields may not be left out. With open set, the caller appends further
// fields and must close the response itself.
void VLDAPMessage::putResult(BERPacker& packer, int operation, int code, const char* message, bool open,
                             const char* matchedDN)
{
    packer.putAppCodeConstructed(char(operation));
    packer.putEnum(code);
    packer.putCString(matchedDN != nullptr ? matchedDN : "");
    packer.putCString(message != nullptr ? message : "");
    if (!open) packer.closeConstructed();
}

// Reads one filter into a tree that the caller must delete. On an error tree is null and the part
// already built is freed by its holders. The root starts at depth 0 and under no NOT.
ZTError VLDAPMessage::readFilter(BERPackedData& data, VDirectorySearch*& tree)
{
    tree = nullptr;
    FilterReader reader;
    VDirectorySearchPtr result;
    ZT_TRY(reader.read(data, result, 0, false));
    tree = result.release();
    return nullptr;
}

void VLDAPMessage::putFilter(BERPacker& packer, const VDirectorySearch* tree)
{
    if (tree == nullptr) {
        // No tree means every record, as in recordMatches. A packed filter cannot be absent, so a
        // presence test of "objectclass", which each LDAP entry has, takes its place.
        packer.putChoiceData(7, "objectclass", 11);
        return;
    }
    putFilterNode(packer, tree);
}

// Recognizes the OR that equality builds for a "mail" address and gives back the whole address
// asked for. On false both outputs are left unchanged. nodeTruth uses it to hand the address to
// the caller's own test.
bool VLDAPMessage::mailAssertion(const VDirectorySearch* node, const char*& address, unsigned int& length)
{
    if (node == nullptr || node->getOperation() != VDirectorySearch::searchOr) return false;
    const VDirectorySearch* stored = node->getChildren();
    // The name is compared by address, not by text: an OR that a client or another reader built
    // around a "mail" test holds the same letters at another place and must be evaluated as an
    // ordinary OR.
    if (stored == nullptr || stored->getOperation() != VDirectorySearch::searchEqual ||
        stored->getPName() != storedMailName)
        return false;
    address = stored->getPData();
    length = stored->getLData();
    return true;
}
