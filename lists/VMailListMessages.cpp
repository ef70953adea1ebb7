// Messages of the list manager: confirmation requests, welcome, good-bye and warning texts to
// one subscriber, and short reports to the owner. They leave with the empty return path and
// "Auto-Submitted: auto-generated", so that no report and no auto-responder answers them.

// system
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTTime.h"

// kernel
#include "kernel/Server.h"

// domains
#include "domains/VDomain.h"

// queue
#include "queue/VTempFile.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/RFC822Parser.h"

// this folder
#include "lists/VListMessageText.h"
#include "lists/VMailList.h"
#include "lists/VSubscriberLine.h"

namespace {

// Replaces each occurrence of the marker, going on after the inserted value. A value may thus
// contain the marker itself, as "subscribe(^P)" for "^P" does below, without being expanded again
// or looping forever.
void replaceAll(std::string& text, const char* marker, const std::string& value)
{
    std::size_t n = std::strlen(marker);
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
        text.replace(at, n, value);
}

// Writes the fields shared by messages to subscribers and reports to the owner. Call it while the
// header is still open, after WriteServiceEnvelope and before the empty line that starts the body.
ZTError writeCommonFields(VTempFile* file, const char* messageIDPrefix)
{
    ZT_TRY(file->writeDateHeader(ZTGMTNonExactTime()));
    ZT_TRY(file->writeAutoMessageID(messageIDPrefix));
    ZT_TRY(file->writeRFCField("X-ListServer", (std::string("Pelandorium Vym LIST ") + ServerVersion).c_str(), nullptr));
    return file->writeRFCField("Auto-Submitted", "auto-generated", nullptr);
}

}  // namespace

// Writes a whole envelope with an empty return path and one recipient, ending with the empty line.
// It has to be the first thing written to a fresh file, because the header fields follow straight
// after it.
ZTError WriteServiceEnvelope(VTempFile* file, const char* recipient)
{
    static const addressOptions noFlags{false, false, false, false};
    static const bool headersOnly = false;
    ZT_TRY(file->writeEnvelope(false, "<>", &noFlags, nullptr));
    ZT_TRY(file->writeEnvelope(true, recipient, &noFlags, nullptr));
    ZT_TRY(file->writeEnvelopeOptions('L', &headersOnly, nullptr));
    return file->writeEOL();
}

// Makes text fit for a header comment: control characters, parentheses and backslashes are
// dropped, and at most limit bytes are kept. Dropped characters do not count towards the limit,
// and null gives an empty string.
std::string HeaderSafeText(const char* text, std::size_t limit)
{
    std::string out;
    const char* p = text != nullptr ? text : "";
    for (; *p != 0 && out.size() < limit; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < ' ' || c == 0x7F || c == '(' || c == ')' || c == '\\') continue;
        out += char(c);
    }
    // A cut inside a UTF-8 character leaves that character out whole: half of one is shown broken.
    if ((static_cast<unsigned char>(*p) & 0xC0) == 0x80) {
        // Steps back over at most three continuation bytes to the lead byte. With "é" (C3 A9) and
        // a limit of 1, out holds C3 and the next byte is A9, so the C3 is removed and the result
        // is empty.
        std::size_t lead = out.size();
        while (lead > 0 && out.size() - lead < 3 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) lead--;
        if (lead > 0 && static_cast<unsigned char>(out[lead - 1]) >= 0xC0) out.resize(lead - 1);
    }
    return out;
}

// Writes a field whose comment, usually a display name, may hold 8-bit text. Pure ASCII, a null
// comment or a null charset take the ordinary path through writeRFCField.
ZTError WriteFieldWithComment(VTempFile* file, const char* name, const char* value, const char* comment,
                              const char* charset)
{
    std::size_t length = comment != nullptr ? std::strlen(comment) : 0;
    bool eightBit = std::any_of(comment, comment + length, [](char c) { return static_cast<unsigned char>(c) >= 128; });
    if (!eightBit || charset == nullptr) return file->writeRFCField(name, value, comment);
    // The field is put together piece by piece because just the comment may be MIME-encoded; an
    // encoded address could not be read as one.
    ZT_TRY(file->writeRFCField(name, nullptr, nullptr));
    ZT_TRY(file->writeString(value));
    ZT_TRY(file->writeString(" ("));
    ZT_TRY(file->writeStructuredMIMEEncoded(comment, unsigned(length), charset));
    ZT_TRY(file->writeString(")"));
    return file->writeEOL();
}

// Fills in the markers that depend on the list alone. ^X becomes the given letter, or the next
// digest number when x is zero: "Digest ^X of ^N" gives "Digest 12 of news" for list news at
// number 12. The markers are replaced one after another, so a ^X inside the real name is expanded
// too. Others, such as ^A and ^I, stay for sendMessageToAddress.
std::string VMailList::composeHeaderTrailer(const char* text, char x) const
{
    std::string out(text != nullptr ? text : "");
    replaceAll(out, "^N", name);
    replaceAll(out, "^D", domain != nullptr ? domain->getName() : "");
    replaceAll(out, "^E", options.realName);
    replaceAll(out, "^X", x != 0 ? std::string(1, x) : std::to_string(info.nextDigestNumber));
    return out;
}

// Composes one message from a list text and submits it to the queue. The error is carried from
// step to step, so after a failed write the later ones are skipped and the file is not submitted.
ZTError VMailList::sendMessageToAddress(const char* address, const char* realName, const ZTString* textKey,
                                        const char* subject, const char* operation,
                                        const char* confirmationID)
{
    // During importFile notices are collected instead of sent. Nothing is checked yet, so a bad
    // address shows up when importFile passes the notice in again. hasID is stored because an
    // absent ID and an empty one become the same string.
    if (heldNotices != nullptr) {
        heldNotices->push_back({address, realName != nullptr ? realName : "", subject, operation,
                                confirmationID != nullptr ? confirmationID : "", textKey,
                                confirmationID != nullptr});
        return nullptr;
    }
    std::string body = composeHeaderTrailer(textOption(textKey));
    // A text shorter than three bytes switches this message off. That counts as success, and the
    // address is not looked at.
    if (body.size() < 3) return nullptr;
    if (!SubscriberAddressIsSafe(address)) return &IncorrectEMailAddressError;
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) {
        log(1, "failed to create a temp file to send a '%s' message to '%s'", operation, address);
        return &VTempFile::CannotCreateTempFileError;
    }
    const char* domainName = domain != nullptr ? domain->getName() : "";
    const char* id = confirmationID != nullptr ? confirmationID : "";
    // The operation is part of the sender's address and the ID is part of the subject, so an
    // ordinary reply names both the request and its ID.
    std::string from = name + "-" + operation + "@" + domainName;
    std::string fullSubject = std::string(subject) + (id[0] != 0 ? std::string(" (") + id + ")" : "");
    ZTError error = WriteServiceEnvelope(file.get(), address);
    if (error == nullptr) error = file->writeRFCField("From", from.c_str(), (name + " administration").c_str());
    if (error == nullptr) error = file->writeRFCField("Subject", fullSubject.c_str(), nullptr);
    if (error == nullptr) error = WriteFieldWithComment(file.get(), "To", address, HeaderSafeText(realName, 100).c_str(), options.charset);
    if (error == nullptr) error = writeCommonFields(file.get(), "listadmin-");
    if (error == nullptr) error = file->writeRFCField("MIME-Version", "1.0", nullptr);
    if (error == nullptr)
        error = file->writeRFCField("Content-Type", (std::string("text/plain; charset=") + options.charset).c_str(), nullptr);
    // For operations other than subscribe and unsubscribe, ^P turns into the operation wrapped in
    // "subscribe(...)"; for those two it is the plain word. The wrapping has to come before ^P is
    // filled in.
    if (std::strcmp(operation, unsubscribeOperation) != 0 && std::strcmp(operation, subscribeOperation) != 0)
        replaceAll(body, "^P", "subscribe(^P)");
    replaceAll(body, "^P", operation);
    replaceAll(body, "^O", operation);
    replaceAll(body, "^A", address);
    replaceAll(body, "^I", id);
    if (body.back() != '\n') body += '\n';
    // A list text in an 8-bit charset is no 7bit text, the default the part would claim.
    if (error == nullptr && HasEightBitText(body)) error = file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr);
    if (error == nullptr) error = file->writeEOL();
    if (error == nullptr) error = file->writeBufferConvertingCRLF(body.data(), unsigned(body.size()));
    // Taken now, since the holder is empty after submit and the log line still needs the number.
    VMessageID number = file->getFileID();
    if (error == nullptr) error = VTempFile::submit(std::move(file));
    if (error == nullptr) log(2, "'%s' composed as %f for <%s> ", subject, number.numericValue(), address);
    else log(1, "failed to compose a '%s' message to <%s>. %X", subject, address, error);
    return error;
}

ZTError VMailList::sendMessageToOwner(const char* subjectTemplate, const char* textTemplate,
                                      const char* parameter)
{
    const char* domainName = domain != nullptr ? domain->getName() : "";
    return sendShortReport(std::string(ownerName) + "@" + domainName, "owner", subjectTemplate, textTemplate, parameter);
}

// Sends a one-line report made from two templates. The whom text is used for the log alone, while
// recipient is the address the report goes to.
ZTError VMailList::sendShortReport(const std::string& recipient, const char* whom, const char* subjectTemplate,
                                   const char* textTemplate, const char* parameter)
{
    if (!SubscriberAddressIsSafe(recipient.c_str())) return &IncorrectEMailAddressError;
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) {
        log(1, "failed to create a temp file to send a '%s' message to %s", subjectTemplate, whom);
        return &VTempFile::CannotCreateTempFileError;
    }
    const char* domainName = domain != nullptr ? domain->getName() : "";
    // ^0 becomes the parameter and ^1 the list name, so "^0 left ^1" with Ann and news gives "Ann
    // left news". ^0 goes first, so a ^1 within the parameter is expanded as well. The result is
    // cut to 199 bytes, and a null template or parameter counts as empty.
    auto fill = [&](const char* pattern) {
        std::string text(pattern != nullptr ? pattern : "");
        replaceAll(text, "^0", HeaderSafeText(parameter, 199));
        replaceAll(text, "^1", name);
        if (text.size() > 199) text.resize(199);
        return text;
    };
    std::string subject = fill(subjectTemplate);
    ZTError error = WriteServiceEnvelope(file.get(), recipient.c_str());
    if (error == nullptr) error = file->writeRFCField("From", (name + "-request@" + domainName).c_str(), (name + " Report").c_str());
    if (error == nullptr) error = file->writeRFCField("To", ("<" + recipient + ">").c_str(), nullptr);
    // The filled template passes through HeaderSafeText once more, because the template's own
    // characters and the list name have not been filtered yet.
    if (error == nullptr) error = file->writeRFCField("Subject", HeaderSafeText(subject.c_str(), 199).c_str(), nullptr);
    if (error == nullptr) error = writeCommonFields(file.get(), "listreport-");
    if (error == nullptr) error = file->writeEOL();
    std::string body = fill(textTemplate) + "\n";
    if (error == nullptr) error = file->writeBufferConvertingCRLF(body.data(), unsigned(body.size()));
    VMessageID number = file->getFileID();
    if (error == nullptr) error = VTempFile::submit(std::move(file));
    if (error == nullptr) log(2, "'%s' composed as %f for %s", subject.c_str(), number.numericValue(), whom);
    else log(1, "failed to compose a '%s' message to %s. %X", subject.c_str(), whom, error);
    return error;
}
