// Form tokens: the server secret, the WebAdmin token, writing tokens into forms and the check.

// system
#include <cstring>
#include <mutex>
#include <strings.h>

// foundation
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"
#include "foundation/ZTStringConv.h"

// crypto
#include "crypto/CRYHMAC.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

// kernel
#include "kernel/Server.h"

// this folder
#include "web/VMutableData.h"
#include "web/VRedirectSignature.h"
#include "web/VWebFormToken.h"
#include "web/VWebSettings.h"

// Keeps the server secret, derives the WebAdmin token from it, writes a token as a hidden field
// into the POST forms of a page and compares the posted field later. init loads or creates the
// secret in one shared buffer, which serverSecret hands out by reference without a lock. init
// therefore has to finish before other threads ask for the secret, and retire has to wait until
// they are done. writeIntoForms and check have to be given the same token, or the post is refused.
constinit const ZTConstantString VWebFormToken::keyFormToken{"FormToken"};
constinit const ZTConstantString VWebFormToken::FormOutOfDateError{
    "the form is out of date or came from another site; reload the page"};

namespace {

ZBMutableData secret;
std::once_flag fallback;

// Takes lower-case digits, as the digit arithmetic in readSecret relies on it: 'A' would come out
// as -22.
bool isHex(const char* text, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

void randomSecret()
{
    unsigned char bytes[VWebFormToken::secretLength];
    // On failure the secret stays empty: init then stores nothing, and the first serverSecret call
    // tries once more.
    if (!CRYKernelRandom(bytes, sizeof bytes)) {
        ServerLog(0, "no random bytes for the form key");
        return;
    }
    secret.setBytes(bytes, sizeof bytes);
    CRYWipe(bytes, sizeof bytes);
}

// The secret of the stored hexadecimal text.
bool readSecret(const char* path)
{
    ZBMutableData text;
    if (ZTFileManager::readContentsOfFile(text, path) != nullptr) return false;
    unsigned int n = text.length();
    while (n > 0 && (text.bytes()[n - 1] == '\n' || text.bytes()[n - 1] == '\r')) n--;
    // Anything but 64 digits gives false, and init then puts a new secret in the file's place.
    if (n != 2 * VWebFormToken::secretLength || !isHex(text.bytes(), n)) return false;
    unsigned char bytes[VWebFormToken::secretLength];
    for (unsigned int i = 0; i < VWebFormToken::secretLength; i++) {
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        // Two digits make a byte: "3f" gives 3 * 16 + 15 = 63.
        bytes[i] = (unsigned char)(digit(text.bytes()[2 * i]) * 16 + digit(text.bytes()[2 * i + 1]));
    }
    secret.setBytes(bytes, sizeof bytes);
    CRYWipe(bytes, sizeof bytes);
    CRYWipe(text.mutableBytes(), text.length());
    return true;
}

}  // namespace

void VWebFormToken::init()
{
    if (SettingsDirectoryName == nullptr) return;
    std::string path = std::string(SettingsDirectoryName->cString()) + "/WebFormKey.data";
    if (readSecret(path.c_str())) return;
    randomSecret();
    if (secret.length() == 0) return;
    // 64 digits and the line break, with no terminating zero: the whole array goes to the file,
    // and readSecret drops the line break.
    char text[2 * secretLength + 1];
    *ZTPutHexBytesIntoBuffer(secret.bytesUnsigned(), secretLength, text) = '\n';
    // After a failed write the secret in memory stays in use, but it is lost when the process
    // ends, and the tokens made from it with it.
    if (ZTError error = ZTFileManager::rewritePrivate(path.c_str(), text, sizeof text))
        ServerLog(0, "failed to store the form key: %X", error);
    CRYWipe(text, sizeof text);
}

void VWebFormToken::retire()
{
    // Wiped while the length still covers the bytes; after setLength(0) there would be nothing
    // left to count them by.
    if (secret.length() > 0) CRYWipe(secret.mutableBytes(), secret.length());
    secret.setLength(0);
}

const ZBData& VWebFormToken::serverSecret()
{
    // Set by init at start-up; a process that never ran init makes one of its own once.
    std::call_once(fallback, [] {
        if (secret.length() == 0) randomSecret();
    });
    return secret;
}

std::string VWebFormToken::adminToken(const char* realm, const char* administrator)
{
    // The line break keeps the two parts apart: "ab" with "c" and "a" with "bc" sign different
    // texts.
    std::string text = std::string(realm != nullptr ? realm : "") + "\n";
    for (const char* p = administrator != nullptr ? administrator : ""; *p != 0; p++)
        text += ZTToLower(*p);
    ZBMutableData out(VRedirectSignature::signatureLength);
    VRedirectSignature::appendSignature(out, serverSecret(), text.data(), unsigned(text.size()));
    return std::string(out.bytes(), out.length());
}

void VWebFormToken::writeIntoForms(VBMutableData& page, const std::string& token)
{
    ZBMutableData& bytes = page.unescaped();
    std::string field = "<INPUT TYPE=hidden NAME=\"FormToken\" VALUE=\"" + token + "\">";
    // i + 5 stays inside the page, so the byte after the tag name can be read below; it rules out
    // longer names that begin with "form".
    for (unsigned int i = 0; i + 5 < bytes.length(); i++) {
        const char* p = bytes.bytes() + i;
        if (p[0] != '<' || strncasecmp(p + 1, "form", 4) != 0) continue;
        char after = p[5];
        if (after != '>' && after != ' ' && after != '\t' && after != '\r' && after != '\n') continue;
        // The end of the start tag, quoted attribute values passed over; the METHOD attribute.
        unsigned int j = i + 5;
        // The open quote character, or 0. It keeps the > in action="a>b" from ending the tag, and
        // a "method" inside a value from being taken for the attribute.
        char quote = 0;
        bool post = false;
        for (; j < bytes.length(); j++) {
            char c = bytes.bytes()[j];
            if (quote != 0) {
                if (c == quote) quote = 0;
                continue;
            }
            if (c == '"' || c == '\'') quote = c;
            else if (c == '>') break;
            else if ((c | 0x20) == 'm' && j + 6 <= bytes.length() &&
                     std::strchr(" \t\r\n", bytes.bytes()[j - 1]) != nullptr &&
                     strncasecmp(bytes.bytes() + j, "method", 6) == 0) {
                // White space had to come before the name, so data-method is passed over.
                unsigned int k = j + 6;
                while (k < bytes.length() && bytes.bytes()[k] == ' ') k++;
                if (k < bytes.length() && bytes.bytes()[k] == '=') {
                    k++;
                    while (k < bytes.length() && bytes.bytes()[k] == ' ') k++;
                    if (k < bytes.length() && (bytes.bytes()[k] == '"' || bytes.bytes()[k] == '\'')) k++;
                    post = k + 4 <= bytes.length() && strncasecmp(bytes.bytes() + k, "post", 4) == 0;
                }
            }
        }
        // The page ends inside the tag, so there is no place for a field.
        if (j >= bytes.length()) return;
        if (post) {
            bytes.insertBytes(field.data(), unsigned(field.size()), j + 1, 0);
            // Moves j to the last byte of the inserted field, so the scan goes on behind it.
            j += unsigned(field.size());
        }
        i = j;
    }
}

bool VWebFormToken::check(const VWebSettings& request, const std::string& token)
{
    // Room for the 40 hexadecimal digits of an HMAC-SHA-1, the terminating zero and one spare
    // byte.
    char given[2 * CRYHMACSHA1Length + 2] = {};
    if (!request.getStringParameter(given, sizeof given, &keyFormToken)) return false;
    // The lengths have to agree first, since the comparison covers token.size() bytes of both.
    if (std::strlen(given) != token.size()) return false;
    return CRYConstantTimeEqual(given, token.data(), unsigned(token.size()));
}
