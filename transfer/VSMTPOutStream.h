// The wire side of the SMTP client that needs no connection: ESMTP parameters (optionElem)
// and command lines written into a bounded buffer (values in xtext), reply lines read (and what
// an EHLO reply offers), and the sorting of reply codes into success, temporary and permanent
// failure. Plain functions over caller buffers; any thread. No error objects.
#pragma once

// system
#include <cstdint>

// One ESMTP parameter of MAIL or RCPT; a list ends with an element whose name is null.
struct optionElem {
    enum Kind { plain = 0, integer = 1, text = 2, textList = 3, originalRecipient = 4 };
    const char* name;
    int kind;
    // integer: number; text, originalRecipient: a const char*; textList: const char* const*.
    const void* value;
    uint64_t number;
};

enum class SMTPReplyClass { success, temporary, permanent };

// What the lines of an EHLO reply offer that the client uses.
struct SMTPOffers {
    bool dsn = false;
    bool size = false;
    uint64_t sizeLimit = 0;  // the SIZE line's number; 0 when it gave none
    bool startTLS = false;
    bool auth = false;
    bool cram = false;  // CRAM-MD5 among the AUTH methods
    bool pipelining = false;
    bool eightBitMIME = false;
};

class VSMTPOutStream {
public:
    // Room for a command line (CR LF included); the reserve lets a cut line end cleanly.
    static constexpr unsigned int lineCapacity = 4096;
    static constexpr unsigned int lineReserve = 10;

    // A reply code sorted against the accepted range [low, high]: inside is success; 400-499
    // is temporary; anything else (5xx, an unexpected 2xx or 3xx, no code at all) permanent.
    static SMTPReplyClass sortReply(int code, int low, int high);
    // As above but only 500-599 is permanent (RCPT, DATA and end of text): any other refusal
    // is worth another try.
    static SMTPReplyClass sortReplyStrict(int code, int low, int high);

    // The command line: verb, a space unless the verb ends with ":", the argument (in angle
    // brackets when bracket is set and it has none), the parameters, CR LF. Returns its length;
    // the buffer holds at least lineCapacity + lineReserve bytes. An over-long argument is cut,
    // a parameter that no longer fits is left out whole: what is sent is always a valid line.
    static unsigned int formCommand(char* buffer, const char* verb, const char* argument,
                                    bool bracket, const optionElem* options);
    // The decimal code at the start of a reply line; 0 when it has no digits.
    static int replyCode(const char* line);
    // One reply line of length bytes: whether more lines follow (a "-" after the code) and the
    // offset of its text after the code and its separator. With offers, what the line's first
    // word offers (DSN, SIZE, STARTTLS or TLS, PIPELINING, 8BITMIME, AUTH, no case) is added to them.
    static unsigned int readReplyLine(const char* line, unsigned int length, bool& more,
                                      SMTPOffers* offers);
};
