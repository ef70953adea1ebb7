// Mailbox classes: the registry of storage formats, each with its type name, file extension,
// the file operations on a mailbox of its kind and the opening of one.
// Built once by VMailboxClass::initAll before any thread uses it, then only read.
// Errors: the file layer's errors of create, rename and remove.
#pragma once

// system
#include <cstdint>
#include <string>

// foundation
#include "foundation/ZTError.h"
#include "foundation/ZTObject.h"

// this folder
#include "accounts/VMailboxOwner.h"

class VMailboxLocal;

class VMailboxClass : public ZTObject {
public:
    static const ZTConstantString ID;
    explicit VMailboxClass(const char* typeName) : ZTObject(plainObject), typeName(typeName) {}
    const ZTString* classID() const override;
    const char* getTypeName() const { return typeName; }

    virtual uint64_t calculateMailboxFileSize(const char* path) = 0;
    [[nodiscard]] virtual ZTError createMailboxFile(const char* path) = 0;
    [[nodiscard]] virtual ZTError renameMailboxFile(const char* from, const char* to) = 0;
    [[nodiscard]] virtual ZTError removeMailboxFile(const char* path, uint64_t* removedSize) = 0;

    static void initAll();
    static void retireAll();

private:
    const char* typeName;
};

class VMailboxLocalClass : public VMailboxClass {
public:
    static const ZTConstantString ID;
    VMailboxLocalClass(const char* typeName, const char* extension);
    const ZTString* classID() const override;
    const char* getExtension() const { return extension.c_str(); }

    uint64_t calculateMailboxFileSize(const char* path) override;
    [[nodiscard]] ZTError createMailboxFile(const char* path) override;
    [[nodiscard]] ZTError renameMailboxFile(const char* from, const char* to) override;
    [[nodiscard]] ZTError removeMailboxFile(const char* path, uint64_t* removedSize) override;
    // A new mailbox (+1), or null with error set. lockMode: null, "No", "FileLevel",
    // "RangeLevel".
    virtual VMailboxLocal* openMailbox(VMailboxOwner* account, const char* name,
                                       const char* path, ZTError& error,
                                       const char* lockMode) = 0;

    static void initAll();
    static void retireAll();
    static VMailboxLocalClass* defaultClass;
    static const char* const* accountTypeNames;  // "MultiMailbox", then each type, null
    static const char* const* mailboxTypeNames;  // from the second element
    static VMailboxLocalClass* classForExtension(const char* extension);
    static int classIndexForExtension(const char* extension);
    static VMailboxLocalClass* classForIndex(int index);
    static VMailboxLocalClass* classForName(const char* typeName);

private:
    std::string extension;
};
