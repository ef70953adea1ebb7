// One collection of outcomes: envelope lines written back, and the delivery status
// notifications (multipart/report with a message/delivery-status part).

// system
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"
#include "foundation/ZTUnixError.h"

// mailformats
#include "mailformats/AddressPhrases.h"
#include "mailformats/MIMEHeaderDecoding.h"
#include "mailformats/MessageTextReader.h"
#include "mailformats/RFC822Headers.h"
#include "mailformats/TextProtocol.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VModule.h"

// this folder
#include "queue/ReportStatus.h"
#include "queue/VMessage.h"
#include "queue/VMessageDequeue.h"
#include "queue/VMessagePrivate.h"
#include "queue/VTempFile.h"

bool DequeuerReturnsWholeMessage(const ZTString* onFault);

namespace {

constexpr unsigned int copyPiece = 32768;

bool emptyPath(const char* path) { return std::strncmp(path, "<>", 2) == 0; }

// The message's subject (kept cut to 100 characters) as a report's Subject shows it: no half
// encoded word and no half UTF-8 character at the end, which readers would show as garbage.
std::string reportSubject(const char* subject)
{
    std::string text = subject;
    size_t lead = text.size();
    while (lead > 0 && lead + 3 > text.size() && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) lead--;
    if (lead > 0) {
        unsigned char c = static_cast<unsigned char>(text[lead - 1]);
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (c >= 0xC0 && text.size() - (lead - 1) < length) text.resize(lead - 1);
    }
    // A word cut short runs to the end without a blank: "a =? b" is text, not a word.
    size_t start = text.rfind("=?");
    if (start != std::string::npos && text.find_first_of(" \t", start) == std::string::npos) {
        size_t charsetEnd = text.find('?', start + 2);
        size_t encodingEnd = charsetEnd == std::string::npos ? charsetEnd : text.find('?', charsetEnd + 1);
        if (encodingEnd == std::string::npos || text.find("?=", encodingEnd + 1) == std::string::npos) {
            text.resize(start);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        }
    }
    return text;
}

// The message's subject for its report. The kept subject is cut to 100 characters, which can
// fall inside an encoded word and so lose a long encoded subject whole: such a subject is read
// again from the header, decoded into UTF-8 and cut there, on a whole character.
std::string decodedReportSubject(VMessage* message)
{
    const char* kept = message->getSubject();
    if (std::strstr(kept, "=?") == nullptr) return reportSubject(kept);
    ZBMutableData header(4096);
    ReadableQueueMessage source(message);
    unsigned int length = 0;
    const char* value = nullptr;
    if (ReadMessageHeaders(header, &source, 0, unfoldedHeaders, "\n") == nullptr)
        value = FindRFCField(&header, "Subject", 0, &length);
    if (value == nullptr) return reportSubject(kept);
    ZBMutableData decoded;
    decoded.appendBytes(value, length);
    const char* utf8 = "utf-8";
    DecodeMIMEHeaderFieldWithUTF8(decoded, utf8, "iso-8859-1");
    std::string text(decoded.bytes(), decoded.length());
    // A line break decoded from a word would end the report's Subject field early.
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == 0) c = ' ';
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::size_t at = 0;
    for (int characters = 0; at < text.size() && characters < 100; characters++) {
        at++;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at++;
    }
    text.resize(at);
    return UTF8Converter::isValid(text.c_str()) ? reportSubject(text.c_str()) : reportSubject(kept);
}

// What a report returns of its message, settled before the report's text is written, so that
// the text can say when the copy is missing.
struct ReturnedCopy {
    unsigned int from = 0;
    unsigned int to = 0;
    bool eightBit = false;
    // The reader's line saying why no copy follows; null when it does.
    const char* leftOut = nullptr;
};

// Hands the copy's range to take a piece at a time, while take returns true. The error is a
// failed read's, and at is where it failed.
template <typename Take>
[[nodiscard]] ZTError readPieces(VMessage* message, const ReturnedCopy& copy, unsigned int& at, Take take)
{
    ZBMutableData piece(copyPiece);
    for (at = copy.from; at < copy.to;) {
        unsigned int n = copy.to - at < copyPiece ? copy.to - at : copyPiece;
        piece.setLength(n);
        ZT_TRY(message->readFile(at, piece.mutableBytes(), n));
        if (!take(piece.bytes(), n)) return nullptr;
        at += n;
    }
    return nullptr;
}

constexpr const char unreadableCopyLine[] =
    "The message could not be read from the queue, so this report does not return it.";
constexpr const char oversizeCopyLine[] = "The message is too large to be returned with this report.";

// A message that cannot be read to its end (a bad sector, a file cut shorter than the queue
// recorded) is read through once here: the report then goes without it and says so, where a
// copy ended short would pass for the whole message. Failing the report instead would fail
// every later try as well, and the sender would never hear.
ReturnedCopy planReturnedCopy(VMessage* message, const VTempFile& file, ZTError openError, uint64_t ahead,
                              bool wholeMessage)
{
    unsigned int id = message->getID().numericValue();
    ReturnedCopy copy;
    copy.from = message->getHeaderStart();
    copy.to = wholeMessage ? message->getSize() : message->getHeaderEnd();
    if (openError != nullptr) {
        VMessageDequeuer::log(1, "%f report goes without the returned message: it does not open: %X", id, openError);
        copy.leftOut = unreadableCopyLine;
        return copy;
    }
    // A copy the report file could not hold (a message near 4 GB) is left out too. ahead is
    // what the report writes before the copy; the 1024 for the part's own lines and the
    // closing ones are generous.
    if (copy.from < copy.to && !file.hasRoomFor(ahead + (copy.to - copy.from) + 1024)) {
        VMessageDequeuer::log(1, "%f report goes without the returned message: the report file cannot hold it", id);
        copy.leftOut = oversizeCopyLine;
        return copy;
    }
    unsigned int at = 0;
    ZTError error = readPieces(message, copy, at, [&copy](const char* piece, unsigned int n) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece);
        for (unsigned int i = 0; i < n && !copy.eightBit; i++) copy.eightBit = bytes[i] >= 0x80;
        return true;
    });
    if (error != nullptr) {
        VMessageDequeuer::log(1, "%f report goes without the returned message: read failed at %d of %d: %X", id,
                              at, copy.to, error);
        copy.leftOut = unreadableCopyLine;
    }
    return copy;
}

// Copies the message into the report's last part. A read error here (the file changed after
// it was read through) ends the copy; the write error is the caller's.
[[nodiscard]] ZTError copyReturned(VMessage* message, VTempFile& file, const ReturnedCopy& copy)
{
    ZTError written = nullptr;
    unsigned int at = 0;
    ZTError error = readPieces(message, copy, at, [&file, &written](const char* piece, unsigned int n) {
        written = file.writeBuffer(piece, n);
        return written == nullptr;
    });
    if (error != nullptr)
        VMessageDequeuer::log(1, "%f returned message cut short at %d of %d: %X", message->getID().numericValue(), at,
                              copy.to, error);
    return written;
}

bool wantsFailureReport(const doneReport* report)
{
    return IsFailure(report->outcome) && report->address->options.failure;
}

bool wantsSuccessReport(const doneReport* report, const VMessage* message)
{
    const addressOptions& asked = report->address->options;
    // No flag at all is NOTIFY=NEVER: no report under any condition, a Return-Receipt-To
    // field included.
    bool never = !asked.success && !asked.failure && !asked.delay && !asked.relay;
    return (report->outcome == VDeliveryOutcome::Relayed && asked.relay) ||
           (report->outcome == VDeliveryOutcome::Delivered &&
            (asked.success || (message->returnReceiptRequested && !never)));
}

}  // namespace

VTempFileHolder VMessageDequeuer::createReceiptFile(VMessage* message, VDeliveryOutcome kind)
{
    const char* word = kind == VDeliveryOutcome::Failed ? "Undeliverable mail" : "Delivery report";
    const char* returnPath = message->getReturnPath();
    if (emptyPath(returnPath)) return nullptr;
    unsigned int id = message->getID().numericValue();
    VTempFileHolder file = VTempFile::getFresh();
    if (file == nullptr) {
        log(2, "%f failed to generate a '%s' message", id, word);
        return nullptr;
    }
    log(2, "%f generating a '%s' message", id, word);
    char zone[255];
    GetClusterZoneInfo(&zone);
    addressOptions none{false, false, false, false};
    ZTError error = file->writeEnvelope(false, "<>", &none, nullptr);
    if (error == nullptr) error = file->writeEnvelopeOptions('L', nullptr, nullptr);
    if (error == nullptr) error = file->writeEnvelope(true, returnPath, &none, nullptr);
    if (error != nullptr) return nullptr;
    (void)file->writeEOL();
    (void)file->writeString("Subject: ");
    (void)file->writeString(word);
    (void)file->writeString(": ");
    if (message->getSubject() == nullptr) (void)file->writeString("<no subject>");
    else {
        // A subject in raw 8-bit (an 8BITMIME sender's) leaves in an RFC 2047 word: header
        // fields hold ASCII only.
        std::string subject = decodedReportSubject(message);
        (void)file->writeMIMEEncoded(subject.c_str(), UTF8Converter::isValid(subject.c_str()) ? "utf-8" : "unknown-8bit");
    }
    (void)file->writeEOL();
    std::string from = "MAILER-DAEMON";
    if (zone[0] != 0) from += std::string("@") + zone;
    (void)file->writeRFCField("From", from.c_str(), nullptr);
    (void)file->writeRFCField("To", returnPath, nullptr);
    (void)file->writeDateHeader(ZTGMTNonExactTime());
    char messageID[300];
    std::snprintf(messageID, sizeof messageID, "<receipt-%u@%s>", file->getFileID().numericValue(), zone);
    (void)file->writeRFCField("Message-ID", messageID, nullptr);
    (void)file->writeRFCField("MIME-Version", "1.0", nullptr);
    (void)file->writeString("Content-Type: multipart/report; report-type=delivery-status;\n ");
    (void)file->writeMIMEBoundary(VTempFile::boundaryParameter, nullptr);
    (void)file->writeString("\n\n");
    return file;
}

void VMessageDequeuer::putReportLine(ZBMutableData& readable, const doneReport* report, const char* text,
                                     ZBMutableData& statusPart)
{
    const VAddress* address = report->address.get();
    const char* original = address->getOriginalAddress() != nullptr ? address->getOriginalAddress()
                                                                    : address->getAddress();
    char line[600];
    std::snprintf(line, sizeof line, "%s", text);
    SubstString(line, sizeof line, 0, original);
    readable.appendCString(line);
    readable.appendEOL();
    if (report->module != nullptr) {
        std::snprintf(line, sizeof line, "^0 module^1 reports:");
        char hostText[300];
        std::snprintf(hostText, sizeof hostText, "%s", report->module->hostReportString());
        SubstString(hostText, sizeof hostText, 1, report->host);
        SubstString(line, sizeof line, 0, report->module->getName());
        SubstString(line, sizeof line, 1, hostText);
        readable.appendCString(line);
        readable.appendCString("\n ");
    }
    if (report->text) {
        std::snprintf(line, sizeof line, "%.255s", report->text->cString());
        SubstString(line, sizeof line, 0, address->getAddress());
        readable.appendCString(line);
    }
    readable.appendCString("\n\n");

    // Every address of the envelope is an rfc822 one without its type.
    if (address->getOriginalAddress() != nullptr && NamesAddressType(original)) {
        statusPart.appendCString("\nOriginal-Recipient: ");
        statusPart.appendCString(original);
    } else {
        statusPart.appendCString("\nOriginal-Recipient: rfc822;");
        statusPart.appendCString(BareAddress(original).c_str());
    }
    statusPart.appendCString("\nFinal-Recipient: rfc822;");
    statusPart.appendCString(BareAddress(address->getAddress()).c_str());
    statusPart.appendCString("\nAction: ");
    statusPart.appendCString(VMessage::getActionName(report->outcome));
    statusPart.appendCString("\nStatus: ");
    bool fromRelay = report->module != nullptr && report->module == VModule::theSMTPModule;
    statusPart.appendCString(
        ReportStatusFor(report->outcome, report->text ? report->text->cString() : nullptr, fromRelay).c_str());
    statusPart.appendEOL();
}

ZTError VMessageDequeuer::submitReceiptFile(VMessage* message, VTempFileHolder&& file,
                                            const ZBMutableData& readable, ZBMutableData& statusPart,
                                            bool wholeMessage)
{
    char zone[255];
    GetClusterZoneInfo(&zone);
    unsigned int id = message->getID().numericValue();
    ReadableQueueMessage source(message);
    ReturnedCopy copy = planReturnedCopy(message, *file, source.getOpenError(),
                                         uint64_t(readable.length()) + statusPart.length() + 1024, wholeMessage);
    // A write refused midway would leave a gap in the report: the first failure ends it.
    ZTError error = file->writeMIMEBoundary(VTempFile::boundaryOpen, nullptr);
    // Reasons come from remote replies and the operator's page: 8-bit bytes get their label,
    // named as the report's Subject names them.
    std::string text(readable.bytes(), readable.length());
    bool eightBit = HasEightBitText(text);
    if (error == nullptr) error = file->writeRFCContentType("text", "plain", eightBit);
    if (error == nullptr && eightBit)
        error = file->writeRFCFieldParameter("charset", UTF8Converter::isValid(text.c_str()) ? "utf-8" : "unknown-8bit", true);
    if (error == nullptr && eightBit) error = file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr);
    if (error == nullptr) error = file->writeEOL();
    if (error == nullptr) error = file->writeData(&readable);
    if (error == nullptr && copy.leftOut != nullptr) error = file->writeString(copy.leftOut);
    if (error == nullptr && copy.leftOut != nullptr) error = file->writeEOL();
    if (error == nullptr) error = file->writeMIMEBoundary(VTempFile::boundaryOpen, nullptr);
    if (error == nullptr) error = file->writeString("Content-Type: message/delivery-status\n\n");
    if (const char* envelopeID = message->getEnvelopeIdentifier(); envelopeID != nullptr && error == nullptr)
        error = file->writeRFCField("Original-Envelope-Id", envelopeID, nullptr);
    if (error == nullptr) error = file->writeString("Reporting-MTA: dns; ");
    if (error == nullptr) error = file->writeString(zone);
    if (error == nullptr) error = file->writeEOL();
    if (error == nullptr) error = file->writeData(&statusPart);
    if (error == nullptr && copy.leftOut == nullptr) {
        error = file->writeMIMEBoundary(VTempFile::boundaryOpen, nullptr);
        if (error == nullptr)
            error = wholeMessage ? file->writeRFCContentType("message", "rfc822", false)
                                 : file->writeRFCContentType("text", "rfc822-headers", false);
        // Without the label the part would claim the 7bit default for an 8BITMIME text.
        if (error == nullptr && copy.eightBit)
            error = file->writeRFCField("Content-Transfer-Encoding", "8bit", nullptr);
        if (error == nullptr) error = file->writeEOL();
        if (error == nullptr) error = copyReturned(message, *file, copy);
    }
    if (error == nullptr) error = file->writeMIMEBoundary(VTempFile::boundaryClose, nullptr);
    if (error != nullptr) {
        log(0, "%f report composition failed: %X", id, error);
        VTempFile::discard(std::move(file));
        return error;
    }
    unsigned int reportID = file->getFileID().numericValue();
    if (ZTError failed = VTempFile::submit(std::move(file))) {
        log(0, "%f report submission failed: %X", id, failed);
        // Past its rename (the folder sync failed) the report is queued: another try would
        // send it twice.
        if (VTempFile::queuedAs(std::to_string(reportID)).first) return nullptr;
        return failed;
    }
    log(2, "report %f is composed for %f", reportID, id);
    return nullptr;
}

bool VMessageDequeuer::processMessageDone(doneBatch* collection, bool messageDone)
{
    VMessage* message = collection->message;
    uint32_t current = ZTGMTNonExactTime();
    unsigned int id = message->getID().numericValue();
    log(4, "%f processing", id);
    bool reports = !emptyPath(message->getReturnPath());
    bool needFailure = false;
    bool needSuccess = false;
    bool needFile = false;
    for (doneReport* report = collection->first; report != nullptr; report = report->next) {
        bool delayed = report->outcome == VDeliveryOutcome::Delayed;
        if (delayed) needFile |= report->address->time > current;
        else needFile |= (!messageDone || message->keepsFile()) && !report->written;
        if (reports && !delayed) {
            needFailure |= wantsFailureReport(report);
            needSuccess |= wantsSuccessReport(report, message);
        }
    }
    needFile |= needFailure || needSuccess;
    // Everything that can fail for want of a resource is taken first, so a collection is
    // either made whole or left for a later try. A file that will not open again (gone, made
    // read-only or immutable) lets it through: its reports go without the copy and its lines
    // stay as they are, where waiting for it kept the message queued for good and its sender
    // never heard.
    bool fileOpen = false;
    if (needFile) {
        ZTError openError = message->openFile();
        if (ZTIsPassingShortage(openError)) return false;
        if (openError != nullptr) log(1, "%f message file does not open and is not waited for: %X", id, openError);
        fileOpen = openError == nullptr;
    }
    VTempFileHolder failure = needFailure ? createReceiptFile(message, VDeliveryOutcome::Failed) : nullptr;
    VTempFileHolder success = needSuccess ? createReceiptFile(message, VDeliveryOutcome::Delivered) : nullptr;
    if ((needFailure && failure == nullptr) || (needSuccess && success == nullptr)) {
        if (fileOpen) message->closeFile();
        return false;
    }
    ZBMutableData failureStatus(1024), successStatus(1024);
    ZBMutableData failureText(1024), successText(1024);
    for (doneReport* report = collection->first; report != nullptr; report = report->next) {
        VAddress* address = report->address.get();
        bool delayed = report->outcome == VDeliveryOutcome::Delayed;
        if (fileOpen && delayed) {
            if (address->time > current) (void)address->updateOnDisk(VDeliveryOutcome::Delayed, address->time);
        } else if (fileOpen && (!messageDone || message->keepsFile()) && !report->written) {
            (void)address->updateOnDisk(report->outcome, current);
        }
        if (!reports || delayed) continue;
        if (failure != nullptr && wantsFailureReport(report))
            putReportLine(failureText, report, "Failed to deliver to '^0'", failureStatus);
        else if (success != nullptr && wantsSuccessReport(report, message))
            putReportLine(successText, report,
                          report->outcome == VDeliveryOutcome::Relayed ? "Message sent to '^0'"
                                                                       : "Message delivered to '^0'",
                          successStatus);
    }
    // A failure report that could not be written (a full disk, a failing one) is the sender's
    // only news of the loss: the collection is tried again, and the message kept until it goes
    // out. One too large for a queue file never fits, and goes unsent as before.
    if (failure != nullptr) {
        ZTError failed = submitReceiptFile(message, std::move(failure), failureText, failureStatus,
                                           DequeuerReturnsWholeMessage(message->getOnFaultMode()));
        if (failed != nullptr && failed != ZTUnixError(EFBIG)) {
            if (success != nullptr) VTempFile::discard(std::move(success));
            if (fileOpen) message->closeFile();
            return false;
        }
    }
    // A success report is a courtesy: tried again, it would repeat the failure report above.
    if (success != nullptr) (void)submitReceiptFile(message, std::move(success), successText, successStatus, false);
    if (fileOpen) message->closeFile();
    return true;
}
