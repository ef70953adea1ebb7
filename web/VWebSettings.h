// VWebSettings: the parameters of one web request as page handlers read them: the URL query,
// a URL-encoded or multipart form body (kept in a queue temporary file, never submitted),
// uploads and the raw body as readable sources, typed getters, and the response properties a
// handler sets. The HTTP session is one and fills it; fields are indexed once, so a lookup
// costs the same for the first and the last of many fields. One request belongs to one
// session thread: nothing locks. Errors of the filling calls: BodyAlreadySetError,
// BodyTooLargeError, TooManyParametersError, FormParseError.
#pragma once

// system
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"
#include "foundation/ZTReadableSource.h"

// mailformats
#include "mailformats/VMIME.h"

// queue
#include "queue/VTempFile.h"

// this folder
#include "web/VHTTPStatus.h"
#include "web/VMutableData.h"

class ZBMutableData;
class ZTString;

// The body types the request object understands (compared by identity).
extern const char tMultipartFormData[];  // "multipart/form-data"
extern const char tApplWWWURLEncoded[];  // "application/x-www-form-urlencoded"
// Shared page and value names of the web pages.
extern const ZTConstantString tRenameRemovePage;  // "RenameRemove"
extern const ZTConstantString tDefaultHTML;       // "default.html"
extern const ZTConstantString tIndexHTML;         // "index.html"
extern const ZTConstantString tUnlimited;         // "Unlimited"
extern const ZTConstantString tIPAdresses;        // "IP Addresses"
extern const ZTConstantString tAuthentication;    // "Authentication"

// The view of a body file that a ReadableFormSource owns; a base, so it is made first.
struct ReadableFormFile {
    explicit ReadableFormFile(VTempFile* file) : view(file, "\r\n") {}
    ReadableTempFile view;
};

// A range of a request's body file, read through a view of the file it owns (line end CR LF).
// The request's file must outlive it.
class ReadableFormSource : private ReadableFormFile, public ZTReadablePortion {
public:
    ReadableFormSource(VTempFile* file, unsigned int start, unsigned int end)
        : ReadableFormFile(file), ZTReadablePortion(&view, start, end)
    {
    }
    const ZTString* classID() const override;
    static const ZTConstantString ID;
};

class VWebSettings {
public:
    static constexpr unsigned int maxURLEncodedBody = 65536;
    // Fields of a query or URL-encoded body, or parts of a multipart body.
    static constexpr unsigned int maxParameters = 10000;

    static const ZTConstantString BodyAlreadySetError;     // "the request body is already set"
    static const ZTConstantString BodyTooLargeError;       // "the form body is too large"
    static const ZTConstantString TooManyParametersError;  // "too many form parameters"
    static const ZTConstantString FormParseError;          // "failed to parse the form body"

    VWebSettings() = default;
    VWebSettings(const VWebSettings&) = delete;
    VWebSettings& operator=(const VWebSettings&) = delete;
    virtual ~VWebSettings();

    // Implemented by the HTTP session.
    virtual const char* getUserName() const = 0;
    virtual unsigned int getRemoteAddress() const = 0;
    // Whether the administrator of the request holds the server-wide right (a "Master" holds
    // every one); false where no administrator logged in.
    virtual bool holdsServerRight(const char* right) const
    {
        (void)right;
        return false;
    }
    // "Content-Length: 0" without a Content-Type: a body stated empty, which no body file holds.
    virtual bool statesEmptyBody() const { return false; }
    // A password checked inside a session (the old one of a change) spends the logins' budget
    // as a login does: refused once the client spent it; a wrong one counted and its answer
    // held from the attempt's start (guessStarted).
    virtual bool passwordGuessRefused(const char* name)
    {
        (void)name;
        return false;
    }
    virtual long long guessStarted() const { return 0; }
    virtual void passwordGuessFailed(const char* name, long long started)
    {
        (void)name;
        (void)started;
    }

    // Filling (the HTTP session; tests). A refused input leaves the request as it was.
    // The query: the bytes after "?" in the URL.
    [[nodiscard]] ZTError setURLParams(const char* bytes, unsigned int length);
    // The body: file holds the stored header lines and, from offset on, the body. Multipart
    // bodies are parsed (the header lines give the boundary), URL-encoded ones read (at most
    // maxURLEncodedBody bytes); any other type is only kept for getReadableBody. The request
    // takes the file from the holder: it keeps it till clean() on success and discards it on
    // an error.
    [[nodiscard]] ZTError setBody(VTempFileHolder&& file, unsigned int offset, const char* type,
                                  const char* lineEnd = "\r\n");
    void clean();
    const VMutableData* URLParams() const { return query.get(); }
    bool hasParams() const;
    VTempFile* getBodyFile(unsigned int* offset, const char** type) const;
    // name=value& in front of the query; value as given (already URL-escaped by the caller).
    void insertURLParameter(const char* value, const char* name);
    // Removes occurrence n of the field (query, then URL-encoded body) with its "&".
    bool deleteURLParameter(const char* name, int n);

    // Reading. Occurrence n counts from 0 over the query, then the URL-encoded body, then the
    // multipart parts. Names match without case; "name.x" (an image button) matches name
    // with an empty value. Values are URL-decoded once ("+" a blank, "%HH" a byte; any other
    // "%" stays); a decoded NUL makes a field absent. A multipart part counts only when it is
    // not transfer-encoded; the text getters also need a text part.
    // The value's length copied (at most size bytes), its whole length for a null buffer,
    // -1 when absent.
    int getParameter(char* buffer, unsigned int size, const char* name, int n = 0) const;
    bool hasParameter(const char* name, int n = 0) const;
    bool hasParameter(const ZTString* key, int n = 0) const;
    // Whether the URL query (not the body) carries a field of that name, view or not.
    bool isInQuery(const char* name) const;
    // At most size - 1 bytes, CR LF and CR made LF, NUL-terminated; false when absent or size 0.
    bool getStringParameter(char* buffer, unsigned int size, const char* name, int n = 0) const;
    bool getStringParameter(char* buffer, unsigned int size, const ZTString* key, int n = 0) const;
    // The same into text, at most maxLength bytes, then cut of blanks and tabs around it when
    // trim; false (text unchanged) when absent.
    bool getTextParameter(std::string& text, unsigned int maxLength, const ZTString* key, bool trim = true) const;
    bool getTextParameter(std::string& text, unsigned int maxLength, const char* name, bool trim = true) const;
    // The same for a text that must not be cut (a name or DN cut names another one): false when
    // the field is longer than maxLength bytes, text then holding its start as read above;
    // true with text unchanged when it is absent.
    bool getWholeTextParameter(std::string& text, unsigned int maxLength, const char* name, bool trim = true) const;
    bool getWholeTextParameter(std::string& text, unsigned int maxLength, const ZTString* key,
                               bool trim = true) const;
    // A new ZTAlloc block (the caller frees it with ZTFreeMem), line ends made LF; null when
    // absent.
    char* getLongParameter(const char* name, int n = 0) const;
    char* getLongParameter(const ZTString* key, int n = 0) const;
    // A decimal number (blanks, a sign, digits; at most 31 bytes read) within [min, max]:
    // stored, true. Absent, without digits, beyond 32 bits or out of range: false, unchanged.
    bool getNumericParameter(int* value, int min, int max, const char* name, int n = 0) const;
    bool getNumericParameter(int* value, int min, int max, const ZTString* key, int n = 0) const;
    // The same for a size typed whole: "unlimited" (any case) is -1, a K or M suffix (a B
    // after it allowed) multiplies; other text after the number is refused.
    bool getSizeParameter(int* value, int min, int max, const ZTString* key, int n = 0) const;
    // The same in 64 bits (a storage quota past 2 GB).
    bool getSizeParameter(int64_t* value, int64_t min, int64_t max, const ZTString* key, int n = 0) const;
    // True into flag only for the number 1; always returns true.
    bool getBooleanParameter(bool* flag, const char* name, int n = 0) const;
    bool getBooleanParameter(bool* flag, const ZTString* key, int n = 0) const;
    // A level 0..5 from the field (null: "LogLevel").
    bool getLogParameter(int* level, const char* name = nullptr) const;
    bool getLogParameter(int* level, const ZTString* key) const;
    // An index into the null-terminated table; stores the table's entry.
    bool getEnumParameter(const char** value, const char* const* table, const char* name) const;
    bool getEnumParameter(const char** value, const char* const* table, const ZTString* key) const;
    // As getParameter from offset on, any content type; -2 when offset passes the value. part:
    // the multipart part it came from, null for a query or URL-encoded field.
    int getBinaryParameter(char* buffer, unsigned int size, unsigned int offset,
                           const MIMEBodyElem** part, const char* name, int n = 0) const;
    // The whole value, bytes as they are; false (data empty) when absent.
    bool readLongBinaryParameter(ZBMutableData& data, const char* name, int n = 0) const;
    // An upload: the part's content (a MacBinary file's data fork only); null when absent or
    // transfer-encoded.
    std::unique_ptr<ReadableFormSource> getReadableBinaryParameter(const MIMEBodyElem** part,
                                                                   const char* name,
                                                                   int n = 0) const;
    // The whole body; null without one.
    std::unique_ptr<ReadableFormSource> getReadableBody(const char** type) const;

    // The page layer: a GET or HEAD shows a page only the parameters its view declares
    // (filters, limits, sort, paging, selections; a null-terminated list, null for none), so
    // a link can never make a page change anything. Cleared by clean().
    void setViewParameters(const char* const* names);
    void showAllParameters() { viewOnly = false, viewNames = nullptr; }
    bool isViewOnly() const { return viewOnly; }

    // Response properties set by sites and pages.
    void setResponse(int code, const char* reason) { responseCode = code, responseReason = reason; }
    void setResponse(HTTPStatus status)
    {
        HTTPStatusLine line = HTTPStatusLineOf(status);
        setResponse(line.code, line.reason);
    }
    int getResponseCode() const { return responseCode; }
    const char* getResponseReason() const { return responseReason; }
    void setContentType(const char* type, const char* subtype)
    {
        contentType = type, contentSubtype = subtype;
    }
    const char* getContentType() const { return contentType; }
    const char* getContentSubtype() const { return contentSubtype; }
    // A field for the response's header (the HTTP session adds it; false when refused or
    // where no response is sent).
    virtual bool addResponseField(const char* name, const char* value)
    {
        (void)name, (void)value;
        return false;
    }
    // Bytes sent after the page, read from the source as they go out (a large download);
    // false where no response is sent, and the caller keeps to the page.
    virtual bool setResponseSource(std::unique_ptr<ZTReadableSource>& source)
    {
        (void)source;
        return false;
    }
    // The page shows the remote images its reader asked for: its CSP admits http and https
    // images (for this response only).
    void allowRemoteImages(bool on) { remoteImages = on; }
    bool remoteImagesAllowed() const { return remoteImages; }
    // The page is a user's file sent as stored: no form token is written into it.
    void setStoredFile(bool on) { storedFile = on; }
    bool isStoredFile() const { return storedFile; }
    void setNoCache(bool on) { noCache = on; }
    bool isNoCache() const { return noCache; }
    // Pages sent in several pieces (the Monitors realm's log pages): while the flag is set the
    // HTTP layer asks the same handler again; the offset is the handler's own.
    void setPageExpansion(bool on) { pageExpansion = on; }
    bool isPageExpansion() const { return pageExpansion; }
    unsigned int expansionOffset = 0;
    // The file the offset is in (the handler's own; 0: none yet).
    unsigned long long expansionFile = 0;
    // When the handler sent the page's head (its own clock reading, for a bound on the pieces).
    unsigned int expansionStarted = 0;

private:
    // One field of the query or URL-encoded body: the raw value and the whole field with "&".
    struct Field {
        bool inBody;
        bool imageButton;  // "name.x": present with an empty value
        unsigned int fieldStart, fieldEnd, valueStart, valueLength;
        unsigned int nameEnd = 0;
    };
    struct FieldIndex {
        std::unordered_map<std::string, std::vector<Field>> named;
        // The fields whose name holds ".x", matched at lookup: a key for every prefix would
        // cost the square of a long name.
        std::vector<Field> images;
        void clear()
        {
            named.clear();
            images.clear();
        }
        void swap(FieldIndex& other)
        {
            named.swap(other.named);
            images.swap(other.images);
        }
    };
    using PartIndex = std::unordered_map<std::string, std::vector<const MIMEBodyElem*>>;
    // Where occurrence n of a name lies: a field, or a part (the other null).
    struct Found {
        const Field* field = nullptr;
        const MIMEBodyElem* part = nullptr;
    };

    static ZTError indexFields(FieldIndex& index, const ZBData* query, const ZBData* body);
    static ZTError indexParts(PartIndex& index, const MIMEBodyElem* root);
    bool locate(const char* name, int n, Found& found) const;
    // Occurrence index of the fields of that name and the image buttons named so, in the
    // order given (null past the last); count is how many there are.
    const Field* occurrence(const char* name, unsigned int index, unsigned int& count) const;
    // The value's bytes from offset, at most maxLength: 0 and the value, -1 absent (or a
    // part refused for its type), -2 offset past the value.
    int readValue(const Found& found, bool anyType, unsigned int offset, unsigned int maxLength,
                  ZBMutableData& out) const;
    bool readText(const char* name, int n, unsigned int maxLength, ZBMutableData& out) const;
    void reindex();

    VTempFileHolder bodyFile;
    unsigned int bodyOffset = 0;
    ZBRef<VMutableData> urlEncodedBody;
    const char* bodyType = nullptr;
    const char* bodyLineEnd = "\r\n";
    std::unique_ptr<MIMEBodyElem> multipart;
    ZBRef<VMutableData> query;
    FieldIndex fields;
    PartIndex parts;
    bool visible(const char* name) const;

    bool noCache = false;
    bool remoteImages = false;
    bool storedFile = false;
    bool pageExpansion = false;
    bool viewOnly = false;
    const char* const* viewNames = nullptr;
    int responseCode = HTTPStatusLineOf(HTTPStatus::ok).code;
    const char* responseReason = HTTPStatusLineOf(HTTPStatus::ok).reason;
    const char* contentType = nullptr;
    const char* contentSubtype = nullptr;
};
