// "/"-separated paths held in strings and byte buffers. "." and ".." mean nothing here.

// system
#include <cstring>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"

namespace {

// Index of the extension's dot in the last component, or the length when there is none.
std::size_t extensionDot(const char* text, std::size_t length)
{
    for (std::size_t i = length; i > 0; i--) {
        if (text[i - 1] == '/') break;
        if (text[i - 1] == '.') return i - 1;
    }
    return length;
}

ZTString* newString(const char* a, std::size_t na, const char* b = nullptr, std::size_t nb = 0,
                    const char* c = nullptr, std::size_t nc = 0, const char* d = nullptr,
                    std::size_t nd = 0)
{
    char* block = static_cast<char*>(ZTAlloc(na + nb + nc + nd + 1));
    char* p = block;
    if (na) std::memcpy(p, a, na), p += na;
    if (nb) std::memcpy(p, b, nb), p += nb;
    if (nc) std::memcpy(p, c, nc), p += nc;
    if (nd) std::memcpy(p, d, nd), p += nd;
    *p = '\0';
    return new ZTString(block, ZTObject::autoreleasedObject, adoptBytes);
}

}  // namespace

ZTString* ZTString::stringByAppendingPathComponent(const char* component) const
{
    std::size_t length = std::strlen(text);
    if (component == nullptr || *component == '\0') return newString(text, length);
    std::size_t n = std::strlen(component);
    if (length == 0) return newString(component, n);
    if (text[length - 1] == '/') return newString(text, length, component, n);
    return newString(text, length, "/", 1, component, n);
}

ZTString* ZTString::stringByAppendingPathComponent(const ZTString* component) const
{
    return stringByAppendingPathComponent(component ? component->cString() : nullptr);
}

ZTString* ZTString::stringByAppendingPathExtension(const ZTString* extension) const
{
    const char* ext = extension ? extension->cString() : "";
    return newString(text, std::strlen(text), ".", 1, ext, std::strlen(ext));
}

ZTString* ZTString::stringByAppendingPathComponentAndExtension(const ZTString* component,
                                                               const ZTString* extension) const
{
    const char* name = component ? component->cString() : "";
    const char* ext = extension ? extension->cString() : "";
    ZTString* attached =
        newString(name, std::strlen(name), ".", 1, ext, std::strlen(ext));
    return stringByAppendingPathComponent(attached);
}

ZTString* ZTString::stringByAppendingPathComponentAndExtension(const char* component,
                                                               const ZTString* extension) const
{
    return stringByAppendingPathComponent(component)->stringByAppendingPathExtension(extension);
}

const char* ZTString::pathExtension() const
{
    std::size_t length = std::strlen(text);
    std::size_t dot = extensionDot(text, length);
    return dot == length ? text + length : text + dot + 1;
}

unsigned int ZTString::pathLengthWithoutExtension() const
{
    std::size_t length = std::strlen(text);
    return unsigned(extensionDot(text, length));
}

ZTString* ZTString::stringByDeletingPathExtension() const
{
    return newString(text, pathLengthWithoutExtension());
}

ZTString* ZTString::stringByReplacingPathExtension(const ZTString* extension) const
{
    const char* ext = extension ? extension->cString() : "";
    return newString(text, pathLengthWithoutExtension(), ".", 1, ext, std::strlen(ext));
}

const ZTString* ZTString::stringWithLastPathComponent() const
{
    const char* slash = std::strrchr(text, '/');
    if (slash == nullptr) return this;
    return stringWithCString(slash + 1);
}

const ZTString* ZTString::stringWithFirstPathComponent() const
{
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) return this;
    return newString(text, std::size_t(slash - text));
}

ZTString* ZTString::stringByDeletingLastPathComponent() const
{
    std::size_t length = std::strlen(text);
    if (length == 0 || (length == 1 && text[0] == '/')) return newString(text, length);
    std::size_t end = length;
    if (text[end - 1] == '/') end--;  // 'a/b/' gives 'a/b'
    else {
        const char* slash = std::strrchr(text, '/');
        end = slash == nullptr ? 0 : std::size_t(slash - text);
    }
    return newString(text, end);
}

ZTString* ZTString::stringByDeletingFirstPathComponent() const
{
    const char* slash = std::strchr(text, '/');
    if (slash == nullptr) return newString("", 0);
    return stringWithCString(slash + 1);
}

void ZBMutableData::appendCStringWithSeparator(const char* text, char separator)
{
    appendSymbol(separator);
    appendCString(text);
}

void ZBMutableData::appendPathExtension(const char* extension)
{
    appendSymbol('.');
    appendCString(extension);
}

void ZBMutableData::appendPathComponent(const char* component)
{
    if (component == nullptr || *component == '\0') return;
    if (dataLength != 0 && storage[dataLength - 1] != '/') appendSymbol('/');
    appendCString(component);
}

void ZBMutableData::appendPathComponentAndExtension(const char* component, const char* extension)
{
    appendPathComponent(component);
    appendPathExtension(extension);
}

void ZBMutableData::deletePathExtension()
{
    std::size_t dot = extensionDot(storage, dataLength);
    if (dot != dataLength) dataLength = unsigned(dot);
}

void ZBMutableData::replacePathExtension(const char* extension)
{
    deletePathExtension();
    appendPathExtension(extension);
}

void ZBMutableData::deleteLastPathComponent()
{
    std::size_t i = dataLength;
    while (i > 0 && storage[i - 1] != '/') i--;
    dataLength = i == 0 ? 0 : unsigned(i - 1);
}

void ZBMutableData::deleteFirstPathComponent()
{
    std::size_t i = 0;
    while (i < dataLength && storage[i] != '/') i++;
    if (i == dataLength) {
        dataLength = 0;
        return;
    }
    removeBytes(0, unsigned(i + 1));
}

bool ZBMutableData::getPathExtension(char* out, unsigned int size) const
{
    out[0] = '\0';
    std::size_t dot = extensionDot(storage, dataLength);
    if (dot == dataLength) return false;
    std::size_t n = dataLength - dot - 1;
    if (n > size - 1) n = size - 1;
    std::memcpy(out, storage + dot + 1, n);
    out[n] = '\0';
    return true;
}
