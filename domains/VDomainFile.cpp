// system
#include <cstdint>
#include <cstring>

// foundation
#include "foundation/ZBLock.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// this folder
#include "domains/VDomainFile.h"

constinit const ZTConstantString VDomainFile::DomainSubFolderExtension{"sub"};

namespace {

char lowerByte(unsigned char c)
{
    return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

}  // namespace

std::string VDomainFile::accountFileName(const char* name, const char* method)
{
    std::string low;
    for (const char* p = name; *p != 0; p++) low += lowerByte((unsigned char)*p);
    std::string sub;
    const std::string ext = ".sub";
    auto is = [method](const char* which) { return method != nullptr && std::strcmp(method, which) == 0; };
    if (low.empty()) return low;
    if (is(folderingMethods[1])) {
        sub = low.substr(0, 2) + ext;
    } else if (is(folderingMethods[2])) {
        char second = low.size() < 2 || low[1] == '.' ? '_' : low[1];
        sub = std::string(1, low[0]) + ext + "/" + std::string(1, second) + ext;
    } else if (is(folderingMethods[3])) {
        uint32_t h = 0;
        for (unsigned char c : std::string(name)) h = h * 47u + (uint32_t(c) - 32u) * 3u;
        uint32_t x = (h + h / 676u) % 676u;
        sub = std::string{char('a' + x / 26), char('a' + x % 26)} + ext;
    } else if (is(folderingMethods[4])) {
        uint32_t h = 0;
        for (unsigned char c : std::string(name)) h = h * 50u + (uint32_t(c) - 32u) * 13u;
        uint32_t u = h % 17576u;
        char third = char('a' + u % 26);
        u /= 26;
        sub = std::string{char('a' + u / 26), char('a' + u % 26)} + ext + "/" + std::string(1, third) + ext;
    }
    return sub.empty() ? low : sub + "/" + low;
}

std::string VDomainFile::newAccountFileName(const char* name) const
{
    return accountFileName(name, settings().getEnumSetting(folderingMethods, &keyFolderingMethod));
}

ZTError VDomainFile::checkPathName(const char* name)
{
    if (name == nullptr) return &BadAccountNameError;
    std::size_t n = strnlen(name, 255);
    if (n == 0 || n > 254 || name[0] == '.') return &BadAccountNameError;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return &BadAccountNameError;
    }
    return nullptr;
}

ZTError VDomainFile::modifyAccountTemplate(ZTDictionary* changes)
{
    ZBLockHolder content(domainContentLock());
    ZTError error = nullptr;
    ZBRef<VSettings> merged = ZBRef<VSettings>::adopt(readAccountTemplate(error));
    if (!merged) return error;
    merged->setDictionaryWithDefaults(changes);
    return setAccountTemplate(merged.get());
}

ZTError VDomainFile::modifyAccountDefaults(ZTDictionary* changes)
{
    ZBLockHolder content(domainContentLock());
    ZBRef<VSettings> merged = ZBRef<VSettings>::adopt(settings().readAccountDefaults());
    merged->setDictionaryWithDefaults(changes);
    return setAccountDefaults(merged.get());
}
