// VDNR: the DNS resolver, static members only. A and MX look-ups over UDP, each from a socket
// of its own on a random port, five tries rotating through the name servers of the resolver
// file, a truncated answer repeated over TCP; no cache. One receiver thread ("DNR Receiver")
// polls those sockets and hands a datagram to its socket's request when it matches the ID, a
// server asked and the question. The lock "DNR" guards the pending queue; its condition is
// -1 while no receiver runs, 0 at rest, a request ID while that request's answer is handed over.
// The semaphore "DNR Limit" bounds the transactions in flight. Errors: the Dns* objects below,
// HostUnknownError, DNRTimeoutError and the socket layer's errors.
#pragma once

// system
#include <cstdint>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"

class VSettings;
class ZTMutableString;
class ZTObject;

extern const ZTConstantString HostUnknownError;           // "host name is unknown"
extern const ZTConstantString DNRTimeoutError;            // "DNS transaction timeout"
extern const ZTConstantString DNRSystemError;             // "DNR System Error"
extern const ZTConstantString DNRNameTooLongError;        // "domain name is too long"
extern const ZTConstantString DNRBadNameError;            // "domain name is not valid"
extern const ZTConstantString DNRBadPortError;            // "port number is not valid"
extern const ZTConstantString DNRBadResponseError;        // "Bad DNS response"
extern const ZTConstantString DNRTruncatedError;          // "Truncated DNS response"
extern const ZTConstantString DNRResponseTooLongError;    // "DNS response is too long"
extern const ZTConstantString DNRResponseTooShortError;   // "DNS response is too short"
extern const ZTConstantString DNRBadQuestionError;        // "bad Q data format in DNS response"
extern const ZTConstantString DNRNoADataError;            // "no DNS A-data returned"
extern const ZTConstantString DNRNoMXDataError;           // "no DNS MX-data returned"
extern const ZTConstantString DNREmptyAError;             // "DNS A-record is empty"
extern const ZTConstantString DNREmptyMXError;            // "DNS MX-record is empty"
extern const ZTConstantString DNRBadARecordError;         // "bad RR format in DNS A response"
extern const ZTConstantString DNRBadMXRecordError;        // "bad RR format in DNS MX response"
extern const ZTConstantString DNRBadMXFormatError;        // "bad MX record format"

// Its setting keys, which the WebAdmin pages use too.
extern const ZTConstantString keyDNRLogLevel;             // "DNRLogLevel"
extern const ZTConstantString keyDNRMaxRequests;          // "DNRMaxRequests"

// The MX records of one domain: a table of 30 entries, then the zero-terminated host names,
// each entry's nameOffset counted from the start of the structure. The caller allocates it
// and passes its total size (at least sizeof(dnsMXSearchResult)).
struct dnsMXSearchResult {
    static constexpr int maxRecords = 30;
    struct Record {
        uint16_t preference;
        int16_t nameOffset;
    };
    int16_t count;
    Record records[maxRecords];
    char names[4];
};

class VDNR {
public:
    // Log source of lines that belong to no request.
    static constexpr const char* logSource = "DNR";

    static void init();
    static void readAddresses();
    static void stop();
    static void retire();

    // The addresses (host order) of a name, then a 0 entry; capacity counts the entries with
    // the 0 and is at least 2. A dotted quad is returned without a query. On failure
    // addresses[0] is 0.
    [[nodiscard]] static ZTError searchAddresses(const char* name, unsigned int* addresses,
                                                 int capacity);
    // The same; "host:port" stores the port through port (when not null).
    [[nodiscard]] static ZTError searchAddressesWithPort(const char* name, unsigned int* addresses,
                                                         int capacity, int* port);
    [[nodiscard]] static ZTError searchMXRecords(const char* domain, dnsMXSearchResult* result,
                                                 unsigned int size);
    // Steps through the records by ascending preference; index starts at -1. Null at the end.
    static const char* findHighestMXRecord(const dnsMXSearchResult* result, int& index);
    static bool existsInMXRecords(const dnsMXSearchResult* result, const char* host);
    // Whether an MX look-up's error says the domain holds no MX record (or does not exist), so
    // that its own address records stand in; any other error is a failure to try again later.
    static bool meansNoMXRecords(ZTError error);

    static void getSettings(VSettings* settings);
    static bool setSettings(const VSettings* settings);
    // The name servers as "[a.b.c.d], [e.f.g.h]"; a new string for the caller.
    static ZTMutableString* stringWithDNSAddresses();
    static void receiver(ZTObject*);

    // Decoding of an answer, open to the tests: the question section must hold one question
    // (or more, skipped); the answer records fill the caller's structures.
    [[nodiscard]] static ZTError parseAddresses(const unsigned char* response, unsigned int length,
                                                unsigned int* addresses, int capacity);
    [[nodiscard]] static ZTError parseMXRecords(const unsigned char* response, unsigned int length,
                                                dnsMXSearchResult* result, unsigned int size);
    // The query bytes (without an ID) for a name; 0 when the name cannot be encoded, with the
    // error set.
    static unsigned int buildQuery(const char* name, int type, unsigned char* query,
                                   unsigned int size, ZTError& error);

    // Seconds of the first wait; try i waits (i + 1) times that. 7 normally; tests shorten it.
    static void setTryWaitUnit(int seconds);
    static int getLogLevel();
    static void logArgs(const char* source, const char* name, int level, const char* format,
                        ZTLogArgs args);
    static void log(int level, const char* format, const auto&... values)
    {
        if (level <= getLogLevel())
            logArgs(logSource, nullptr, level, format, ZTLogArgPack(values...));
    }
};
