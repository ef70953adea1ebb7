// VDomainWebFiles: the web interface files: the stock files of the application folder
// ("WebAdmin", "WebUser") with the server-wide WebUser stock cache (statics), and one domain's
// own files, its WebUser caches and its WebUser strings (the part object a VDomain owns,
// domain->webFiles()). The caches (off with "--NoWebCache" and the domain's "WebUserCache") are
// looked up, filled and emptied under "Web Cache", innermost and never held while a file is
// read. Errors: the constants below, the file layer's, and the domain's storage slots' own.
#pragma once

// system
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTError.h"

// this folder
#include "domains/VDomain.h"

class ZBMutableData;
class ZTArray;
class ZTDictionary;
class ZTMutableData;
class ZTString;

class VDomainWebFiles {
public:
    // Files of more than maxWebInterfaceFile bytes are refused whole (WebFileTooLargeError).
    static const char* const WebDirectoryNames[];                // by webInterface, null-terminated
    static const ZTConstantString WebUserAccountDirectoryName;   // "Account"
    static const ZTConstantString WebUserListsDirectoryName;     // "Lists"
    static const ZTConstantString IllegalWebFileNameError;       // "illegal web interface file name"
    static const ZTConstantString WebFileTooLargeError;          // "web interface file is too large"
    static constexpr unsigned int maxWebInterfaceFile = 1u << 20;
    static const ZTConstantString IllegalInterfaceFileNameError;  // "Illegal Web Interface file name"
    static const ZTConstantString BadWebStringsError;             // "Strings.data is not a property list"
    static const ZTConstantString WebStringsNotUTF8Error;         // "Strings.data is not UTF-8 text"

    // Built with its domain, which outlives it.
    explicit VDomainWebFiles(VDomain& domain);
    ~VDomainWebFiles();
    VDomainWebFiles(const VDomainWebFiles&) = delete;
    VDomainWebFiles& operator=(const VDomainWebFiles&) = delete;

    // The domain's own copy of an interface file stored whole or deleted (folder null: a known
    // folder may lead the name). A name that is not simple gives IllegalInterfaceFileNameError,
    // more than maxWebInterfaceFile bytes WebFileTooLargeError, a WebUser "Strings.data" that
    // does not read as a dictionary BadWebStringsError; a stored WebUser file leaves the cache.
    [[nodiscard]] ZTError putWebInterfaceFile(const void* bytes, std::size_t length, const char* name,
                                              const ZTString* folder, VDomain::webInterface which);
    [[nodiscard]] ZTError deleteWebInterfaceFile(const char* name, const ZTString* folder,
                                                 VDomain::webInterface which);
    // Not empty, no leading ".", no "/" or "\".
    static bool checkWebInterfaceSimpleFileName(const char* name);
    // A file of the web interfaces (or the guide and help folders) read whole (+1), or null
    // with the error: the file layer's, or WebFileTooLargeError.
    static ZTMutableData* readWebInterfaceFile(const char* path, ZTError& error);
    // The same bytes appended to out, with room left for as many more after them; on an
    // error out is as it was.
    [[nodiscard]] static ZTError appendWebInterfaceFile(const char* path, ZBMutableData& out,
                                                        unsigned int room);
    // Subfolders are null or one of the two constants above (told by identity: another object
    // of the same text gets no cache). Results are owned by the caller (+1), or null.
    // The stock file of either interface, read each time (logged when missing or unreadable).
    static ZTMutableData* getDefaultWebInterfaceFile(const char* name, const ZTString* subfolder,
                                                     VDomain::webInterface which);
    // The stock file appended to out as above, false (logged alike) when it cannot be.
    static bool appendDefaultWebInterfaceFile(const char* name, const ZTString* subfolder,
                                              VDomain::webInterface which, ZBMutableData& out,
                                              unsigned int room);
    // The stock file's bytes when they are kept as read and its status still holds (the same
    // look-up as appendDefaultWebInterfaceFile's first step), shared and never copied; else null,
    // nothing logged: the caller reads the file as usual.
    static std::shared_ptr<const std::string> keptDefaultWebInterfaceFile(const char* name,
                                                                         const ZTString* subfolder,
                                                                         VDomain::webInterface which);
    static ZTDictionary* listDefaultWebInterfaceFiles(const ZTString* subfolder, VDomain::webInterface which);
    // A stock WebUser file through the stock cache; refusal (optional) gets the read error.
    static ZTMutableData* getDefaultWebUserCachedFile(const char* name, const ZTString* extension,
                                                      const ZTString* subfolder,
                                                      ZTError* refusal = nullptr);
    // The file this domain uses (its own, else the stock one) through its cache; a refused own
    // file gives null with its error in refusal, never the stock one.
    ZTMutableData* getWebUserCachedFile(const char* name, const ZTString* extension,
                                        const ZTString* subfolder, ZTError* refusal = nullptr);
    // A new editable copy of that file (the stock file for a null domain), or null.
    static ZTMutableData* getWebUserPrototype(VDomain* domain, const char* name,
                                              const ZTString* extension, const ZTString* subfolder);
    void flushWebUserCacheDirectory(const ZTString* subfolder);
    // The three caches, then the domain's own strings again when it has some.
    void flushLocalWebUserCache();
    // After the file was stored or deleted; "Strings.data" reloads the strings.
    void unCacheWebUserInterfaceFile(const char* name, const ZTString* subfolder);
    void loadWebUserStrings();
    // The domain's own value, else the stock one, else a not-found text; borrowed for the
    // caller's unit of work (replaced strings go to delayed release).
    const ZTString* getWebUserString(const char* key) const;
    // The same for an array; null when neither has one.
    ZTArray* getWebUserStringArray(const char* key) const;
    // The stock caches, emptied at shutdown.
    static void retireWebCaches();

    // For the storage kinds that keep files in folders.
    // domainFolder/interface[/folder]/file for getWebInterfaceFile (file may lose a leading
    // subfolder); empty for a refused name, error left as it was.
    static std::string webInterfaceFolder(const std::string& domainFolder, const ZTString* folder,
                                          const char*& file, VDomain::webInterface which, ZTError& error);
    static bool webInterfaceSubfolderAllowed(const ZTString* folder, VDomain::webInterface which);
    // A name that is one of the interface's own folders, in any case.
    static bool isWebInterfaceFolder(const char* name, VDomain::webInterface which);

    // One domain's WebUser caches (general, "Account", "Lists"; under "Web Cache") and its own
    // strings (replaced whole, the old dictionary through delayed release).
    struct WebCaches {
        // File name -> text; a null text marks a name the domain has no file of its own for.
        using FileCache = std::unordered_map<std::string, ZBRef<ZTMutableData>>;
        FileCache files[3];
        std::atomic<ZTDictionary*> strings{nullptr};
        ~WebCaches();
    };

private:
    WebCaches& webCaches() const;
    // The cache of a subfolder while this domain caches, else -1.
    int domainCacheIndex(const ZTString* subfolder) const;

    VDomain& domain;
    mutable WebCaches caches;
};
