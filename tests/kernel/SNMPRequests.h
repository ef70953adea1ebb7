// Requests packed as a manager packs them and the agent's bytes in hex, for the SNMP tests.
#pragma once

// system
#include <cstdio>
#include <string>

// crypto
#include "crypto/BERPacker.h"

namespace snmptest {

// A request of the community "public" whose bindings name oid copies times with NULL values.
// version: the field's value (0 v1, 1 v2c); pdu: the context tag (0 Get, 1 GetNext).
inline bool packRequest(BERPacker& request, int version, char pdu, int id, const unsigned int* oid,
                        unsigned int length, int copies = 1)
{
    request.openSequence();
    request.putInteger(version);
    request.putCString("public");
    request.putChoiceConstructed(pdu);
    for (int field : {id, 0, 0}) request.putInteger(field);
    request.openSequence();
    for (int i = 0; i < copies; i++) {
        request.openSequence();
        request.putObjectID(oid, length);
        request.putNull();
        request.closeSequence();
    }
    request.closeSequence();
    request.closeConstructed();
    request.closeSequence();
    return request.packData();
}

inline std::string hexOf(const BERPacker& packed)
{
    std::string hex;
    for (unsigned int i = 0; i < packed.getPackedLength(); i++) {
        char pair[3];
        snprintf(pair, sizeof pair, "%02x", packed.getPackedUnsigned()[i]);
        hex += pair;
    }
    return hex;
}

}  // namespace snmptest
