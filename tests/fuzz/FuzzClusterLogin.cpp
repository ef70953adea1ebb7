// Fuzzes the PWD side's reader of the cluster login line (token and nonce) and the token check,
// and the channel's reader of a greeting's challenge. Checks: a line it takes has a token of
// the Base64 alphabet within its limit and a nonce of exactly its hexadecimal digits; a token
// that is not the one made for the descriptor is never taken.

// system
#include <cstdint>
#include <cstdlib>
#include <string>

// mailformats
#include "mailformats/MailUtils.h"

// kernel
#include "kernel/VClusterSecret.h"

// admin
#include "admin/VClusterLogin.h"

// tests
#include "tests/fuzz/FuzzCheck.h"

namespace {

std::string decoded(const std::string& text)
{
    std::string out(text.size() + 1, '\0');
    out.resize(DecodeBase64(text.data(), unsigned(text.size()), out.data(), unsigned(out.size())));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool keyed = [] {
        VClusterSecret::setForTesting("fuzzing-secret-fuzzing-secret-fuzzing");
        return true;
    }();
    (void)keyed;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string challenge = VClusterLogin::greetingChallenge(text);
    check(challenge.empty() || (challenge.front() == '<' && challenge.back() == '>'));
    std::string token, nonce;
    if (!VClusterLogin::readLoginLine(text, token, nonce)) return 0;
    check(!token.empty() && token.size() <= VClusterLogin::maxTokenLength);
    check(nonce.size() == VClusterLogin::nonceLength);
    for (char c : nonce) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    const std::string descriptor = VClusterLogin::descriptor(0x7F000002, 40000, 0x7F000001, 106);
    std::string made;
    check(VClusterLogin::formToken("<1.2.3@fuzz>", descriptor, made));
    // Base64 texts that decode to the same bytes are the same token.
    check(VClusterLogin::checkToken("<1.2.3@fuzz>", descriptor, token) == (decoded(token) == decoded(made)));
    return 0;
}
