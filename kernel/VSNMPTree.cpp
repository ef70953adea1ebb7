// The object tree: the system and SNMP groups of MIB-2 and the server's own subtree, and the
// MIB text of that subtree.

// system
#include <cstring>
#include <mutex>
#include <shared_mutex>

// crypto
#include "crypto/BERPacker.h"

// foundation
#include "foundation/ZBLock.h"

// this folder
#include "kernel/Server.h"
#include "kernel/VSNMPPrivate.h"

// Lays out a static tree of descriptors, from iso at the root down to the values, and writes one
// branch of it as MIB text. Nodes are defined children first, because each holds the address of a
// null-terminated child array. A value is a counter or text read through a pointer, or a function
// that writes into the caller's BERPacker. The tree's shape is fixed except for the child tables
// of the four groups, which setGroupTable swaps. Group 1 is rebuilt under the exclusive treeLock
// when a module comes or goes, while appendSystemMIB walks under the shared one.
const char VSNMP::tObjectType[] = "OBJECT-TYPE";
const char VSNMP::tObjectIdentifier[] = "OBJECT IDENTIFIER";
const char VSNMP::tModuleIdentity[] = "MODULE-IDENTITY";
const char VSNMP::tInteger[] = "INTEGER";
// The enterprise number reserved for examples and documentation.
const unsigned int VSNMP::enterpriseNumber = 32473;

namespace {

using D = SNMPObjectDescr;
// Nodes must use this pointer, not an equal string literal: appendNode recognises an object type
// by comparing addresses.
const char* const OT = VSNMP::tObjectType;
const char* const OI = VSNMP::tObjectIdentifier;

// Has to spell the same path as the sub-identifiers of the nodes from root down to serverNode:
// 1.3.6.1.4.1, the enterprise number, then 2. Moving a node means changing this too.
const unsigned int serverOID[] = {1, 3, 6, 1, 4, 1, VSNMP::enterpriseNumber, 2};
const unsigned int snmpv2OID[] = {1, 3, 6, 1, 6, 3, 1};
// Indexed by row - 1, so the order must match the identifiers orID returns: row 1 is the server,
// row 2 SNMPv2.
const char* const orDescriptions[] = {"The MIB module for Pelandorium Vym entities",
                                      "The MIB module for SNMPv2 entities"};
// MIB-2 sums 2^(L-1) over the layers served; the application layer alone, L = 7, gives 2^6 = 64.
const std::atomic<int> sysServicesValue{64};
char sysNameText[255];
const char emptyText[] = "";

void putTimeTicks(BERPacker& packer, unsigned int ticks)
{
    // Application tag 3 is TimeTicks in the SMI, counted in hundredths of a second.
    packer.putAppUnsigned(ticks, 3);
}

void sysObjectID(BERPacker& packer)
{
    packer.putObjectID(serverOID, 8);
}

void sysUpTime(BERPacker& packer)
{
    // 10,000,000 ns make one tick, so 2.5 s of uptime gives 250. The division is done before the
    // narrowing to 32 bits, so the result wraps after about 497 days, as TimeTicks does.
    putTimeTicks(packer, unsigned((ZTMonotonicNowNanos() - StartMonotonicNanos) / 10000000u));
}

void sysName(BERPacker& packer)
{
    // The packer keeps the pointer until the response is packed; one thread answers requests.
    GetClusterZoneInfo(&sysNameText);
    packer.putCString(sysNameText);
}

// Serves sysORLastChange: the rows of sysORTable are fixed from the start, so their last change
// stays at zero.
void zeroTicks(BERPacker& packer)
{
    putTimeTicks(packer, 0);
}

// The four column functions share one contract and must agree on the row count, 2. Without a
// packer they return that count whatever the row; with one, rows start at 1, and row 0 or 3
// returns 1 with nothing written.
int orIndex(BERPacker* packer, unsigned int row)
{
    if (packer == nullptr) return 2;
    if (row < 1 || row > 2) return 1;
    packer->putInteger((int)row);
    return 0;
}

int orID(BERPacker* packer, unsigned int row)
{
    if (packer == nullptr) return 2;
    if (row < 1 || row > 2) return 1;
    if (row == 1) packer->putObjectID(serverOID, 8);
    else packer->putObjectID(snmpv2OID, 7);
    return 0;
}

int orDescr(BERPacker* packer, unsigned int row)
{
    if (packer == nullptr) return 2;
    if (row < 1 || row > 2) return 1;
    packer->putCString(orDescriptions[row - 1]);
    return 0;
}

int orUpTime(BERPacker* packer, unsigned int row)
{
    if (packer == nullptr) return 2;
    if (row < 1 || row > 2) return 1;
    putTimeTicks(*packer, 0);
    return 0;
}

// Erases the function's type so that it fits the descriptor's value field. The compiler can no
// longer check it, so the node's valueType must tell the truth: function for a ValueFunction,
// column for a ColumnFunction.
#define FN(f) reinterpret_cast<const void*>(&f)

// Points at the shared buffer rather than holding a copy, so the buffer can be filled after the
// tree is built.
D sysDescr{"sysDescr", OT, "DisplayString", 1, D::text, VSNMPTree::sysDescrText, nullptr, nullptr, nullptr};
D sysObjectIDNode{"sysObjectID", OT, "OBJECT IDENTIFIER", 2, D::function, FN(sysObjectID), nullptr, nullptr, nullptr};
D sysUpTimeNode{"sysUpTime", OT, "TimeTicks", 3, D::function, FN(sysUpTime), nullptr, nullptr, nullptr};
D sysContact{"sysContact", OT, "DisplayString", 4, D::text, emptyText, nullptr, nullptr, nullptr};
D sysNameNode{"sysName", OT, "DisplayString", 5, D::function, FN(sysName), nullptr, nullptr, nullptr};
D sysLocation{"sysLocation", OT, "DisplayString", 6, D::text, emptyText, nullptr, nullptr, nullptr};
D sysServices{"sysServices", OT, VSNMP::tInteger, 7, D::integer, &sysServicesValue, nullptr, nullptr, nullptr};
D sysORLastChange{"sysORLastChange", OT, "TimeStamp", 8, D::function, FN(zeroTicks), nullptr, nullptr, nullptr};
D sysORIndex{"sysORIndex", OT, VSNMP::tInteger, 1, D::column, FN(orIndex), nullptr, nullptr, nullptr};
D sysORID{"sysORID", OT, "OBJECT IDENTIFIER", 2, D::column, FN(orID), nullptr, nullptr, nullptr};
D sysORDescr{"sysORDescr", OT, "DisplayString", 3, D::column, FN(orDescr), nullptr, nullptr, nullptr};
D sysORUpTime{"sysORUpTime", OT, "TimeStamp", 4, D::column, FN(orUpTime), nullptr, nullptr, nullptr};
// Rows have no nodes of their own; each column's function stands for all its rows. sysORDescr is
// thus 1.3.6.1.2.1.1.9.1.3, and its second row comes from orDescr with row 2.
D* const orColumns[] = {&sysORIndex, &sysORID, &sysORDescr, &sysORUpTime, nullptr};
D sysOREntry{"sysOREntry", OI, nullptr, 1, D::none, nullptr, nullptr, orColumns, nullptr};
D* const orEntries[] = {&sysOREntry, nullptr};
D sysORTable{"sysORTable", OI, nullptr, 9, D::none, nullptr, nullptr, orEntries, nullptr};
D* const systemChildren[] = {&sysDescr, &sysObjectIDNode, &sysUpTimeNode, &sysContact, &sysNameNode,
                             &sysLocation, &sysServices, &sysORLastChange, &sysORTable, nullptr};
D systemNode{"system", OI, nullptr, 1, D::none, nullptr, nullptr, systemChildren, nullptr};

D snmpInPkts{"snmpInPkts", OT, "Counter32", 1, D::counter, &VSNMP::totalInpPackets, nullptr, nullptr, nullptr};
D snmpOutPkts{"snmpOutPkts", OT, "Counter32", 2, D::counter, &VSNMP::totalOutPackets, nullptr, nullptr, nullptr};
D snmpInBadVersions{"snmpInBadVersions", OT, "Counter32", 3, D::counter, &VSNMP::totalInpBadVersion, nullptr, nullptr, nullptr};
D snmpInBadCommunityNames{"snmpInBadCommunityNames", OT, "Counter32", 4, D::counter, &VSNMP::totalBadCommunityName, nullptr, nullptr, nullptr};
D snmpInBadCommunityUses{"snmpInBadCommunityUses", OT, "Counter32", 5, D::counter, &VSNMP::totalBadCommunityUses, nullptr, nullptr, nullptr};
D snmpInASNParseErrs{"snmpInASNParseErrs", OT, "Counter32", 6, D::counter, &VSNMP::totalASNParseErrors, nullptr, nullptr, nullptr};
D* const snmpChildren[] = {&snmpInPkts, &snmpOutPkts, &snmpInBadVersions, &snmpInBadCommunityNames,
                           &snmpInBadCommunityUses, &snmpInASNParseErrs, nullptr};
D snmpNode{"snmp", OI, nullptr, 11, D::none, nullptr, nullptr, snmpChildren, nullptr};
D* const mib2Children[] = {&systemNode, &snmpNode, nullptr};
D mib2{"mib-2", OI, nullptr, 1, D::none, nullptr, nullptr, mib2Children, nullptr};
D* const mgmtChildren[] = {&mib2, nullptr};
D mgmt{"mgmt", OI, nullptr, 2, D::none, nullptr, nullptr, mgmtChildren, nullptr};

// The groups start on this one shared empty list. setGroupTable replaces a group's pointer and
// leaves the list itself alone.
D* const noChildren[] = {nullptr};
D moduleGroup{"pelumVymModule", OI, nullptr, 1, D::none, nullptr, nullptr, noChildren, nullptr};
D queueGroup{"pelumVymQueue", OI, nullptr, 2, D::none, nullptr, nullptr, noChildren, nullptr};
D webUserGroup{"pelumVymWebUser", OI, nullptr, 3, D::none, nullptr, nullptr, noChildren, nullptr};
D securityGroup{"pelumVymSecurity", OI, nullptr, 4, D::none, nullptr, nullptr, noChildren, nullptr};
D* const objectChildren[] = {&moduleGroup, &queueGroup, &webUserGroup, &securityGroup, nullptr};
D objectNode{"pelumVymObject", OI, nullptr, 1, D::none, nullptr, nullptr, objectChildren, nullptr};
D* const serverChildren[] = {&objectNode, nullptr};

}  // namespace

// Defined between two unnamed namespaces because the private header declares it for use elsewhere,
// while its children and its parent stay local to this file.
SNMPObjectDescr VSNMPTree::serverNode{"pelandoriumVym", OI, nullptr, 2, D::none, nullptr, nullptr, serverChildren, nullptr};

namespace {

D* const enterpriseChildren[] = {&VSNMPTree::serverNode, nullptr};
// The MIB text does not get this node from appendNode: appendSystemMIB writes its definition by
// hand, so a change of name has to be made there as well.
D enterprise{"quorvexMIB", VSNMP::tModuleIdentity, nullptr, VSNMP::enterpriseNumber, D::none, nullptr, nullptr, enterpriseChildren, nullptr};
D* const enterprisesChildren[] = {&enterprise, nullptr};
D enterprises{"enterprises", OI, nullptr, 1, D::none, nullptr, nullptr, enterprisesChildren, nullptr};
D* const privateChildren[] = {&enterprises, nullptr};
D privateNode{"private", OI, nullptr, 4, D::none, nullptr, nullptr, privateChildren, nullptr};
D* const internetChildren[] = {&mgmt, &privateNode, nullptr};
D internet{"internet", OI, nullptr, 1, D::none, nullptr, nullptr, internetChildren, nullptr};
D* const dodChildren[] = {&internet, nullptr};
D dod{"dod", OI, nullptr, 6, D::none, nullptr, nullptr, dodChildren, nullptr};
D* const orgChildren[] = {&dod, nullptr};
D org{"org", OI, nullptr, 3, D::none, nullptr, nullptr, orgChildren, nullptr};
D* const rootChildren[] = {&org, nullptr};

}  // namespace

std::shared_mutex VSNMPTree::treeLock;
SNMPObjectDescr VSNMPTree::root{"iso", OI, nullptr, 1, D::none, nullptr, nullptr, rootChildren, nullptr};
// Group n sits at index n - 1 and has sub-identifier n, so this order must follow objectChildren.
SNMPObjectDescr* VSNMPTree::groups[4] = {&moduleGroup, &queueGroup, &webUserGroup, &securityGroup};
char VSNMPTree::sysDescrText[100] = "";

SNMPObjectDescr VSNMP::functionObject(const char* name, unsigned int sub,
                                      SNMPObjectDescr::ValueFunction put, const char* description)
{
    // The syntax is fixed as INTEGER, so put must write an integer. The cast is not allowed in a
    // constant expression, which is why this builder, unlike integerObject, is not constexpr.
    return {name, tObjectType, tInteger, sub, D::function, reinterpret_cast<const void*>(put),
            nullptr, nullptr, description};
}

void VSNMP::setGroupTable(int group, SNMPObjectDescr* const* table)
{
    // A bad group number or a null table is ignored without a report, and the group keeps its
    // present children.
    if (group < 1 || group > 4 || table == nullptr) return;
    // The table is kept by pointer and must outlive its use. No lock is taken here:
    // publishModuleGroups already holds treeLock exclusively when it calls, and locking again
    // would deadlock.
    VSNMPTree::groups[group - 1]->children = table;
}

namespace {

// Two tables in turn: the next is made from the one in force, with no reader between.
constexpr int maxModuleGroups = 16;
// The extra slot holds the terminating null. Static storage starts zeroed, so both tables begin as
// empty lists.
SNMPObjectDescr* moduleDescrs[2][maxModuleGroups + 1];
int publishedModuleDescrs = 0;

// Copies the table in force into the spare one, leaving out or inserting one subtree, then makes
// the spare current. Adding 3 to {2, 5} copies 2, finds 3 < 5, and writes 3 before 5.
void publishModuleGroups(SNMPObjectDescr* add, SNMPObjectDescr* remove)
{
    std::unique_lock hold(VSNMPTree::treeLock);
    SNMPObjectDescr* const* old = moduleDescrs[publishedModuleDescrs];
    SNMPObjectDescr** next = moduleDescrs[1 - publishedModuleDescrs];
    int n = 0;
    for (int i = 0; old[i] != nullptr; i++) {
        // Skipping add as well means that adding a subtree twice leaves one entry, not two.
        // Removing one that is not listed just copies the table.
        if (old[i] == remove || old[i] == add) continue;
        if (add != nullptr && add->subIdentifier < old[i]->subIdentifier && n < maxModuleGroups) {
            next[n++] = add;
            add = nullptr;
        }
        if (n < maxModuleGroups) next[n++] = old[i];
    }
    // Still set only when no listed sub-identifier was larger, so it belongs at the end; this also
    // covers an empty table.
    if (add != nullptr && n < maxModuleGroups) next[n++] = add;
    next[n] = nullptr;
    publishedModuleDescrs = 1 - publishedModuleDescrs;
    VSNMP::setGroupTable(1, next);
}

void appendLine(ZBMutableData& text, const char* line)
{
    text.appendCString(line);
    text.appendCString("\r\n");
}

// Writes the node, then its children depth first, each naming its parent. The queue group, for
// example, comes out as "pelumVymQueue OBJECT IDENTIFIER" with "::= { pelumVymObject 2}". A node
// without a name is left out with everything below it. The caller must hold treeLock.
void appendNode(ZBMutableData& text, const SNMPObjectDescr* node, const char* parent)
{
    if (node->name == nullptr) return;
    appendLine(text, "");
    text.appendCString(node->name);
    text.appendSymbol(' ');
    appendLine(text, node->kind);
    // SMIv2: only an object type has a syntax, a plain INTEGER is Integer32, the access clause
    // is MAX-ACCESS (it has no write-only) and every object type has a description.
    bool objectType = node->kind == VSNMP::tObjectType;
    if (node->syntax != nullptr && objectType) {
        text.appendCString("    SYNTAX  ");
        appendLine(text, std::strcmp(node->syntax, VSNMP::tInteger) == 0 ? "Integer32" : node->syntax);
    }
    bool hasValue = node->valueType != SNMPObjectDescr::none && node->value != nullptr;
    if (hasValue || node->setOperation != nullptr) {
        text.appendCString("    MAX-ACCESS  ");
        appendLine(text, node->setOperation != nullptr ? "read-write" : "read-only");
    }
    if (objectType) appendLine(text, "    STATUS  current");
    // An object type without a description falls back to its name; a plain identifier node without
    // one gets no clause.
    if (node->description != nullptr || objectType) {
        text.appendCString("    DESCRIPTION ");
        text.appendQuotedString(node->description != nullptr ? node->description : node->name);
        text.appendCString("\r\n");
    }
    text.appendCString("    ::= { ");
    text.appendCString(parent);
    text.appendSymbol(' ');
    text.appendUnsigned(node->subIdentifier);
    appendLine(text, "}");
    for (SNMPObjectDescr* const* child = node->children; child != nullptr && *child != nullptr; child++)
        appendNode(text, *child, node->name);
}

}  // namespace

void VSNMP::appendSystemMIB(ZBMutableData& text)
{
    // Held until the text is complete, so a module cannot come or go halfway through it.
    std::shared_lock hold(VSNMPTree::treeLock);
    appendLine(text, "PelumVym-MIB DEFINITIONS ::= BEGIN");
    appendLine(text, "");
    appendLine(text, "IMPORTS");
    // What the objects' syntaxes can name; SNMPv2-TC has no TestAndIncr to give.
    appendLine(text, "    MODULE-IDENTITY, OBJECT-TYPE, Integer32, Counter32, TimeTicks,");
    appendLine(text, "    enterprises");
    appendLine(text, "        FROM SNMPv2-SMI");
    appendLine(text, "    DisplayString, TimeStamp");
    appendLine(text, "        FROM SNMPv2-TC;");
    appendLine(text, "");
    appendLine(text, "quorvexMIB MODULE-IDENTITY");
    appendLine(text, "    LAST-UPDATED \"202612010000Z\"");
    appendLine(text, "    ORGANIZATION \"Pelandorium\"");
    appendLine(text, "    CONTACT-INFO \"the server administrator\"");
    appendLine(text, "    DESCRIPTION \"The objects of the Pelandorium Vym server\"");
    appendLine(text, "    REVISION \"202612010000Z\"");
    appendLine(text, "    DESCRIPTION \"First revision\"");
    text.appendCString("    ::= { enterprises ");
    text.appendUnsigned(enterpriseNumber);
    appendLine(text, " }");
    // Starting at serverNode keeps the MIB-2 groups out of the text. The parent name must match
    // the identity defined just above, or the reference would not resolve.
    appendNode(text, &VSNMPTree::serverNode, "quorvexMIB");
    appendLine(text, "");
    appendLine(text, "END");
}

void VSNMP::addModuleGroup(SNMPObjectDescr* subtree) { publishModuleGroups(subtree, nullptr); }

// Matches by address, not by sub-identifier. It waits for the exclusive lock, so on return no walk
// under the shared lock is still inside the subtree. Calling it from a value function would
// deadlock, since processRequest holds the lock shared throughout.
void VSNMP::removeModuleGroup(SNMPObjectDescr* subtree) { publishModuleGroups(nullptr, subtree); }
