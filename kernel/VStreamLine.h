// VStreamLine: a session's current input line and the cursor its parsing moves along it. The
// line is what readResponse collected (CRs dropped, NUL-terminated) in a buffer that grows from
// its initial size up to its limit; the cursor never passes the line's end. One member of
// VStream (inputLine): its owner allocates and fills it on the session's thread, the session
// kind reads and parses it through these calls; no lock. No error objects: a line too long for
// the limit is a flag (overflowed).
#pragma once

class VStreamLine {
public:
    // The limit every job starts with.
    static constexpr unsigned int defaultLimit = 65536;

    VStreamLine() = default;
    VStreamLine(const VStreamLine&) = delete;
    VStreamLine& operator=(const VStreamLine&) = delete;

    // The whole line (writable for a rewrite in place: a decoded reply) and its length.
    const char* text() const { return buffer; }
    char* text() { return buffer; }
    unsigned int length() const { return used; }
    // Ends the line after its first count bytes (count below size()); the cursor stays at most
    // at the new end.
    void setLength(unsigned int count);
    // Replaces the line with count bytes of text (cut at size() - 1), the cursor at 0.
    void assign(const char* text, unsigned int count);

    // The cursor: an offset into the line, kept at most at its end.
    unsigned int position() const { return cursor; }
    void setPosition(unsigned int at) { cursor = at < used ? at : used; }
    void advance(unsigned int count = 1) { setPosition(cursor + count); }
    // The line from the cursor on.
    const char* rest() const { return buffer + cursor; }
    char* rest() { return buffer + cursor; }
    unsigned int restLength() const { return used - cursor; }

    // Set by readResponse when the last line was too long (consumed up to its LF).
    bool overflowed() const { return overflow; }
    // The refusal (a whole reply, CR LF included) readResponse writes the moment the next line
    // passes the limit, before it reads and drops the rest: a client still sending a line of
    // megabytes, which is cut off, has the reply before the cut. Only that next read uses it.
    void setOverflowReply(const char* reply) { overflowReply = reply; }
    // The buffer's size now and at the start of a job, and the most it may grow to.
    unsigned int size() const { return capacity; }
    void setInitialSize(unsigned int bytes) { initialSize = bytes; }
    unsigned int limit() const { return maximum; }
    void setLimit(unsigned int bytes) { maximum = bytes; }

    // Parsing at the cursor. Blanks are spaces only; letters compare without case.
    char scanSpaces();
    bool checkSymbol(char c);
    // The key, not followed by a letter or digit when it ends in one; blanks after it skipped.
    bool checkKey(const char* key);
    // A command word: the key followed by a blank or the end of the line; blanks after it skipped.
    bool checkCommand(const char* key);
    bool checkKeyNoSpace(const char* key);
    // The key, blanks, ":" and blanks.
    bool checkKeyWithColon(const char* key);
    // The next word (up to a blank), cut to size - 1 bytes and NUL-terminated.
    void readString(char* out, unsigned int size);
    // Decimal digits at the cursor; past the largest unsigned value, that value.
    unsigned int readNumber();

private:
    friend class VStream;

    // The owner's: a job's buffer at its initial size, empty, and its end.
    void allocate();
    void discard();
    // Grows the buffer to bytes (at most the limit); false when that is past the limit.
    bool grow(unsigned int bytes);

    char* buffer = nullptr;
    unsigned int capacity = 1024;
    unsigned int initialSize = 1024;
    unsigned int maximum = defaultLimit;
    unsigned int used = 0;
    unsigned int cursor = 0;
    bool overflow = false;
    const char* overflowReply = nullptr;
};
