// VACAPIMAPInput: the session base of the two tagged-command protocols (IMAP, ACAP): readers of
// the items of a command line (tag, atom, quoted string, literal, astring), the buffered reply
// writer with the one routine that forms every status line, the LOGIN/AUTHENTICATE step over
// the kernel's login path, the SASL challenge exchange, STARTTLS and the cluster relay login.
// One session thread uses an object at a time; the class takes no lock of its own.
// Readers answer null on bad input; the login step reports the login path's errors to the peer.
#pragma once

// system
#include <functional>
#include <string>

// foundation
#include "foundation/ZTData.h"

// kernel
#include "kernel/VStream.h"

class VClientStream;
class VTempFile;
class VTempFileHolder;

class VACAPIMAPInput : public VStream {
public:
    // "message is empty": a message literal of no bytes, which no mailbox stores.
    static const ZTConstantString EmptyMessageError;

    VACAPIMAPInput();
    ~VACAPIMAPInput() override;

    void cleanup() override;
    bool sendChallengeAndGetResponse(const char* challenge, unsigned int length) override;
    bool clientsMustLogIn() const override { return true; }
    unsigned int formStopFarewell(char* buffer, unsigned int size) const override;

    // The logged-in account's short name for the monitor pages, read under "quick monitor"
    // (empty without one or while the session cleans up).
    void putAccountName(char* buffer, unsigned int size) const;

    // What each protocol tells the base.
    virtual int service() const = 0;
    virtual int backendPortNumber() const = 0;
    virtual bool quotedResponse() const = 0;
    virtual bool useBase64ForSASL() const = 0;
    // IMAP strings are text without NUL (RFC 3501 CHAR8); ACAP's carry SASL data as it is.
    virtual bool stringsMayHoldNul() const = 0;
    virtual void checkAlerts();

    // --- Line items at a cursor; each works on line[pos..length) and advances pos. These are
    // the session readers' cores, usable on any line.
    struct Cursor {
        const char* line;
        unsigned int length;
        unsigned int pos = 0;
        char peek() const { return pos < length ? line[pos] : '\0'; }
        char skipBlanks()
        {
            while (pos < length && line[pos] == ' ') pos++;
            return peek();
        }
        bool atEnd() const { return pos >= length; }
    };
    static constexpr const char* atomDelimiters = "(){%*\"\\";
    static constexpr const char* listDelimiters = "(){\"\\";
    static constexpr const char* tagDelimiters = "+(){%*\"\\";
    static constexpr unsigned int maxTagLength = 40;
    // Largest command literal held in memory (search keys, names, identifiers, ACAP values),
    // and largest message literal (APPEND, into a file).
    static constexpr unsigned int maxLiteral = 65536;
    // Largest literal before a login: a stranger's bytes are never held beyond this.
    static constexpr unsigned int maxLoginLiteral = 8192;
    static constexpr unsigned int maxLongLiteral = 1073741823;
    // The literals of one command and the lines that follow them, together: many small
    // literals cannot grow a command without bound either.
    static constexpr unsigned int maxCommandLiteralBytes = 1048576;
    static constexpr unsigned int flushThreshold = 32767;

    // The tag (41 bytes, always NUL-terminated); true when a blank follows it.
    static bool scanTag(Cursor& c, char (&tag)[maxTagLength + 1]);
    // An atom of bytes above 32 outside the delimiters (null: the default set); false when empty.
    static bool scanAtom(Cursor& c, const char* delimiters, std::string& out);
    static bool scanQuoted(Cursor& c, std::string& out);
    // A literal announcement "{n}" or "{n+}" that ends the line; false otherwise.
    static bool scanLiteralHead(Cursor& c, unsigned long long& count, bool& synchronizing);
    // Line ends of literal text: CR LF, a bare CR and a bare LF each become one LF. cr carries
    // a CR that ended the previous piece, so that its LF is not taken for a second line end.
    static void convertLineEnds(const char* in, unsigned int n, std::string& out, bool& cr);
    static bool shouldBeQuoted(const char* s);
    // A SASL reply in quoted form, as older clients send it: a leading plus, blank and two
    // quotes, then the surrounding quotes, dropped in place; the new length.
    static unsigned int unquoteReply(char* line, unsigned int length);
    // A string with an 8-bit byte, CR or LF, which neither an atom nor a quoted string may hold.
    static bool needsLiteral(const char* s);
    // s in double quotes, or as a literal when needsLiteral.
    static void addQuotedOrLiteral(ZBMutableData* buffer, const char* s);
    // s bare when it is an atom, else by addQuotedOrLiteral.
    static void addAString(ZBMutableData* buffer, const char* s, char separator);

    // --- Session readers on the current line (null / false on failure).
    bool readTag(char (&tag)[maxTagLength + 1]);
    bool readAtom(std::string& out, const char* delimiters = nullptr);
    bool readQuoted(std::string& out);
    // Reads the literal bytes and then the rest of the command line.
    bool readLiteral(std::string& out);
    bool readLiteralDataFromStream(unsigned long long n, bool sendContinuation, std::string& out);
    // The largest literal the session takes now: maxLoginLiteral until a login succeeded.
    unsigned int literalLimit() const { return account != nullptr ? maxLiteral : maxLoginLiteral; }
    // A literal over the limit, or past what the command may hold: false, refused unread.
    bool admitLiteral(unsigned long long n, bool synchronizing);
    // A literal refused unread. A non-synchronizing one is on its way, and its bytes must
    // never be read as commands: the session says BYE and the connection ends unread. An
    // IMAP command it came with, still unanswered, is answered BAD [TOOBIG] first.
    void refuseLiteral(unsigned long long n, bool synchronizing);
    // The next client line (readResponse with the command time-out). An over-long one gets
    // BYE and ends the connection: a literal it announced may be on its way, unasked, and its
    // bytes must never be read as commands.
    bool readClientLine();
    // The untagged BYE before a connection whose client said nothing in time is closed.
    void sayAutologout();
    // The rest of the command line after a literal's bytes, counted with the command's literals.
    bool readLineAfterLiteral();
    // A new command line: its literals start from nothing.
    void startCommand() { commandLiteralBytes = 0; }
    // After a command: the non-synchronizing literals it left unread (it was refused before
    // them, or ignored text that ended in one) are read and dropped with the lines after them;
    // false when the connection ends instead.
    bool skipUnreadLiterals();
    // n literal bytes as they arrive, with line ends converted: memory grows with what came,
    // never with what was announced.
    bool readLiteralBytes(unsigned long long n, std::string& out, bool convert);
    // A message literal straight into a fresh queue file; null on failure (nothing kept).
    // Once the client may send its bytes, all of them are read as data, whatever fails:
    // stored then gets why they could not be kept (a full disk), else a failure is the
    // syntax's or the connection's. admit, when given, sees the announced size before a
    // synchronizing literal is asked for: its error goes to stored and nothing is read.
    VTempFileHolder readLongLiteral(unsigned int* length, ZTError& stored,
                                    const std::function<ZTError(unsigned long long)>& admit = nullptr);
    bool readString(std::string& out);
    bool readAString(std::string& out);
    bool readListString(std::string& out);
    // APPEND's date-time (withTime) or SEARCH's date as GMT seconds into date; false when
    // missing, malformed or outside the dates a message can have (the epoch itself is one).
    bool readIMAPDate(bool withTime, unsigned int& date);
    // A SEARCH date as its day's number from 1 Jan 1970, of any four-digit year.
    bool readIMAPDay(long long& day);
    // RFC 3501's date-text ("1-Feb-2027") or, withTime, the inside of a date-time
    // ("01-Feb-2027 10:00:00 +0100", its day also " 1" or "1"): false for anything else. day,
    // when given, receives the date's day number from 1 Jan 1970; moment, when given, its
    // seconds from the epoch (before it: negative).
    static bool scanIMAPDate(const char* text, bool withTime, long long* day, long long* moment = nullptr);

    // --- Writers.
    void sendBuffered(const char* bytes, unsigned int n);
    void sendBuffered(const char* s);
    void sendNumberBuffered(int value);
    void sendQuotedBuffered(const char* s);
    // By addQuotedOrLiteral, through sendBuffered so that a long literal flushes as text does.
    void sendQuotedOrLiteral(const char* s);
    void sendSymbolBuffered(char c);
    void sendAString(const char* s, char separator);
    void flushBuffer();
    void sendResponse(const char* status, const char* tag, const char* text, int number = -1,
                      const char* extra = nullptr);
    // The reply to a failed command, for every error the session meets: NO with the error's
    // text, tagged (untagged when tag is null). IMAP's failed mailbox opens add their own
    // codes on top (VIMAPInput::reportMailboxFailure).
    void reportFailure(const char* tag, ZTError error);
    // OK "completed" without an error, else reportFailure.
    void reportOutcome(const char* tag, ZTError error);
    bool writeFailedFlag() const { return writeFailed; }

    // --- Login and channel steps; each answers whether the command loop goes on.
    bool saslLogin(const char* tag, const char* method);
    bool startTLS(const char* tag);
    [[nodiscard]] ZTError proxyConnect(VClientStream& backend, const char* name, unsigned int address,
                                       const char* method, const char* key, const char* password,
                                       bool& canRelay);

    static const char tOK[], tNO[], tBAD[], tNOOP[], tCAPABILITY[], tLOGIN[], tAUTHENTICATE[],
        tSTARTTLS[], tCompleted[], tSyntaxError[], tSystemError[], tNotLoggedIn[];
    static constexpr int commandTimeout = 1800;
    static constexpr int writeTimeout = 120;

protected:
    ZBMutableData outputBuffer;
    VLoginAccount* account = nullptr;
    // The login's account, set under "quick monitor" (the monitor pages read it).
    void setAccount(VLoginAccount* opened);
    bool writeFailed = false;
    // Literal bytes and the lines after them in the current command.
    unsigned long long commandLiteralBytes = 0;
    // The tag of the IMAP command being run, which has no tagged answer yet; null otherwise.
    const char* runningTag = nullptr;
    struct RunningCommand {
        VACAPIMAPInput& session;
        RunningCommand(VACAPIMAPInput& s, const char* tag) : session(s) { s.runningTag = tag; }
        ~RunningCommand() { session.runningTag = nullptr; }
    };
    // Set on the connection's start by the protocol.
    void resetBase();
    // Then the access check: false when the rules refuse the client (told so). Until a login
    // succeeds, nothing waits longer than the login time-out.
    bool admitConnection();
    // Sends line (a "+ " challenge; the line end is added) and reads the reply untraced into
    // inputLine; false on a write or read failure or when the client cancels with "*".
    bool exchangeChallenge(ZBMutableData& line);
};
