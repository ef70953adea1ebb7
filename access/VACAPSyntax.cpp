// The arguments of SEARCH and STORE, and ACAP strings and values in replies.

// system
#include <cstring>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// directory
#include "directory/VDataSet.h"

// mailformats
#include "mailformats/UTF8Converter.h"

// this folder
#include "access/VACAPCommandReader.h"
#include "access/VACAPSyntax.h"

// Turns the arguments of SEARCH and STORE, pulled word by word from a VACAPCommandReader, into a
// SearchRequest or a StoreList, and writes strings and values in ACAP form for the replies.
// readSearch takes the data set name, the modifiers and at most one criterion, which readCriterion
// builds as a tree by recursion; parseStoreAttributes takes one parenthesized list per call, so
// doStore repeats it with the same reader until the command ends. What is read is consumed, so the
// order of the tests is the grammar, and a request or list that failed may be partly filled.
// Errors are the addresses of the constants below, null being success.
const char VACAPSyntax::aclKeyPrefix[] = "#acl.";

// constinit rejects a constant that would need code to run at start-up, so these exist before any
// static object that refers to them.
constinit const ZTConstantString VACAPSyntax::SyntaxError{"syntax error"};
constinit const ZTConstantString VACAPSyntax::BadDataSetNameError{"failed to parse the dataset name"};
constinit const ZTConstantString VACAPSyntax::BadContextNameError{"bad context name"};
constinit const ZTConstantString VACAPSyntax::BadMetadataListError{"failed to parse metadata-list"};
constinit const ZTConstantString VACAPSyntax::UnknownCriteriaError{"unknown search criteria"};
constinit const ZTConstantString VACAPSyntax::UnknownComparatorError{"unknown comparator"};
constinit const ZTConstantString VACAPSyntax::NestedTooDeepError{"search criteria nested too deeply"};
constinit const ZTConstantString VACAPSyntax::BadEntryPathError{"failed to parse the entry name"};
constinit const ZTConstantString VACAPSyntax::BadAttributeNameError{"failed to parse attribute name"};
constinit const ZTConstantString VACAPSyntax::UnknownMetadataError{"Unknown metadata-write"};
constinit const ZTConstantString VACAPSyntax::BadMetaValueError{"failed to read meta value"};

namespace {

// A read that failed: the reader's own reason (a literal refused or lost), else the syntax's.
[[nodiscard]] ZTError failed(const VACAPCommandReader& reader, ZTError syntax)
{
    // Callers also come here after a read that worked but whose text they refuse; with no failure
    // in the reader, the syntax error passed in is the answer.
    return reader.failure() != nullptr ? reader.failure() : syntax;
}

// Values and attribute names are kept as C strings: a NUL would cut them short.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Names and paths are UTF-8 in ACAP; a value may be any bytes (sent as a literal).
bool notText(const std::string& text) { return holdsNul(text) || !UTF8Converter::isValid(text.c_str()); }

// Names are added in the order written, duplicates included, because doSearch answers them by
// position. A second RETURN modifier adds to the same list, and "()" adds nothing.
[[nodiscard]] ZTError readReturnList(VACAPCommandReader& reader, std::vector<std::string>& returns)
{
    if (!reader.checkSymbol('(')) return &VACAPSyntax::BadMetadataListError;
    while (!reader.checkSymbol(')')) {
        std::string attribute;
        if (!reader.readAString(attribute)) return failed(reader, &VACAPSyntax::BadMetadataListError);
        returns.push_back(attribute);
        // Metadata wanted of the attribute: only its value is ever returned.
        if (reader.checkSymbol('(')) {
            // The metadata names are read and dropped: ("a" ("value") "b") leaves a and b in
            // returns.
            while (!reader.checkSymbol(')')) {
                std::string metadata;
                if (!reader.readAString(metadata))
                    return failed(reader, &VACAPSyntax::BadMetadataListError);
            }
        }
    }
    return nullptr;
}

// Reads attribute, comparator and operand, and gives one node, or an OR of two for an entry name
// that holds capitals. The criterion is set only when the whole comparison has been read.
[[nodiscard]] ZTError readComparison(VACAPCommandReader& reader, VDataSearch::opCode code,
                                     std::unique_ptr<VDataSearch>& criterion)
{
    std::string attribute, comparator, value;
    if (!reader.readAString(attribute) || notText(attribute)) return failed(reader, &VACAPSyntax::SyntaxError);
    if (!reader.readAString(comparator)) return failed(reader, &VACAPSyntax::UnknownComparatorError);
    bool caseMap = false;
    if (!VACAPSyntax::knownComparator(comparator, &caseMap)) return &VACAPSyntax::UnknownComparatorError;
    ZBRef<ZTString> field = ZBRef<ZTString>::adopt(new ZTString(attribute.c_str(), ZTObject::plainObject));
    // Each call makes a new node with its own copy of the operand, as the entry-name case below
    // may need two. A null operand stands for NIL.
    auto compare = [&](const char* operand) {
        auto node = std::make_unique<VDataSearchWithString>(code, operand ? ZTCopyCString(operand) : nullptr);
        node->setFieldName(field.get());
        node->caseMap = caseMap;
        return node;
    };
    // NIL has to be tried before readAString, which could take the bare word for ordinary text.
    if (reader.checkKey("NIL")) {
        criterion = compare(nullptr);
        return nullptr;
    }
    if (!reader.readAString(value) || holdsNul(value)) return failed(reader, &VACAPSyntax::SyntaxError);
    // For other attributes the operand goes in as the client wrote it; only entry names have two
    // spellings to care for.
    if (!ZTEqualStringsNoCase(attribute.c_str(), VDataSet::keyEntry.cString())) {
        criterion = compare(value.c_str());
        return nullptr;
    }
    // Entry names are kept in lower case, but other users of the set name theirs with capitals
    // (the address book's "E..."): an equal name is either form, as a STORE finds it.
    std::string lower = value;
    for (char& c : lower) c = ZTToLower(c);
    criterion = compare(lower.c_str());
    // The ordering comparisons use the lower-case form alone, and a value without capitals needs
    // no second test. EQUAL on "e12" stays one node, while "E12" becomes e12 OR E12.
    if (code != VDataSearch::opEqual || lower == value) return nullptr;
    auto either = std::make_unique<VDataSearch>(VDataSearch::opOr);
    // release() hands the first node to the OR and leaves criterion empty until the OR itself is
    // moved in below.
    either->addChild(criterion.release());
    either->addChild(compare(value.c_str()).release());
    criterion = std::move(either);
    return nullptr;
}

// The rest of a list of values after its "(" and, when first is given, its first element (a
// null first: the list was "()" and is read whole).
[[nodiscard]] ZTError readListRest(VACAPCommandReader& reader, const std::string* first, ZBRef<ZTObject>& value)
{
    ZBRef<ZTArray> list = ZBRef<ZTArray>::adopt(new ZTArray(2, ZTObject::plainObject));
    if (first != nullptr) {
        // The caller had to read the first element to know that this is a list, so its NUL check
        // is made here.
        if (holdsNul(*first)) return &VACAPSyntax::BadMetaValueError;
        list->addObjectNoRetain(new ZTString(first->c_str(), ZTObject::plainObject));
        while (!reader.checkSymbol(')')) {
            std::string item;
            if (!reader.readAString(item) || holdsNul(item)) return failed(reader, &VACAPSyntax::BadMetaValueError);
            list->addObjectNoRetain(new ZTString(item.c_str(), ZTObject::plainObject));
        }
    }
    // Not adopted: list still owns the reference that came from new and drops it on return, so
    // value needs one of its own.
    value = ZBRef<ZTObject>(list.get());
    return nullptr;
}

// Reads one value in any of its forms: a list, NIL, DEFAULT or a string. The value is set only on
// success.
[[nodiscard]] ZTError readValueStore(VACAPCommandReader& reader, ZBRef<ZTObject>& value)
{
    if (reader.checkSymbol('(')) {
        // The empty list is tested first, since there is no first element to read before its ")".
        if (reader.checkSymbol(')')) return readListRest(reader, nullptr, value);
        std::string item;
        if (!reader.readAString(item)) return failed(reader, &VACAPSyntax::BadMetaValueError);
        return readListRest(reader, &item, value);
    }
    if (reader.checkKey("NIL")) {
        // The shared constant itself is stored, not a copy, because prepareStore recognizes NIL
        // and DEFAULT by address. A string that merely spells the word becomes a new object and
        // stays text.
        value = ZBRef<ZTObject>(const_cast<ZTConstantString*>(&NILMetaData));
        return nullptr;
    }
    if (reader.checkKey("DEFAULT")) {
        value = ZBRef<ZTObject>(const_cast<ZTConstantString*>(&DEFAULTMetaData));
        return nullptr;
    }
    std::string text;
    if (!reader.readAString(text) || holdsNul(text)) return failed(reader, &VACAPSyntax::BadMetaValueError);
    value = ZBRef<ZTObject>::adopt(new ZTString(text.c_str(), ZTObject::plainObject));
    return nullptr;
}

}  // namespace

// A leading sign is skipped and case is ignored: "+I;ASCII-CASEMAP" is known and folds case,
// "-i;octet" is known and does not. When caseMap is given it is set for an unknown name too, to
// false.
bool VACAPSyntax::knownComparator(const std::string& name, bool* caseMap)
{
    const char* text = name.c_str();
    if (*text == '+' || *text == '-') text++;
    bool folds = ZTEqualStringsNoCase(text, "i;ascii-casemap") || ZTEqualStringsNoCase(text, "en-nocase");
    if (caseMap != nullptr) *caseMap = folds;
    return folds || ZTEqualStringsNoCase(text, "i;octet");
}

// Modifiers may come in any order and may repeat, the last DEPTH winning; the first word that is
// no modifier ends them and must begin the criterion.
ZTError VACAPSyntax::readSearch(VACAPCommandReader& reader, SearchRequest& request)
{
    std::string name;
    if (!reader.readString(name)) return failed(reader, &SyntaxError);
    if (notText(name)) return &BadDataSetNameError;
    bool ok = false;
    // The constructor reports through ok, so dataSet already holds an object when the name is
    // refused. Use it only after this function has succeeded.
    request.dataSet.emplace(name.data(), unsigned(name.size()), ok, false);
    if (!ok) return &BadDataSetNameError;
    for (;;) {
        // Each modifier's numbers are required: a missing one would take the criterion's
        // word for the end of the modifiers and run a search the client never asked for.
        unsigned int number = 0;
        if (reader.checkKey("DEPTH")) {
            if (!reader.readNumber(number)) return &SyntaxError;
            // The value also chooses how names are written: doSearch sends full entry names when
            // depth is 0 or more.
            request.depth = int(number);
        } else if (reader.checkKey("HARDLIMIT")) {
            if (!reader.readNumber(number)) return &SyntaxError;
        } else if (reader.checkKey("LIMIT")) {
            // LIMIT takes two numbers, read left to right, and both must be there.
            if (!reader.readNumber(number) || !reader.readNumber(number)) return &SyntaxError;
        } else if (reader.checkKey("MAKECONTEXT")) {
            // A second MAKECONTEXT ends the modifiers.
            if (request.makesContext) break;
            // Only the fact is kept, for processSearch to answer NO after the entries. The options
            // and the name are still read, or they would be taken for the criterion.
            request.makesContext = true;
            (void)reader.checkKey("ENUMERATE");
            (void)reader.checkKey("NOTIFY");
            std::string context;
            if (!reader.readAString(context)) return failed(reader, &BadContextNameError);
        } else if (reader.checkKey("NOINHERIT")) {
        } else if (reader.checkKey("RETURN")) {
            ZT_TRY(readReturnList(reader, request.returns));
        } else {
            break;
        }
    }
    // A search without a criterion is accepted: criteria stays as it was, and doSearch passes it
    // to startScan like any other.
    if (reader.atEnd()) return nullptr;
    ZT_TRY(readCriterion(reader, request.criteria));
    // Words past the criterion would be a condition the client meant and the scan ignored.
    return reader.atEnd() ? nullptr : &SyntaxError;
}

// Criteria are in prefix form, and each operator fixes its number of operands, so no parentheses
// are needed. OR ALL NOT ALL gives an OR node with two children, ALL and a NOT over ALL, read at
// nesting 0, 1, 1 and 2. When an operand fails, the unfinished node is freed with the children it
// has, and criterion is left alone.
ZTError VACAPSyntax::readCriterion(VACAPCommandReader& reader, std::unique_ptr<VDataSearch>& criterion,
                                   unsigned int nesting)
{
    // The client decides how deep the recursion goes, so a long run of NOT must end here and not
    // at the end of the stack.
    if (nesting >= maxNesting) return &NestedTooDeepError;
    if (reader.checkKey("ALL")) {
        criterion = std::make_unique<VDataSearch>(VDataSearch::opAll);
        return nullptr;
    }
    // A matching checkKey consumes its word, so no further operator may be tried after a match. In
    // NOT OR ALL ALL, testing for OR after NOT had matched would swallow the operand's own
    // operator.
    bool isNot = reader.checkKey("NOT");
    bool isOr = !isNot && reader.checkKey("OR");
    if (isNot || isOr || reader.checkKey("AND")) {
        auto node = std::make_unique<VDataSearch>(isNot ? VDataSearch::opNot
                                                  : isOr ? VDataSearch::opOr
                                                         : VDataSearch::opAnd);
        // AND and OR take exactly two operands; three conditions are written nested, as AND a AND
        // b c.
        for (int operand = 0; operand < (isNot ? 1 : 2); operand++) {
            std::unique_ptr<VDataSearch> child;
            ZT_TRY(readCriterion(reader, child, nesting + 1));
            node->addChild(child.release());
        }
        criterion = std::move(node);
        return nullptr;
    }
    if (reader.checkKey("EQUAL")) return readComparison(reader, VDataSearch::opEqual, criterion);
    if (reader.checkKey("COMPARESTRICT")) return readComparison(reader, VDataSearch::opGreater, criterion);
    if (reader.checkKey("COMPARE")) return readComparison(reader, VDataSearch::opGreaterOrEqual, criterion);
    return &UnknownCriteriaError;
}

// Reads one list, from its "(" to its ")", and leaves the reader at whatever follows. Whether the
// path names an entry at all is left to prepareStore.
ZTError VACAPSyntax::parseStoreAttributes(VACAPCommandReader& reader, StoreList& list)
{
    if (!reader.checkSymbol('(')) return &SyntaxError;
    std::string path;
    if (!reader.readString(path)) return failed(reader, &SyntaxError);
    if (notText(path)) return &BadEntryPathError;
    bool ok = false;
    list.entryPath.emplace(path.data(), unsigned(path.size()), ok, true);
    if (!ok) return &BadEntryPathError;
    // Set as soon as the path has parsed, because doStore passes it to answer() with a later error
    // to name the refused entry. Before this point it is still empty.
    list.writtenPath = std::move(path);
    for (;;) {
        if (reader.checkKey("NOCREATE")) {
            list.create = false;
        } else if (reader.checkKey("UNCHANGEDSINCE")) {
            std::string time;
            if (!reader.readString(time) || notText(time)) return failed(reader, &SyntaxError);
            // Kept as text, since refusedAsNewEntry compares it with a generated time stamp by
            // strcmp.
            list.unchangedSince = time;
        } else {
            break;
        }
    }
    while (!reader.checkSymbol(')')) {
        std::string attribute;
        // Names beginning with "#" are the data set's own (sub-sets, access lists); "*" and
        // "%" make patterns, so no stored name may hold them.
        if (!reader.readAString(attribute) || notText(attribute) || attribute[0] == '#' ||
            attribute.find_first_of("*%") != std::string::npos)
            return failed(reader, &BadAttributeNameError);
        ZBRef<ZTObject> value;
        // Without a parenthesis exactly one value follows. readValueStore cannot meet a list on
        // this path; its list branch serves the values of named metadata below.
        if (!reader.checkSymbol('(')) {
            ZT_TRY(readValueStore(reader, value));
            list.attributes.setObjectForKey(value.get(), attribute.c_str());
            continue;
        }
        // A parenthesis opens the metadata to write ("value", "acl") or, as clients store
        // multi-values, a list of values.
        std::string metadata;
        bool empty = reader.checkSymbol(')');
        if (!empty && !reader.readAString(metadata)) return failed(reader, &UnknownMetadataError);
        // The first word decides, compared with case: "a" ("value" "x") stores x, while "a" ("x"
        // "y") stores a list of two. A list that itself begins with the word value has to be
        // written as "a" ("value" ("value" "y")).
        if (empty || (metadata != ValueMetaData.cString() && metadata != ACLMetaData.cString())) {
            ZT_TRY(readListRest(reader, empty ? nullptr : &metadata, value));
            list.attributes.setObjectForKey(value.get(), attribute.c_str());
            continue;
        }
        // Takes pairs of a metadata name and its value, the first name being already read. "a"
        // ("value" "x" "acl" "y") stores x under a and y under #acl.a, a key the client cannot
        // write directly because names beginning with "#" are refused above. Having passed for
        // metadata, the parenthesis can no longer be a list, so an unknown later name is an error.
        for (;;) {
            std::string key;
            if (metadata == ValueMetaData.cString())
                key = attribute;
            else if (metadata == ACLMetaData.cString())
                key = aclKeyPrefix + attribute;
            else
                return &UnknownMetadataError;
            ZT_TRY(readValueStore(reader, value));
            list.attributes.setObjectForKey(value.get(), key.c_str());
            if (reader.checkSymbol(')')) break;
            if (!reader.readAString(metadata)) return failed(reader, &UnknownMetadataError);
        }
    }
    return nullptr;
}

// Writes the text quoted when it fits and holds only characters a quoted string can carry, else as
// a literal.
void VACAPSyntax::appendString(ZBMutableData& out, const char* text, size_t length)
{
    // A quoted string holds at most 1024 octets between its quotes, escapes included.
    bool literal = length > maxQuotedOctets;
    // Counts the octets as they will be sent, one more for each character to escape. A text of
    // 1020 letters and 3 quotes has length 1023 and passes the first test, but counts 1026 and
    // goes as a literal.
    size_t quotedOctets = length;
    for (size_t i = 0; i < length && !literal; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '"' || c == '\\') quotedOctets++;
        literal = c == '\r' || c == '\n' || c == 0 || c > 127 || quotedOctets > maxQuotedOctets;
    }
    if (!literal) {
        out.appendQuotedString(text, length);
        return;
    }
    out.appendSymbol('{');
    // The count is of the raw bytes, which follow unescaped. It must match them exactly, or the
    // client would misread the rest of the reply.
    out.appendNumber((int)length);
    out.appendCString("}\r\n");
    out.appendBytes(text, length);
}

void VACAPSyntax::appendString(ZBMutableData& out, const std::string& text)
{
    // Passes the size along, so a NUL inside the text is sent too, as part of a literal.
    appendString(out, text.data(), text.size());
}

// Writes one value, calling itself for the elements of a list: an array of a and b becomes ("a"
// "b"), an empty one ().
void VACAPSyntax::appendValue(ZBMutableData& out, const ZTObject* value)
{
    if (value == nullptr) {
        // Written bare, so that a missing value differs from the text NIL, which appendString puts
        // in quotes.
        out.appendCString("NIL");
    } else if (ZTString::inClass(value)) {
        const ZTString* text = static_cast<const ZTString*>(value);
        appendString(out, text->cString(), text->length());
    } else if (ZTArray::inClass(value)) {
        const ZTArray* list = static_cast<const ZTArray*>(value);
        out.appendSymbol('(');
        for (int i = 0; i < list->count(); i++) {
            if (i > 0) out.appendSymbol(' ');
            appendValue(out, list->objectAtIndex(i));
        }
        out.appendSymbol(')');
    } else {
        out.appendCString("<<UnknownDataType>>");
    }
}
