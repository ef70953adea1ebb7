// The certificate page of a domain: the certificate type, a private key pasted or made on the
// server, a pasted certificate, a certificate request, a temporary self-signed certificate, and
// what is installed. The key lives in the domain's owner-only key file: the page shows its size
// and the fingerprint of its public part, never its text, and takes a pasted key only over a
// secured connection or from the server itself, since elsewhere it would cross in the clear.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTStringConv.h"
#include "foundation/ZTAlloc.h"
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailUtils.h"
#include "mailformats/RFC822Parser.h"
#include "mailformats/TabbedFields.h"
#include "mailformats/UTF8Converter.h"

// crypto
#include "crypto/BERCertificate.h"
#include "crypto/BERPackedData.h"
#include "crypto/CRYRSA.h"
#include "crypto/CRYSHA.h"

// kernel
#include "kernel/VSettings.h"
#include "kernel/VStream.h"

// domains
#include "domains/VDomainAliases.h"
#include "domains/VDomainKeys.h"

// web
#include "web/VDefaultedSettings.h"
#include "web/VHTTPAdminInput.h"
#include "web/VWebForms.h"
#include "web/VWebSettings.h"

// this folder
#include "webadmin/VDomainPages.h"
#include "webadmin/VMailPages.h"

constinit const ZTConstantString PlainKeyRefusedError{
    "a private key is taken only over a secured connection"};
constinit const ZTConstantString IncorrectPrivateKeyError{"Incorrect Private Key Format"};
constinit const ZTConstantString IncorrectCertificateError{"Incorrect Certificate Format"};
constinit const ZTConstantString CertificateGeneratorError{"Certificate Generator error"};
constinit const ZTConstantString CertificateExpiredError{"Certificate has expired"};

namespace {

constinit const ZTConstantString keySetKey{"SetKey"};
constinit const ZTConstantString keyPrivateKeyText{"PrivateKey"};
constinit const ZTConstantString keySetCert{"SetCert"};
constinit const ZTConstantString keyCertificateText{"Certificate"};
constinit const ZTConstantString keyRemoveKey{"RemoveKey"};
constinit const ZTConstantString keyRemoveCert{"RemoveCert"};
constinit const ZTConstantString keyGenCSR{"GenCSR"};
constinit const ZTConstantString keyGenTemp{"GenTemp"};
constinit const ZTConstantString keyCommonName{"CommonName"};

constexpr unsigned int generatedKeyBits = 2048;
constexpr unsigned int publicExponent = 65537;
constexpr unsigned int temporaryValidity = 15552000;  // 180 days
constexpr char verification[] = "Verification String is OK";

const unsigned int oidCountry[] = {2, 5, 4, 6};
const unsigned int oidProvince[] = {2, 5, 4, 8};
const unsigned int oidCity[] = {2, 5, 4, 7};
const unsigned int oidOrganization[] = {2, 5, 4, 10};
const unsigned int oidUnit[] = {2, 5, 4, 11};
const unsigned int oidCommonName[] = {2, 5, 4, 3};
const unsigned int oidContact[] = {1, 2, 840, 113549, 1, 9, 1};

// The subject fields in the order the Name takes them; the Common Name is a menu.
struct NameField {
    const char* name;
    unsigned int limit;
    const unsigned int* oid;
    unsigned int count;
    char marker;  // its text field; 0 for the menu
    int size;
    const char* label;
};
const NameField nameFields[] = {
    {"CountryName", 2, oidCountry, 4, 'C', 2, "Country"},
    {"ProvinceName", 49, oidProvince, 4, 'c', 30, "Province"},
    {"CityName", 49, oidCity, 4, 'W', 30, "City"},
    {"OrgName", 99, oidOrganization, 4, 'O', 30, "Organization"},
    {"UnitName", 99, oidUnit, 4, 'o', 30, "Unit"},
    {"CommonName", 63, oidCommonName, 4, 0, 0, nullptr},
    {"ContactName", 254, oidContact, 7, 'e', 30, "Contact"},
};
constexpr int nameFieldCount = int(sizeof nameFields / sizeof nameFields[0]);
constexpr int contactField = nameFieldCount - 1;
constexpr char pageCharset[] = "ISO-8859-1";

// The Name takes any text (in UTF-8 where it must), but a country is two letters and the
// contact an ASCII address; no field holds control characters.
bool fitsNameField(int field, const std::string& text)
{
    if (HasControlCharacters(text.c_str())) return false;
    if (std::strcmp(nameFields[field].name, "CountryName") == 0)
        return std::all_of(text.begin(), text.end(), [](char c) { return ZTIsAlpha(c); });
    if (field == contactField)
        return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    return true;
}

// Characters, not bytes, of a UTF-8 text.
std::size_t characterCount(const std::string& text)
{
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string base64(const void* bytes, unsigned int length)
{
    std::string out(Base64EncodedLength(length), '\0');
    out.resize(EncodeBase64(bytes, length, out.data(), unsigned(out.size())));
    return out;
}

ZBMutableData decodedBase64(const char* text)
{
    unsigned int length = unsigned(std::strlen(text));
    ZBMutableData data(Base64DecodedMaxLength(length) + 1);
    data.setLength(DecodeBase64(text, length, data.mutableBytes(), data.capacity()));
    return data;
}

bool isLoopback(unsigned int address) { return (address >> 24) == 127; }

bool securedRequest(const VWebSettings* request)
{
    auto* stream = dynamic_cast<const VStream*>(request);
    return stream != nullptr && stream->isSecured();
}

// "Incorrect Private Key Format" unless the text is one PEM RSA key (PKCS#1 or PKCS#8) of a
// usable size; the key is read into key.
ZTError readPastedKey(const char* text, CRYRSA& key)
{
    if (key.readPEMPrivate(text, unsigned(std::strlen(text))) != nullptr) return &IncorrectPrivateKeyError;
    if (key.encryptionBlockLength() < 60) return &VDomainKeys::PrivateKeyTooShortError;
    return nullptr;
}

ZTError StoreKeySetting(const CRYRSA& key, VSettings& settings)
{
    ZBRef<ZTData> der = ZBRef<ZTData>::adopt(key.BERPrivateKey());
    if (!der) return &IncorrectPrivateKeyError;
    std::string text = base64(der->bytes(), der->length());
    settings.addString(text.c_str(), &VDomain::keyPrivateKey);
    std::fill(text.begin(), text.end(), '\0');
    return nullptr;
}

// A parsed certificate of the PEM text, or null.
ZBRef<BERCertificate> parsedCertificate(const ZBData& der)
{
    if (der.length() == 0) return nullptr;
    ZBRef<BERCertificate> certificate = ZBRef<BERCertificate>::adopt(new BERCertificate(
        reinterpret_cast<const unsigned char*>(der.bytes()), der.length(), copyBytes));
    if (certificate->parse() != nullptr || certificate->rsaKey() == nullptr) return nullptr;
    return certificate;
}

// The key's size and the SHA-1 fingerprint of its public part.
std::string keyDescription(const CRYRSA& key)
{
    char text[160];
    std::snprintf(text, sizeof text, "%u-bit RSA key", key.numBits());
    std::string out = text;
    ZBRef<ZTData> der = ZBRef<ZTData>::adopt(key.BERPublicKey());
    if (!der) return out;
    unsigned char digest[20];
    CRYSHA1String(reinterpret_cast<const unsigned char*>(der->bytes()), der->length(), digest);
    out += ", public key SHA-1 ";
    for (int i = 0; i < 20; i++) {
        std::snprintf(text, sizeof text, i == 0 ? "%02X" : ":%02X", digest[i]);
        out += text;
    }
    return out;
}

// The key encrypts the test text with its public half and decrypts it with its private half.
void putSelfTest(VMutableData& page, const CRYRSA& key)
{
    unsigned int block = key.encryptionBlockLength();
    ZTTempBuffer secret(block + 2), plain(block + 1);
    int n = key.encryptPublic(reinterpret_cast<const unsigned char*>(verification), sizeof verification - 1,
                              reinterpret_cast<unsigned char*>(*secret), block + 2, CRYRSA::PKCS1Padding);
    int m = n > 0 ? key.decryptPrivate(reinterpret_cast<const unsigned char*>(*secret), unsigned(n),
                                       reinterpret_cast<unsigned char*>(*plain), block + 1,
                                       CRYRSA::PKCS1Padding)
                  : -1;
    if (m > 0) page.substituteStringWithHTMLEscapes(*plain, unsigned(m), 'z');
    else page.substituteString(VHTMLLiteral("<FONT COLOR=RED>Encryption Failed</FONT>"), 'z');
}

constexpr char utf8StringCode = 12;
constexpr char universalStringCode = 28;  // four bytes a character
constexpr char bmpStringCode = 30;        // two bytes a character

// A BMPString or UniversalString value in UTF-8 (big-endian units; a surrogate or a code out
// of range ends it), so that it shows by its characters.
std::string wideStringAsUTF8(const std::string& bytes, unsigned int width)
{
    std::string out;
    for (std::size_t at = 0; at + width <= bytes.size(); at += width) {
        uint32_t code = 0;
        for (unsigned int i = 0; i < width; i++) code = code << 8 | static_cast<unsigned char>(bytes[at + i]);
        if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) break;
        UTF8Converter::appendCodePoint(out, code);
    }
    return out;
}

// A DER Name as table rows at the marker, one per component (its first value).
void PutNameRows(VMutableData& page, const ZBData& name, char marker)
{
    BERPackedData reader(name);
    BERPackedData components;
    bool whole = reader.readSequence(components) == nullptr;
    VBMutableData rows, row;
    while (whole && !components.isEmpty()) {
        BERPackedData set, attribute;
        if (components.readSet(set) != nullptr || set.readSequence(attribute) != nullptr) {
            whole = false;
            break;
        }
        unsigned int oid[10];
        unsigned int count = 10;
        char code = 0;
        bool constructed = false;
        BERPackedData value;
        const char* label = "???";
        bool readable = attribute.readObjectID(oid, count) == nullptr &&
                        attribute.readUniversalCode(code, value, constructed) == nullptr && !constructed;
        bool commonName = false;
        for (const NameField& field : nameFields)
            if (readable && BEREqualObjectIDs(oid, count, field.oid, field.count)) {
                label = field.label != nullptr ? field.label : "Common Name";
                commonName = field.label == nullptr;
            }
        row.setLength(0);
        row.appendHTML(commonName ? VHTMLLiteral("<TR><TH ALIGN=RIGHT><I>^1</I>:</TH><TD>^2</TD></TR>\r\n")
                                  : VHTMLLiteral("<TR><TH ALIGN=RIGHT>^1:</TH><TD>^2</TD></TR>\r\n"));
        row.substituteStringWithHTMLEscapes(label, '1');
        std::string text(reinterpret_cast<const char*>(value.bytes()), value.length());
        if (readable && (code == bmpStringCode || code == universalStringCode)) {
            text = wideStringAsUTF8(text, code == bmpStringCode ? 2 : 4);
            code = utf8StringCode;
        }
        if (readable && code == utf8StringCode && text.find('\0') == std::string::npos) {
            // The page is ISO-8859-1: a UTF8String shows by its characters, not its bytes.
            VBMutableData shown;
            row.substituteData(HTMLStoredText(shown, text.c_str(), pageCharset), '2');
        } else if (readable)
            row.substituteStringWithHTMLEscapes(text.data(), unsigned(text.size()), '2');
        else
            row.substituteString(VHTMLLiteral("???"), '2');
        rows.appendFragment(row);
    }
    if (!whole) rows.appendHTML("<TR><TH COLSPAN=2>?\?\?</TH></TR>\r\n");
    page.substituteData(rows, marker);
}

// The form's subject fields, as submitted.
struct Subject {
    std::string values[nameFieldCount];
    int tooLong = -1;  // the first field longer than it may be
    const char* refused = nullptr;  // the field name() refused
    void read(const VWebSettings* request)
    {
        for (int i = 0; i < nameFieldCount; i++) {
            ZTTempBuffer text(request->getLongParameter(nameFields[i].name));
            if (text.isEmpty()) continue;
            RemoveSurroundingSpacesAndTabs(*text);
            // The page's forms post windows-1252, a letter beyond it as "&#N;".
            values[i] = TypedAsUTF8(*text, pageCharset);
            if (tooLong < 0 && characterCount(values[i]) > nameFields[i].limit) tooLong = i;
        }
    }
    // The DER Name of the non-empty fields; the contact must be one mail address.
    ZTError name(ZBRef<ZTData>& out)
    {
        if (tooLong >= 0) {
            refused = nameFields[tooLong].name;
            return &ParameterErrorCode;
        }
        refused = nameFields[contactField].name;
        AddressBuffer contact;
        const char* end = ParseEmailAddress(values[contactField].c_str(), &contact, nullptr, nullptr, nullptr, false);
        if (end == nullptr || *end != 0 || std::strchr(contact, '@') == nullptr)
            return &IncorrectEMailAddressError;
        values[contactField] = contact;
        if (!fitsNameField(contactField, values[contactField])) return &IncorrectEMailAddressError;
        ASNNameElement rows[nameFieldCount + 1] = {};
        int n = 0;
        for (int i = 0; i < nameFieldCount; i++) {
            if (values[i].empty()) continue;
            if (i != contactField && !fitsNameField(i, values[i])) {
                refused = nameFields[i].name;
                return &ParameterErrorCode;
            }
            rows[n++] = {nameFields[i].oid, nameFields[i].count, values[i].c_str()};
        }
        rows[n] = {nullptr, 0, nullptr};
        refused = nullptr;
        out = ZBRef<ZTData>::adopt(BERCertificate::createASNName(rows));
        return out ? nullptr : &CertificateGeneratorError;
    }
};

void putSubjectForm(VMutableData& page, VDomain& domain, const Subject& subject)
{
    VBMutableData field;
    ZBRef<ZTArray> names = ZBRef<ZTArray>::adopt(new ZTArray(4, ZTObject::plainObject));
    char domainName[255];
    domain.getNameCopy(&domainName);
    names->addCString(domainName);
    ZBRef<ZTArray> aliases = ZBRef<ZTArray>::adopt(VDomainAliases::getDomainAliases(domain));
    for (int i = 0; aliases && i < aliases->count(); i++)
        if (const char* alias = aliases->cStringAtIndex(i)) names->addCString(alias);
    page.substituteData(CFormHTMLMenu(field, keyCommonName.cString(), *names, 0), 'E');
    for (int i = 0; i < nameFieldCount; i++)
        if (nameFields[i].marker != 0)
            page.substituteData(CFormHTMLUTF8StringField(field, nameFields[i].name, subject.values[i].c_str(),
                                                         pageCharset, nameFields[i].size, int(nameFields[i].limit)),
                                nameFields[i].marker);
}

// Saves the edited copy through the domain kind, which moves the key into its file and
// rebuilds the pair. The copy is installed then: the page goes on with a fresh one.
ZTError save(VDomain& domain, ZBRef<VSettings>& settings)
{
    ZTError error = domain.setSettingsWithKey(settings.get());
    settings = ZBRef<VSettings>::adopt(domain.settings().readSettings());
    return error;
}

// One request to the certificate page: the domain's settings as this request edits them, and
// the outcome so far.
struct CertificateRequest {
    const VDomainPage& caller;
    VDomain& domain;
    VWebSettings* request;
    VMutableData& page;
    ZBRef<VSettings> settings;
    bool mayModify = false;
    Subject subject;
    ZTError result = nullptr;
    ZTError nameRefusal = nullptr;  // the subject's refusal, which names its field
    bool changed = false;

    // Saves a change made, with the result the page shows.
    void saveChanged()
    {
        result = save(domain, settings);
        if (result == nullptr) result = &UpdatedResultCode;
    }
};

// The key this request sets, kept in newKey for the certificate it may set too; true when set.
bool SetKey(CertificateRequest& r, CRYRSA& newKey)
{
    if (!r.mayModify || !r.request->hasParameter(&keySetKey)) return false;
    ZTTempBuffer text(r.request->getLongParameter(&keyPrivateKeyText));
    if (text.isEmpty()) return false;
    RemoveSurroundingSpacesAndTabs(*text);
    if ((*text)[0] == '*') {
        newKey.generate(generatedKeyBits, publicExponent);
        r.result = StoreKeySetting(newKey, *r.settings);
    } else if (!securedRequest(r.request) && !isLoopback(r.request->getRemoteAddress())) {
        r.result = &PlainKeyRefusedError;
    } else {
        r.result = readPastedKey(*text, newKey);
        if (r.result == nullptr) r.result = StoreKeySetting(newKey, *r.settings);
    }
    std::memset(*text, 0, std::strlen(*text));
    const bool keySet = r.result == nullptr;
    r.changed = r.changed || keySet;
    return keySet;
}

void SetCertificate(CertificateRequest& r, const CRYRSA* newKey)
{
    if (r.result != nullptr || !r.mayModify || !r.request->hasParameter(&keySetCert)) return;
    ZTTempBuffer text(r.request->getLongParameter(&keyCertificateText));
    if (text.isEmpty()) return;
    ZBRef<ZTData> der =
        ZBRef<ZTData>::adopt(BERCertificate::PEMToData(*text, unsigned(std::strlen(*text)), "CERTIFICATE"));
    ZBRef<BERCertificate> certificate = der ? parsedCertificate(*der) : nullptr;
    CRYRSA stored;
    ZTError keyError = nullptr;
    const CRYRSA* key = nullptr;
    if (newKey != nullptr) key = newKey;
    else if (r.domain.keys().readPrivateKey(stored, keyError) && keyError == nullptr) key = &stored;
    if (!certificate) {
        r.result = &IncorrectCertificateError;
    } else if (certificate->getValidTill() < ZTGMTNonExactTime()) {
        // Every client would refuse it: the one in place keeps serving.
        r.result = &CertificateExpiredError;
    } else if (key != nullptr && !key->checkPublic(*certificate->rsaKey())) {
        // Refused before anything is stored: the pair would not work.
        r.result = &VDomainKeys::CertificateKeyMismatchError;
    } else {
        r.settings->addString(base64(certificate->bytes(), certificate->length()).c_str(), &VDomain::keyCertificate);
        r.changed = true;
    }
}

// The removals and the certificate type this request asks for, then the save.
void ApplyRemovalsAndType(CertificateRequest& r)
{
    if (r.result == nullptr && r.mayModify && r.request->hasParameter(&keyRemoveKey)) {
        // An empty key value takes the key file away.
        r.settings->addString("", &VDomain::keyPrivateKey);
        r.settings->removeObjectForKey(&VDomain::keyCertificate);
        r.changed = true;
    }
    if (r.result == nullptr && r.mayModify && r.request->hasParameter(&keyRemoveCert)) {
        r.settings->removeObjectForKey(&VDomain::keyCertificate);
        r.changed = true;
    }
    if (r.result == nullptr && r.request->hasParameter(&keyUpdate)) {
        VDefaultedSettings(r.request, &r.page, r.caller.rights, r.settings.get(), VDomainSettings::defaultDomainSettings)
            .updateEnum(&VDomain::keyCertificateType, VDomain::certTypes);
        r.changed = true;
    }
    if (r.changed && r.result == nullptr) r.saveChanged();
    r.changed = false;
}

// The stored key into key and onto the page; true when there is a valid one.
bool ShowKey(CertificateRequest& r, CRYRSA& key)
{
    ZTError keyError = nullptr;
    const bool validKey = r.domain.keys().readPrivateKey(key, keyError) && keyError == nullptr;
    if (keyError != nullptr) r.result = keyError;
    if (validKey) {
        r.page.substituteStringWithHTMLEscapes(keyDescription(key).c_str(), 'K');
        r.page.substituteNumber(int(key.numBits()), 'k');
        putSelfTest(r.page, key);
    } else {
        r.page.substituteString(VHTMLLiteral("none"), 'K');
        r.page.substituteString(VHTMLLiteral("???"), 'k');
        r.page.substituteString(nullptr, 'z');
    }
    return validKey;
}

// A signing request shown, or a temporary certificate stored, from the subject fields.
void GenerateFromSubject(CertificateRequest& r, CRYRSA& key, bool validKey)
{
    bool csr = r.request->hasParameter(&keyGenCSR), temporary = r.request->hasParameter(&keyGenTemp);
    bool requestMade = false;
    ZBRef<ZTData> name;
    bool generate = (r.result == nullptr || r.result == &UpdatedResultCode) && r.mayModify && (csr || temporary) &&
                    !r.subject.values[contactField - 1].empty();
    if (generate) {
        ZTError nameError = r.subject.name(name);
        if (nameError != nullptr) r.result = r.nameRefusal = nameError;
        generate = nameError == nullptr && validKey;
    }
    if (generate && csr) {
        ZBRef<ZTData> der = ZBRef<ZTData>::adopt(BERCertificate::createRequest(*name, *BERRSAEncryptionID, &key));
        ZBRef<ZTMutableData> pem;
        if (der) pem = ZBRef<ZTMutableData>::adopt(BERCertificate::dataToPEM(*der, "CERTIFICATE REQUEST"));
        if (pem) {
            requestMade = true;
            r.page.substituteStringWithHTMLEscapes(pem->bytes(), pem->length(), 'q');
        }
    } else if (generate && temporary) {
        ZBRef<ZTData> publicKey = ZBRef<ZTData>::adopt(key.BERPublicKey());
        unsigned int now = ZTGMTNonExactTime();
        ZBRef<BERCertificate> made;
        if (publicKey)
            made = ZBRef<BERCertificate>::adopt(BERCertificate::create(
                *name, *name, *BERRSAEncryptionID, *publicKey, &key, now, now + temporaryValidity, false));
        if (!made) {
            r.result = &CertificateGeneratorError;
        } else {
            r.settings->addString(base64(made->bytes(), made->length()).c_str(), &VDomain::keyCertificate);
            r.changed = true;
        }
    }
    if (r.changed) r.saveChanged();
    r.page.deleteHTMLportion('R', !requestMade);
}

// The stored certificate (checked against the key), the type menu and the forms that fit.
void ShowCertificate(CertificateRequest& r, const CRYRSA& key, bool validKey)
{
    VMutableData& page = r.page;
    ZBRef<BERCertificate> certificate;
    if (validKey) {
        ZBRef<ZTString> stored = ZBRef<ZTString>::adopt(r.domain.settings().getLongStringSetting(&VDomain::keyCertificate));
        if (stored) {
            certificate = parsedCertificate(decodedBase64(stored->cString()));
            if (!certificate) r.result = &VDomainKeys::CertificateCorruptedError;
            else if (!key.checkPublic(*certificate->rsaKey())) {
                r.result = &VDomainKeys::CertificateKeyMismatchError;
                certificate = nullptr;
            }
        }
    }
    VDefaultedSettings(r.request, &page, r.caller.rights, r.settings.get(), VDomainSettings::defaultDomainSettings)
        .displayEnum(&VDomain::keyCertificateType, 'T', VDomain::certTypes);
    page.deleteHTMLportion('Y', validKey || !r.mayModify);
    page.deleteHTMLportion('y', !validKey);
    page.deleteHTMLportion('X', !validKey || certificate || !r.mayModify);
    page.deleteHTMLportion('x', !validKey || !certificate);
    if (validKey && !certificate && r.mayModify) putSubjectForm(page, r.domain, r.subject);
    if (certificate) {
        ZBRef<ZTData> subjectName = ZBRef<ZTData>::adopt(certificate->getSubject());
        ZBRef<ZTData> issuerName = ZBRef<ZTData>::adopt(certificate->getIssuer());
        if (subjectName) PutNameRows(page, *subjectName, 'U');
        if (issuerName) PutNameRows(page, *issuerName, 'V');
        page.substituteShortDate(certificate->getValidFrom(), 'F', VHTMLLiteral("Not Yet"));
        page.substituteShortDate(certificate->getValidTill(), 'f', VHTMLLiteral("Not Yet"));
    }
    page.deleteHTMLportion('j', !r.mayModify);
}

}  // namespace

VMutableData* VDomainPages::webCertificate(const VDomainPage& caller)
{
    ZBRef<VMutableData> loaded =
        ZBRef<VMutableData>::adopt(caller.loadTemplate(VDomainPages::tDomainCertificatePage));
    if (!loaded) return nullptr;
    CertificateRequest r{caller, *caller.domain, caller.request, *loaded,
                         ZBRef<VSettings>::adopt(caller.domain->settings().readSettings()),
                         caller.may(VDomain::keyCertificateType), Subject()};
    r.subject.read(r.request);

    CRYRSA newKey;
    const bool keySet = SetKey(r, newKey);
    SetCertificate(r, keySet ? &newKey : nullptr);
    ApplyRemovalsAndType(r);

    CRYRSA key;
    const bool validKey = ShowKey(r, key);
    GenerateFromSubject(r, key, validKey);
    ShowCertificate(r, key, validKey);
    char domainName[255];
    r.domain.getNameCopy(&domainName);
    r.page.substituteStringWithHTMLEscapes(domainName, 'D');
    // A later check may have put its own text in place of the name's refusal.
    r.page.substituteHTMLRefusal(r.result, r.result == r.nameRefusal ? r.subject.refused : nullptr);
    return loaded.pass();
}
