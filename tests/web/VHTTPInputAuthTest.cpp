// Basic authorization values decoded into the fixed buffer: a name and password that fit come
// back whole; one that does not fit is refused, never handed on cut.

// system
#include <string>

// mailformats
#include "mailformats/MailUtils.h"

// accounts
#include "accounts/VAccount.h"

// this folder
#include "web/VHTTPInput.h"

#include <gtest/gtest.h>

namespace {

// Builds authorization values from plain text and checks what the decoder returns for each. The
// cases sit around the 256-byte buffer: name, colon and password may fill 255 bytes, and the last
// one is for the end byte. Refusals are checked for both the error and an untouched password
// pointer.
std::string basic(const std::string& text)
{
    char encoded[2048];
    unsigned int n = EncodeBase64(text.data(), unsigned(text.size()), encoded, sizeof encoded);
    return "Basic " + std::string(encoded, n);
}

}  // namespace

TEST(HTTPInputAuth, CredentialsComeBackWholeOrNotAtAll)
{
    // The name has 14 characters, so the longest password that fits is 255 - 14 - 1 = 240
    // characters; 241 is refused.
    const std::string name = "john@site.test";
    struct Case {
        const char* label;
        std::string value;
        ZTError error;
        std::string password;
    } cases[] = {
        {"plain", basic(name + ":pw"), nullptr, "pw"},
        {"filling all but the end byte", basic(name + ":" + std::string(255 - name.size() - 1, 'p')), nullptr,
         std::string(255 - name.size() - 1, 'p')},
        {"one byte too long", basic(name + ":" + std::string(256 - name.size() - 1, 'p')),
         &VAccount::AccountNotFoundError, ""},
        {"far too long", basic(name + ":" + std::string(600, 'p')), &VAccount::AccountNotFoundError, ""},
        {"no colon", basic(name), &VAccount::AccountNotFoundError, ""},
        {"a NUL inside", basic(name + std::string(1, '\0') + ":pw"), &VAccount::AccountNotFoundError, ""},
        {"another method", "Digest x", &VHTTPInput::AuthorizationMethodError, ""},
    };
    for (const Case& c : cases) {
        // The buffer is passed as a pointer to the array, so its size of 256 is part of the type.
        char decoded[256];
        const char* gotName = nullptr;
        const char* gotPassword = nullptr;
        EXPECT_EQ(VHTTPInput::decodeBasicAuthorization(c.value.c_str(), &decoded, gotName, gotPassword), c.error)
            << c.label;
        if (c.error != nullptr) {
            // A caller can rely on the password staying null after a refusal.
            EXPECT_EQ(gotPassword, nullptr) << c.label;
            continue;
        }
        ASSERT_NE(gotPassword, nullptr) << c.label;
        // Both results are read as C strings, so each must have its own end byte.
        EXPECT_EQ(std::string(gotName), name) << c.label;
        EXPECT_EQ(std::string(gotPassword), c.password) << c.label;
    }
}
