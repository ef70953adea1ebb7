// VHTTPInput: one HTTP/1.0 connection of either site: one request read under its limits, the
// site's answer (retrieveFromSite) written with a header built and checked here, and the steps
// the sites share (Basic authorization, the addressed domain, error pages, guide and help,
// URL-prefix registries, CGI, the relay to a member). Written by the session's thread; the
// monitor's copies of user and path sit under the session's "HTTP shown" lock.
// Errors: the constants below and VHTTPRequestHead's.
#pragma once

// system
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTReadableSource.h"

// kernel
#include "kernel/VStream.h"

// this folder
#include "web/VHTTPRequestHead.h"
#include "web/VPrefixCaller.h"
#include "web/VWebSettings.h"

class VDomain;
class VDomainAccount;

// Every refused request gets its status and a short page; only a client silent past the head
// deadline is cut without one. Failed Basic authorizations count on the failed-login budget of
// every protocol, and their answers wait parked (VStream::countFailedLogin).
class VHTTPInput : public VStream, public VWebSettings {
public:
    static constexpr int bodyReadSeconds = 30;
    static constexpr int writeSeconds = 120;
    static constexpr int relaySeconds = 60;
    static constexpr unsigned int maxPath = 511;
    static constexpr unsigned long long maxCGIOutput = 16777216;
    // The deadline of a whole head, in seconds (tests shorten it).
    static std::atomic<int> headSeconds;
    // How long a kept connection waits for the next request: short, since it holds a channel of
    // the listener meanwhile (and its thread, while the listener has few connections).
    static std::atomic<int> keptSeconds;

    static const ZTConstantString AuthorizationMethodError;  // "Unknown HTTP Authorization Method"
    static const ZTConstantString IllegalCGINameError;       // "illegal cgi program name"
    static const ZTConstantString CGITimedOutError;          // "cgi processing timed-out"
    static const ZTConstantString CGIUserError;              // "cgi programs do not run as root"
    static const ZTConstantString CGIOutputTooLargeError;    // "cgi output is too large"
    static const ZTConstantString ShortBodyError;  // "request body is shorter than its Content-Length"
    static const ZTConstantString PathTooLongError;          // "request path is too long"

    VHTTPInput();
    ~VHTTPInput() override;

    void cleanup() override;
    // A stranger's handshake gets no longer than a plain port gives its request head.
    int initialHandshakeSeconds() const override { return headSeconds.load() < 120 ? headSeconds.load() : 120; }
    void processInput() override;
    void resumeInput(Resume reason) override;
    // Any byte ends the wait for a kept connection's next request: the head is read on here.
    bool hasWholeCommand(const char*, unsigned int) const override { return true; }
    const char* getUserName() const override { return userName; }
    unsigned int getRemoteAddress() const override { return peerAddress; }
    bool passwordGuessRefused(const char* name) override;
    long long guessStarted() const override;
    bool statesEmptyBody() const override { return head.contentLength == 0 && !head.hasContentType; }
    void passwordGuessFailed(const char* name, long long started) override;

    // --- The request as it was read.
    VHTTPRequestHead::httpMethod getMethod() const { return head.method; }
    const char* getMethodName() const { return VHTTPRequestHead::methodNames[head.method]; }
    bool isGetHeadOrPost() const { return head.method <= VHTTPRequestHead::methodPOST; }
    // The path before "?", as received (not decoded); the whole URL.
    const char* getRequestPath() const { return head.path.c_str(); }
    const char* getRequestURL() const { return head.url.c_str(); }
    // The path the site consumes in place (512 bytes).
    char* workingPath() { return working; }
    // Empty when the request gave none (or none usable).
    const char* getHost() const { return head.host.c_str(); }
    const char* getPort() const { return head.port.c_str(); }
    // The Host as given, with its port: empty without one.
    std::string requestAuthority() const { return head.port.empty() ? head.host : head.host + ":" + head.port; }
    const char* getAuthorization() const { return head.authorization.c_str(); }
    bool hasAuthorization() const { return !head.authorization.empty(); }
    const char* getReferer() const { return head.referer.c_str(); }
    const char* getOrigin() const { return head.origin.c_str(); }
    bool hasOrigin() const { return !head.origin.empty(); }
    // The value of the request's cookie of that name (exact), cut to size - 1 bytes; false
    // when the request carries none.
    bool getCookie(const char* name, char* buffer, unsigned int size) const;
    // The values of every cookie of the request whose name begins with the prefix.
    std::vector<std::string> getCookiesByPrefix(const char* prefix) const;
    const char* getDestination() const { return head.destination.c_str(); }
    unsigned int getLocalAddress() const { return localAddress; }

    // --- What a site provides.
    // Builds and sends the answer; false ends the connection (also without a response).
    virtual bool retrieveFromSite() = 0;
    // Status code and reason (the name, also the page's), the page with the error at "^M".
    virtual void loadErrorFile(int code, const char* name, ZTError error, VDomain* domain) = 0;
    void loadErrorFile(HTTPStatus status, ZTError error, VDomain* domain)
    {
        HTTPStatusLine line = HTTPStatusLineOf(status);
        loadErrorFile(line.code, line.reason, error, domain);
    }

    // --- The response.
    // Takes over one reference (a handler's new page); null drops the page.
    void setPage(VMutableData* newPage);
    VMutableData* getPage() const { return page.get(); }
    // A file kept as read answered as stored: an empty page for the head, the bytes sent after
    // it in the same write, shared with the other requests (setPage drops them).
    void setStoredPage(std::shared_ptr<const std::string> bytes);
    // Sent after the page (a personal web file, a download); owned from now on.
    void setLongResponse(std::unique_ptr<ZTReadableSource> source) { longResponse = std::move(source); }
    void setLastModified(unsigned int time) { lastModified = time; }
    // A dynamic page: sent with the Content-Security-Policy and never cached.
    void setDynamicPage() { dynamicPage = true; }
    void clearDynamicPage() { dynamicPage = false; }
    // A stored file that someone other than the server's administrator may have written: sent
    // with the pages' Content-Security-Policy, so that none of its script runs on the site's
    // origin, and cached as a file.
    void setPolicedFile() { policedFile = true; }
    // name: token bytes; value: no CR, LF, NUL or other control byte. False: nothing added.
    bool addHeaderField(const char* name, const char* value);
    bool addResponseField(const char* name, const char* value) override { return addHeaderField(name, value); }
    bool setResponseSource(std::unique_ptr<ZTReadableSource>& source) override
    {
        setLongResponse(std::move(source));
        return true;
    }
    // "Expires" that many seconds from now.
    void addExpiresHeader(unsigned int seconds);
    // "Location": the scheme of this connection, the Host (or the local address) and its
    // port, the path (as received, non-ASCII bytes escaped) and the suffix.
    void addLocationHeader(const char* path, const char* suffix);
    // 401 "Denied" (the request carried an authorization) or "Unauthorized", and the Basic
    // challenge of the realm (none for a null realm).
    void loadAuthErrorFile(const char* realm, ZTError error, VDomain* domain);
    // No page with status 200: the 404 "NotFound" page first. Status 0: nothing is sent (the
    // relay answered). False when no page could be sent or a write failed.
    bool sendResponseAndProceed();
    // The same, also when there is no page (the header alone).
    bool addHeaderAndSendResponse();
    bool sendErrorResponse(int code, const char* name, ZTError error, VDomain* domain);
    bool sendErrorResponse(HTTPStatus status, ZTError error, VDomain* domain)
    {
        HTTPStatusLine line = HTTPStatusLineOf(status);
        return sendErrorResponse(line.code, line.reason, error, domain);
    }
    // The answer to a PUT, DELETE or MOVE of a page or file that is only read: 405 with the
    // methods it takes.
    bool refuseChangeOfFile();

    // --- Steps every site shares.
    // Basic authorization: the account named by the request (in domain when given and the
    // name has neither "@" nor "%"), its password checked. Null with error; an account of
    // another cluster member gives VDomain::AccountShouldProxy with backendAddress set.
    VDomainAccount* openAccountUsingAuthorization(VDomain* domain, ZTError& error,
                                                  unsigned int* backendAddress,
                                                  char (*accountName)[255]);
    // The name and password of a Basic authorization value, decoded into decoded (wiped by the
    // caller): AuthorizationMethodError for another method, the accounts' AccountNotFoundError
    // without a ":" or when the text does not fit the buffer whole.
    [[nodiscard]] static ZTError decodeBasicAuthorization(const char* value, char (*decoded)[256],
                                                          const char*& name,
                                                          const char*& password);
    // The domain the Host (else the local address) names, opened (the caller closes it); a
    // Host that routes to an account gives null and that address in accountName. otherThanMain:
    // null for the main domain, which a Host naming it then does not open.
    VDomain* openAddressedDomain(char (*accountName)[255], bool otherThanMain = false);
    // The working path's page from a registry (a GET or HEAD sees only the page's view
    // parameters); kept for the page's further pieces while it sets the expansion flag.
    VMutableData* retrieveFromRealm(VPrefixCaller* registry);
    // A file of the application's "WebGuide" or "WebHelp" folder (a plain name), or null.
    static VMutableData* loadWebGuideFile(const char* name);
    static VMutableData* loadWebHelpFile(const char* name);
    // Relays the request to a member: the head rebuilt from the parsed fields, then the body.
    // "^0" of the template takes text0 URL-escaped, "^A" textA, "^B" textB. Null once the
    // relay has run (status 0: the member answered), else the error before anything was sent.
    [[nodiscard]] ZTError doHTTPProxy(unsigned int address, int port, const char* host,
                                      const char* pathTemplate, const char* text0,
                                      const char* textA, const char* textB);
    // Runs a program of the folder (a plain name of letters, digits, ".", "_" and "-") under
    // CGI/1.1 and sends its answer, or the 567 "Error" page; false ends the connection.
    bool startCGI(const char* directory, const char* program);

    // --- What the monitor page shows (another thread).
    void copyShownUser(char* buffer, unsigned int size) const;
    void copyShownPath(char* buffer, unsigned int size) const;
    // "a.b.c.d" (CGI's REMOTE_ADDR, a Location's host).
    static std::string dottedAddress(unsigned int address);
    // The path with "/Session/<id>" and every parameter value masked.
    static std::string maskedRequest(const char* path, const char* query, bool hasQuery);

    // --- Hooks installed by higher layers at start-up.
    // The cluster's test whether an address is a member (none: no address is).
    static void setClusterMemberTest(bool (*test)(unsigned int address));
    static bool isClusterMember(unsigned int address);
    // The request came from a cluster member with a fresh proof of the cluster secret over
    // its request line and its client's address: only then are its login and that address
    // taken (a parameter of the request could be any client's choice).
    bool relayProven() const;
    // The address a request's logins count against: the one a proven relay names, else the peer.
    unsigned int attributedClient() const;
    // Seconds a relayed request's proof stays fresh, either way of the clock.
    static constexpr unsigned int relayProofSeconds = 60;
    // The proof field's value ("time address MAC") for a request line sent now on behalf of
    // client; empty without a secret. checkRelayProof gives the address in client.
    static std::string relayProof(const std::string& requestLine, unsigned int client, unsigned int now);
    static bool checkRelayProof(const std::string& requestLine, const std::string& proof,
                                unsigned int now, unsigned int* client = nullptr);
    // The members' WebAdmin and WebUser ports.
    static std::atomic<int> backendAdminPort;
    static std::atomic<int> backendUserPort;
    // The WebUser settings' tables: the full content type of a suffix ("WebMIMEExtensions"),
    // the interpreter of a CGI suffix ("WebCGIExtensions"); each true with the text copied.
    struct SiteTables {
        bool (*contentTypeFor)(const char* suffix, char (*type)[128]);
        bool (*interpreterFor)(const char* suffix, char (*program)[256]);
    };
    static void setSiteTables(const SiteTables* tables);
    // The user CGI programs run as when the server runs as root.
    static const char cgiUserName[];  // "nobody"

protected:
    // "SAMEORIGIN" for WebAdmin (its interface editor frames its own pages) and WebUser
    // (frames); "DENY" where nothing is framed.
    virtual const char* frameOptions() const = 0;
    // The user name shown on the monitor and given to pages.
    void setUserName(const char* name);

private:
    // kept: the connection served a request before; bytes that followed it stay.
    bool receiveRequest(bool kept);
    bool readHead(ZTError& error, bool kept);
    // What one request's answer leaves behind: its response, page, stored body, extra fields
    // and file expansion.
    void dropRequestState();
    // Between two requests of a kept connection: the state cleanup clears, but the input.
    void prepareNextRequest();
    // Requests one after another, the first one kept when kept; returns when the connection
    // ends or waits parked for its next request.
    void serveRequests(bool kept);
    bool readBody(ZTError& error);
    bool retrieveData();
    void chooseContentType();
    void refuse(int code, const char* reason, ZTError error);
    // With the error's status from the server's table.
    void refuse(ZTError error);
    // After a refusal that left input unread: the client gets to read the answer.
    void lingerOverInput();
    // The member's answer to a relayed request on to the client, until the member closes;
    // the error that ended it when no byte of an answer came.
    [[nodiscard]] ZTError relayAnswer();
    void composeHeader(bool withEmptyLine);
    void traceHeader(const ZBMutableData& header) const;
    bool sendResponse();
    bool sendExpansion();
    void showPath();
    void appendHTTPDate(ZBMutableData& out, unsigned int time) const;
    void startFields(ZBMutableData& out, int code, const char* reason) const;
    void appendSecurityFields(ZBMutableData& out, bool dynamic) const;

    // The interpreter of a CGI suffix from the site tables; false when none (or not absolute).
    static bool interpreterFor(const char* suffix, char (*program)[256]);
    // CGI (VHTTPInputCGI.cpp).
    [[nodiscard]] ZTError checkCGIProgram(const char* directory, const char* program,
                                          std::string& path) const;
    bool sendCGIHeader(const class VCGIResponseHead& cgi);
    // The steps of startCGI over one run: the program and its PATH_INFO from the request, the
    // launch, the output relayed.
    struct CGIRun;
    void readCGIRequest(CGIRun& run, const char* directory, const char* requested) const;
    void launchCGI(CGIRun& run);
    void relayCGIOutput(CGIRun& run);

    // The route of "LoginPage@" + Host for the requests of this object's connections: asked
    // again when the Host, the routing table or the domains changed, and every second.
    struct HostRoute {
        bool known = false;
        bool local = false;
        unsigned int asked = 0;
        unsigned int domains = 0;
        unsigned long long table = 0;
        std::string host;
        char domain[255] = {};
        char user[255] = {};
    };
    // hostRoute for the current Host, routed now when it no longer holds.
    const HostRoute& routeHost();

    VHTTPRequestHead head;
    HostRoute hostRoute;
    std::string input;
    unsigned int bodyStart = 0;
    char working[maxPath + 1] = {};
    char userName[255] = {};
    ZBRef<VMutableData> page;
    std::unique_ptr<ZTReadableSource> longResponse;
    std::shared_ptr<const std::string> storedBody;
    // The head page of stored answers, kept for the session's next one while nothing else
    // holds it: no object made and registered for each request.
    ZBRef<VMutableData> storedHead;
    std::vector<std::pair<std::string, std::string>> extraFields;
    unsigned int lastModified = 0;
    bool dynamicPage = false;
    bool policedFile = false;
    bool inputLeft = false;
    // A file served as stored (the pages with an expiry) to a client that asked for
    // keep-alive: the header says so and the connection takes the next request.
    bool keepable = false;
    bool keepConnection = false;
    // A page sent in pieces: its handler and path, asked again while the flag stays set.
    VPrefixCaller::Found expansion;
    std::string expansionPath;

    mutable ZBLock shownLock{"HTTP shown"};
    std::string shownUser;
    std::string shownPath;
};
