// VSNMP: the SNMP agent, static members only. Answers Get, GetNext, GetBulk and (refusing it)
// Set requests (version fields 0 and 1) on one UDP port from one thread, "SNMP Receiver", walking a static tree of object
// descriptors; the subsystems that own counters hang their descriptors into four group tables.
// The lock "SNMP" serialises starting and stopping the receiver; its condition is 0 (none),
// 1 (running) or 2 (asked to stop). Counters are atomics, read without a lock; the lock
// "SNMP password" guards the community password; requests and the MIB text read the tree
// under a shared lock that a module's subtree going in or out takes exclusively.
// processRequest returns BadVersionError, IncorrectPasswordError, NotConstructedError,
// UnknownPDUError, BadIdentifierError, MalformedRequestError or a Pack*.
#pragma once

// system
#include <atomic>
#include <cstdint>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

class BERPackedData;
class BERPacker;
class VSettings;
class ZTObject;

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keySNMPLogLevel;    // "SNMPLogLevel"
extern const ZTConstantString keySNMPPassword;    // "SNMPPassword"
extern const ZTConstantString keySNMPPortNumber;  // "SNMPPortNumber"

// One node of the object tree; descriptors are static and live as long as the program.
// INTEGER and Counter values point at a std::atomic<int> that its owner's threads count in.
struct SNMPObjectDescr {
    enum ValueType : uint8_t { none = 0, integer = 1, counter = 2, text = 3, function = 4, column = 5 };
    using ValueFunction = void (*)(BERPacker& packer);
    // Writes row's value and returns 0, or returns non-zero when the row does not exist; with
    // no packer and row 0 returns the table's row count.
    using ColumnFunction = int (*)(BERPacker* packer, unsigned int row);

    const char* name;
    const char* kind;
    const char* syntax;
    unsigned int subIdentifier;
    ValueType valueType;
    const void* value;
    const void* setOperation;
    SNMPObjectDescr* const* children;
    const char* description;
};

class VSNMP {
public:
    static const char tObjectType[];        // "OBJECT-TYPE"
    static const char tObjectIdentifier[];  // "OBJECT IDENTIFIER"
    static const char tModuleIdentity[];    // "MODULE-IDENTITY"
    static const char tInteger[];           // "INTEGER"
    // Our subtree sits at enterprises.enterpriseNumber.2.
    static const unsigned int enterpriseNumber;

    static void init();
    static void retire();
    static void setPortNumber(int port);
    static int getPortNumber();
    static void getSettings(VSettings* settings);
    static bool setSettings(const VSettings* settings);

    static const ZTConstantString BadVersionError;        // "bad SNMP protocl version"
    static const ZTConstantString IncorrectPasswordError; // "incorrect password"
    static const ZTConstantString NotConstructedError;    // "PDU must be of a constructed type"
    static const ZTConstantString UnknownPDUError;        // "unknown PDU type"
    static const ZTConstantString BadIdentifierError;     // "bad object identifier"
    static const ZTConstantString MalformedRequestError;  // the BER reader refused it
    static const ZTConstantString PackResultsError;       // "failed to pack results"
    static const ZTConstantString PackErrorResultsError;  // "failed to pack error results"
    static const ZTConstantString PackResponseError;      // "failed to pack response"

    [[nodiscard]] static ZTError processRequest(const BERPackedData& request,
                                                    BERPacker& response);
    // Error status 0 or 2 (noSuchName); GetNext rewrites oid and length in place.
    static int performGetRequest(unsigned int* oid, unsigned int& length, unsigned int maxLength,
                                 BERPacker& varbinds, bool next);
    static const SNMPObjectDescr* findObjectDescr(const unsigned int* oid, unsigned int length);
    static void receiver(ZTObject*);
    // The MIB definition text of the server's subtree, CR LF line ends.
    static void appendSystemMIB(ZBMutableData& text);
    // Hangs a subsystem's descriptors (null-terminated, ascending sub-identifiers) into group
    // 1 (modules), 2 (queue), 3 (WebUser) or 4 (security). Before init only.
    static void setGroupTable(int group, SNMPObjectDescr* const* table);
    // Group 1 holds one subtree per module, kept in the order of their sub-identifiers; each
    // module adds its own at start-up and removes it when it goes.
    static void addModuleGroup(SNMPObjectDescr* subtree);
    static void removeModuleGroup(SNMPObjectDescr* subtree);

    // An INTEGER object of a subsystem's table: one read from a counter, or one a function
    // writes when it is asked for.
    static constexpr SNMPObjectDescr integerObject(const char* name, unsigned int sub,
                                                   const std::atomic<int>* value,
                                                   const char* description)
    {
        return {name, tObjectType, tInteger, sub, SNMPObjectDescr::integer, value, nullptr, nullptr,
                description};
    }
    // A Counter32 object read from a total that only grows: its int wraps as a Counter32 does.
    static constexpr SNMPObjectDescr counterObject(const char* name, unsigned int sub,
                                                   const std::atomic<int>* value,
                                                   const char* description)
    {
        return {name, tObjectType, "Counter32", sub, SNMPObjectDescr::counter, value, nullptr, nullptr,
                description};
    }
    static SNMPObjectDescr functionObject(const char* name, unsigned int sub,
                                          SNMPObjectDescr::ValueFunction put, const char* description);

    static void logArgs(int level, const char* format, ZTLogArgs args);
    static void log(int level, const char* format, const auto&... values)
    {
        if (level <= logLevel.load(std::memory_order_relaxed))
            logArgs(level, format, ZTLogArgPack(values...));
    }

    static std::atomic<int> logLevel;
    static std::atomic<int> totalInpPackets;
    static std::atomic<int> totalOutPackets;
    static std::atomic<int> totalInpBadVersion;
    static std::atomic<int> totalBadCommunityName;
    static std::atomic<int> totalBadCommunityUses;
    static std::atomic<int> totalASNParseErrors;
};
