// VACAPInput: one ACAP connection of the ACAP listener: the greeting with the login path's SASL
// methods, LOGIN, AUTHENTICATE, STARTTLS, NOOP, LOGOUT, and SEARCH and STORE on the data sets of
// the logged-in account ("~" only), and LANG, DELETEDSINCE, the access-list commands and
// GETQUOTA answered without effect. Parked between commands; used by one pool worker at a time.
// A scan holds a data set's shared access only while it reads one set's entries, never while
// it writes to the client or opens a sub-set; a store holds its update section for one list.
// Errors: UnsupportedLocationError, NoEntryNameError; replies carry the data sets' error texts.
#pragma once

// system
#include <atomic>
#include <string>

// this folder
#include "access/VACAPCommandReader.h"
#include "access/VACAPIMAPInput.h"
#include "access/VACAPSyntax.h"

class VDataSet;
class VDataSetName;

class VACAPInput : public VACAPIMAPInput, private VACAPLiteralSource {
public:
    VACAPInput();
    static VStream* generator();

    void processInput() override;
    void resumeInput(Resume reason) override;
    bool sendChallengeAndGetResponse(const char* challenge, unsigned int length) override;
    int service() const override;
    int backendPortNumber() const override;
    bool quotedResponse() const override { return true; }
    bool stringsMayHoldNul() const override { return true; }
    bool useBase64ForSASL() const override { return false; }
    const ZTString* classID() const override;

    // The account's data set of that name, opened (creating what is missing when create is
    // set); null with error. Only "~" is served. The caller closes the set.
    VDataSet* openDataSet(VDataSetName& name, ZTError& error, bool create);

    static const ZTConstantString ID;                        // "VACAPInput"
    static const ZTConstantString UnsupportedLocationError;  // "Unsupported Location"
    static const ZTConstantString NoEntryNameError;          // "entry name is not specified"
    static const char keyACAPPrompt[];                       // "ACAPPrompt"
    static const char keyACAPByeBye[];                       // "ACAPByeBye"
    // The ACAP port of cluster members (the cluster sets it from its settings).
    static std::atomic<int> backendPort;
    // SEARCH with DEPTH descends at most this many sub-set levels.
    static constexpr int maxDepth = 16;

    // The command table: a word, whether it needs a login, its handler (false ends the session).
    struct Command {
        const char* word;
        bool needsLogin;
        bool (VACAPInput::*run)(const char* tag);
    };
    static const Command commands[];

    // The error-to-reply table: how an error is answered by each data command.
    enum class Reply { completed, no, bad, modified };
    struct ErrorReply {
        ZTError error;
        Reply search;
        Reply store;
    };
    static const ErrorReply errorReplies[];
    // The reply to an error of the command (SEARCH when search is set, else STORE); no for
    // any error the table does not name.
    static Reply replyFor(ZTError error, bool search);

private:
    void sendInitialPrompt();
    // One command line (already read); false ends the connection.
    bool processCommand();
    // entryPath: the entry a refused STORE list names (its MODIFIED code carries it).
    void answer(const char* tag, ZTError error, bool search, const std::string* entryPath = nullptr);

    bool doNoop(const char* tag);
    bool doLogin(const char* tag);
    bool doAuthenticate(const char* tag);
    bool doStartTLS(const char* tag);
    bool doLogout(const char* tag);
    bool processSearch(const char* tag);
    bool doStore(const char* tag);
    // FREECONTEXT and UPDATECONTEXT.
    bool doFreeContext(const char* tag);
    bool doUpdateContext(const char* tag);
    bool refuseContext(const char* tag, bool several);
    // Reads the command's first count strings (or atoms, when atoms is set); false when it
    // answered the command's syntax error.
    bool readArguments(const char* tag, unsigned int count, bool atoms, bool more = false);
    // True when the command holds nothing more (past what reader has read); otherwise it
    // answered BAD.
    bool argumentsEnd(const char* tag);
    bool argumentsEnd(const char* tag, VACAPCommandReader& reader);
    // The base commands of the protocol this server keeps nothing for: LANG (one language),
    // DELETEDSINCE, the access-list commands and GETQUOTA are answered without effect.
    bool doLang(const char* tag);
    bool doDeletedSince(const char* tag);
    bool doAccessList(const char* tag);
    bool doGetQuota(const char* tag);

    // SEARCH and STORE (VACAPInputData.cpp); doSearch scans one set and its sub-sets.
    [[nodiscard]] ZTError doSearch(const char* tag, VDataSet& set, VDataSetName& name,
                                   const VACAPSyntax::SearchRequest& request, int depth, int level);
    // A STORE list's checks that need no stored data, and its values as they are stored.
    [[nodiscard]] ZTError prepareStore(VACAPSyntax::StoreList& list);
    [[nodiscard]] ZTError storeAttributes(VACAPSyntax::StoreList& list);
    VACAPCommandReader commandReader();

    // The connection as the command reader's literal source: the bytes exactly as sent.
    [[nodiscard]] ZTError readLiteral(unsigned int n, bool synchronizing, std::string& bytes,
                                      const char*& line, unsigned int& length) override;
    void literalRefused(unsigned long long n, bool synchronizing) override
    {
        refuseLiteral(n, synchronizing);
    }
};
