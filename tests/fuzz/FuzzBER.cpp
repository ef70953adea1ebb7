// Fuzz target for the BER reader: walks any input as nested elements with every typed read,
// formats it with the debug listing, reads it as RSA keys, and checks that big integers it
// reads come back unchanged through the DER writer.

// system
#include <cstdint>
#include <cstdlib>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

// crypto
#include "crypto/BERPackedData.h"
#include "crypto/BERPacker.h"
#include "crypto/BNBLib.h"
#include "crypto/CRYRSA.h"

namespace {

void checkNumberRoundTrip(const BNBNumber& number)
{
    BERPacker packer;
    packer.putBNBNumber(&number);
    if (!packer.packData()) return;   // too large for one packet
    BERPackedData reader(packer.getPackedData());
    BNBNumber back;
    if (reader.readBNBNumber(back) != nullptr || back != number || !reader.isEmpty()) abort();
}

void walk(BERPackedData reader, int depth)
{
    while (!reader.isEmpty()) {
        const unsigned char* before = reader.bytes();
        unsigned int total = reader.getNextElemTotalLength();
        BERPackedData probe(reader);
        int value;
        bool flag;
        unsigned int time, count = 16, size;
        unsigned int components[16];
        const char* bytes;
        const unsigned char* bits;
        char buffer[64];
        BNBNumber number;
        (void)BERPackedData(reader).readInteger(value);
        (void)BERPackedData(reader).readEnum(value);
        (void)BERPackedData(reader).readBoolean(flag);
        (void)BERPackedData(reader).readTimeStamp(time);
        (void)BERPackedData(reader).readObjectID(components, count);
        (void)BERPackedData(reader).readOctetsInPlace(bytes, size);
        (void)BERPackedData(reader).readOctetString(buffer, sizeof buffer);
        (void)BERPackedData(reader).readBitStringInPlace(bits, size);
        (void)BERPackedData(reader).readBitString(reinterpret_cast<unsigned char*>(buffer), sizeof buffer, size);
        size = sizeof buffer;
        (void)BERPackedData(reader).readStream(buffer, size);
        if (BERPackedData(reader).readLongOctetString(bytes, size) == nullptr) free(const_cast<char*>(bytes));
        if (BERPackedData(reader).readBNBNumber(number) == nullptr) checkNumberRoundTrip(number);
        BERPackedData copy(reader);
        (void)copy.checkIsSequence();
        copy = reader;
        bool constructed;
        copy.checkFinalChoice(0, constructed);
        BERPackedData content;
        int code;
        copy = reader;
        (void)copy.readOptionalChoiceCode(code, content, constructed);
        copy = reader;
        copy.checkOptionalChoice(1, content, constructed);

        char tag;
        BERPackedData element;
        if (probe.readElement(element) == nullptr && element.length() != total) abort();
        unsigned char cls = *before & 0xC0;
        if (reader.readCode(tag, content, constructed, (char)cls) == nullptr) {
            if (constructed && depth < 32) walk(content, depth + 1);
        } else if (reader.skip() != nullptr) {
            return;
        }
        if (reader.bytes() <= before) abort();   // every successful read moves forward
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    BERPackedData reader(data, (unsigned int)size);
    walk(reader, 0);
    (void)BERPackedData(reader).skip();
    ZTMutableString* listing = reader.print();
    listing->release();
    CRYRSA key;
    (void)key.readBERPrivate(data, (unsigned int)size * 8);
    (void)key.readBERPublic(data, (unsigned int)size * 8);
    return 0;
}
