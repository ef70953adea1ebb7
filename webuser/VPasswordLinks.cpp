// The recovery link table: tokens drawn from the kernel, looked up by their HMAC.

// system
#include <strings.h>

#include <cstring>

// crypto
#include "crypto/CRYHMAC.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

// web
#include "web/VWebFormToken.h"

// this folder
#include "webuser/VPasswordLinks.h"

namespace {

std::string hex(const unsigned char* bytes, unsigned int n)
{
    std::string out;
    for (unsigned int i = 0; i < n; i++) {
        out += "0123456789abcdef"[bytes[i] >> 4];
        out += "0123456789abcdef"[bytes[i] & 15];
    }
    return out;
}

}  // namespace

VPasswordLinks& VPasswordLinks::shared()
{
    static VPasswordLinks table;
    return table;
}

std::string VPasswordLinks::keyOf(const char* token)
{
    const ZBData& secret = VWebFormToken::serverSecret();
    unsigned char digest[CRYHMACSHA1Length];
    CRYHMACSHA1(secret.bytes(), secret.length(), token, unsigned(std::strlen(token)), digest);
    return hex(digest, sizeof digest);
}

std::string VPasswordLinks::issue(const std::string& account, unsigned int now)
{
    unsigned char bytes[tokenBytes];
    if (!CRYKernelRandom(bytes, sizeof bytes)) return {};
    std::string token = hex(bytes, sizeof bytes);
    CRYWipe(bytes, sizeof bytes);
    ZBLockHolder held(lock);
    for (auto it = links.begin(); it != links.end();)
        it = it->second.expires <= now || it->second.account == account ? links.erase(it) : std::next(it);
    if (links.size() >= maxLinks) return {};
    links[keyOf(token.c_str())] = {account, now + lifetimeSeconds};
    return token;
}

std::string VPasswordLinks::check(const char* token, unsigned int now, bool consume)
{
    if (token == nullptr || std::strlen(token) != tokenBytes * 2) return {};
    std::string key = keyOf(token);
    ZBLockHolder held(lock);
    auto found = links.find(key);
    if (found == links.end()) return {};
    if (found->second.expires <= now) {
        links.erase(found);
        return {};
    }
    std::string account = found->second.account;
    if (consume) links.erase(found);
    return account;
}

void VPasswordLinks::forget(const char* domain, const char* account)
{
    std::string suffix = std::string("@") + domain;
    std::string whole = account != nullptr ? account + suffix : std::string();
    ZBLockHolder held(lock);
    for (auto it = links.begin(); it != links.end();) {
        const std::string& named = it->second.account;
        bool gone = false;
        if (account != nullptr) gone = strcasecmp(named.c_str(), whole.c_str()) == 0;
        else if (named.size() > suffix.size())
            gone = strcasecmp(named.c_str() + named.size() - suffix.size(), suffix.c_str()) == 0;
        it = gone ? links.erase(it) : std::next(it);
    }
}
