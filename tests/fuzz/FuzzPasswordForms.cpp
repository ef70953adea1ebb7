// Fuzzes the stored password forms: any password scrambles into a form that fits its buffer and
// unscrambles to itself, and any stored form, checked against a login of every method, gives an
// answer without reading past its end.

// system
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"
#include "kernel/VStreamLogin.h"

// accounts
#include "accounts/VAccount.h"

namespace {

// A crypt setting that states its own work (rounds, a logarithmic cost, an iteration count,
// memory): the system's crypt may take seconds to days over it, and the fuzzer's time goes to
// the parsing. The setting follows the marker byte and a "{crypt}" or "{WM-CRY}" prefix.
bool statesItsWork(const std::string& stored)
{
    for (const char* costly : {"rounds=", "$2", "$7$", "$y$", "$gy$", "$sha1$", "$md5"})
        if (stored.find(costly) != std::string::npos) return true;
    size_t at = !stored.empty() && (unsigned char)stored[0] < 32 ? 1 : 0;
    for (const char* prefix : {"{crypt}", "{WM-CRY}"})
        if (strncasecmp(stored.c_str() + at, prefix, strlen(prefix)) == 0) at += strlen(prefix);
    return at < stored.size() && stored[at] == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZBAutoreleasePool pool;
    std::string password;
    for (size_t i = 0; i < size && password.size() < 96; i++)
        password += data[i] <= 32 ? char('a' + data[i] % 26) : char(data[i]);
    if (!password.empty()) {
        char form[VAccount::passwordBufferSize], back[VAccount::passwordBufferSize];
        VAccount::checkResourceLimits(password.c_str(), form, VAccount::passwordEncryptionMethod1);
        // Scrambled, or clear where the scramble cannot hold the password.
        if ((form[0] != 1 && password != form) || strlen(form) > 98) std::abort();
        VAccount::checkSpaceLimits(form, back);
        if (password != back) std::abort();
    }

    static VAccount* account = new VAccount("user", "example.test");
    std::string stored(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (stored.size() >= VAccount::passwordBufferSize) stored.resize(VAccount::passwordBufferSize - 1);
    if (statesItsWork(stored)) return 0;
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addString(stored.c_str(), &VAccount::keyAccountPassword);
    account->installSettings(settings.get());
    for (const char* method : {saslClearTextMethod, saslAPOPMethod, saslCRAMMethod, "OTHER"})
        (void)account->checkPassword(password.c_str(), method, nullptr, "<1.2@example.test>");
    if (!stored.empty() && account->checkPassword(stored.c_str(), saslClearTextMethod, nullptr, nullptr) != nullptr &&
        (unsigned char)stored[0] >= 32)
        std::abort();  // a clear form accepts itself
    return 0;
}
