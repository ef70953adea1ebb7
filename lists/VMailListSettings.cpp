// List options: keys, value tables, built-in and new-list values, applying a settings object,
// the CLI's update, and the list info file.

// system
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// mailformats
#include "mailformats/TextProtocol.h"
#include "mailformats/UTF8Converter.h"

// kernel
#include "kernel/Server.h"
#include "kernel/VSettings.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "lists/VMailList.h"
#include "lists/VReportMark.h"

// Turns a list's settings into the option values that VMailList works with, and keeps its digest,
// cleanup and report state in a second file. The key texts and word tables come first, and
// applySettings reads a settings object against them. setSettings applies it straight to the live
// options, while updateSettings first tries a merged copy on scratch options, then stores it and
// makes it current. Longer texts such as headers and trailers are not copied into the options:
// textOption reads them from the settings object on demand. restoreInfo and updateInfo must agree
// on the keys and on the order of numbers inside a value.
#define LIST_KEY(member, text) constinit const ZTConstantString VMailListKeys::member{text}
LIST_KEY(keyOwnerName, "Owner");
LIST_KEY(keyLogLevel, "LogLevel");
LIST_KEY(keyRealName, "RealName");
LIST_KEY(keySubscribe, "Subscribe");
LIST_KEY(keyDistribution, "Distribution");
LIST_KEY(keyOwnerCheck, "OwnerCheck");
LIST_KEY(keyPostings, "Postings");
LIST_KEY(keyConfirmation, "Confirmation");
LIST_KEY(keySizeLimit, "SizeLimit");
LIST_KEY(keyFormat, "Format");
LIST_KEY(keyReply, "Reply");
LIST_KEY(keyCharset, "Charset");
LIST_KEY(keyBrowse, "Browse");
LIST_KEY(keyDigestFormat, "DigestFormat");
LIST_KEY(keyCheckDigestSubject, "CheckDigestSubject");
LIST_KEY(keyKeepToAndCc, "KeepToAndCc");
LIST_KEY(keyCheckCharset, "CheckCharset");
LIST_KEY(keyFirstModerated, "FirstModerated");
LIST_KEY(keyDigestPeriod, "DigestPeriod");
LIST_KEY(keyDigestTimeOfDay, "DigestTimeOfDay");
LIST_KEY(keyDigestSizeLimit, "DigestSizeLimit");
LIST_KEY(keyDigestMessageLimit, "DigestMessageLimit");
LIST_KEY(keyMaxBounces, "MaxBounces");
LIST_KEY(keyFatalWeight, "FatalWeight");
LIST_KEY(keyCoolOffPeriod, "CoolOffPeriod");
LIST_KEY(keyCleanupPeriod, "CleanupPeriod");
LIST_KEY(keyUnsubBouncedPeriod, "UnsubBouncedPeriod");
LIST_KEY(keyFailureNotification, "FailureNotification");
LIST_KEY(keySaveReports, "SaveReports");
LIST_KEY(keySaveRequests, "SaveRequests");
LIST_KEY(keyArchiveSizeLimit, "ArchiveSizeLimit");
LIST_KEY(keyArchiveMessageLimit, "ArchiveMessageLimit");
LIST_KEY(keyArchiveSwapPeriod, "ArchiveSwapPeriod");
LIST_KEY(keyStore, "Store");
LIST_KEY(keyTillConfirmed, "TillConfirmed");
LIST_KEY(keySupplFields, "SupplFields");
// The stored word differs from the member's name here, as it does for keyByeByeText,
// keyUndistributed and keyDistributed. The word is what the files hold, so changing it would leave
// values already stored under a key nobody reads.
LIST_KEY(keyFeedSubjectPrefix, "FeedSubject");
LIST_KEY(keyFeedPrefixMode, "FeedPrefixMode");
LIST_KEY(keyFeedHeader, "FeedHeader");
LIST_KEY(keyFeedTrailer, "FeedTrailer");
LIST_KEY(keyDigestSubject, "DigestSubject");
LIST_KEY(keyDigestHeader, "DigestHeader");
LIST_KEY(keyDigestTrailer, "DigestTrailer");
LIST_KEY(keyTOCLine, "TOCLine");
LIST_KEY(keyTOCTrailer, "TOCTrailer");
LIST_KEY(keyConfirmationText, "ConfirmationText");
LIST_KEY(keyPolicyText, "PolicyText");
LIST_KEY(keyByeByeText, "ByeText");
LIST_KEY(keyWarningText, "WarningText");
// From here on the keys belong to the info file, which restoreInfo reads and updateInfo writes;
// applySettings looks at none of them.
LIST_KEY(keyValidityID, "ValidityID");
LIST_KEY(keyLastDigestTime, "LastDigestTime");
LIST_KEY(keyLastDigestMessage, "LastDigestMessage");
LIST_KEY(keyIndexedDigest, "IndexedDigest");
LIST_KEY(keyUndistributed, "UndistributedPostings");
LIST_KEY(keyDistributed, "DistributedPostings");
LIST_KEY(keySubmittedDigest, "SubmittedDigest");
LIST_KEY(keySubmittedIndex, "SubmittedIndex");
LIST_KEY(keyReportKey, "ReportKey");
LIST_KEY(keyNextDigestNumber, "NextDigestNumber");
LIST_KEY(keyCollectedSize, "CollectedSize");
LIST_KEY(keyCollectedMessages, "CollectedMessages");
LIST_KEY(keyLastCleanup, "LastCleanup");
#undef LIST_KEY

// Options point at these arrays and are compared by address, as report() does with saveReports and
// tNo. An equal text held in another array would not match, so a new value needs its constant here
// and an entry in its table.
const char VMailListKeys::tNobody[] = "nobody";
const char VMailListKeys::tSubscribers[] = "subscribers";
const char VMailListKeys::tAnybody[] = "anybody";
const char VMailListKeys::tDomainOnly[] = "this domain only";
const char VMailListKeys::tLocalOnly[] = "locals only";
const char VMailListKeys::tModeratedSubscription[] = "moderated";
const char VMailListKeys::tClients[] = "clients";
const char VMailListKeys::tOwnerOnly[] = "from owner only";
// The same text as tModeratedSubscription but a separate array with its own address: this one
// belongs to postingModes, the other to subscribeModes, and neither can stand in for the other in
// a comparison.
const char VMailListKeys::tAllModerated[] = "moderated";
const char VMailListKeys::tFromSubscribersOnly[] = "from subscribers";
const char VMailListKeys::tFromAnybody[] = "from anybody";
const char VMailListKeys::tPlainTextOnly[] = "plain text only";
const char VMailListKeys::tTextOnly[] = "text only";
const char VMailListKeys::tTextAlternative[] = "text alternative";
const char VMailListKeys::tAnything[] = "anything";
const char VMailListKeys::tToList[] = "to List";
const char VMailListKeys::tToSender[] = "to Sender";
const char VMailListKeys::tNo[] = "no";
// Under this mode report() drops a report once it is fully processed and keeps the rest, including
// those not tied to a distribution of the list.
const char VMailListKeys::tUnparsable[] = "unprocessed";
const char VMailListKeys::tAccepted[] = "accepted";
const char VMailListKeys::tRejected[] = "rejected";
const char VMailListKeys::tAll[] = "all";
const char VMailListKeys::tPlainTextDigest[] = "plain text";
const char VMailListKeys::tStandardMIMEDigest[] = "standard MIME";
const char VMailListKeys::tEmbeddedMIMEDigest[] = "embedded MIME";
const char VMailListKeys::tReturnPath[] = "Return-Path";
const char VMailListKeys::tIPAddresses[] = "IP Addresses";
const char VMailListKeys::tAuthentication[] = "Authentication";

// Each table ends with a null pointer, since applySettings hands it over without a length. A table
// without that end would be read past its last word.
const char* const VMailListKeys::subscribeModes[] = {tNobody, tModeratedSubscription, tDomainOnly,
                                                     tLocalOnly, tAnybody, nullptr};
const char* const VMailListKeys::postingModes[] = {tOwnerOnly, tAllModerated, tFromSubscribersOnly,
                                                   tFromAnybody, nullptr};
const char* const VMailListKeys::ownerCheckModes[] = {tReturnPath, tIPAddresses, tAuthentication,
                                                      nullptr};
const char* const VMailListKeys::formatModes[] = {tPlainTextOnly, tTextOnly, tTextAlternative,
                                                  tAnything, nullptr};
const char* const VMailListKeys::replyModes[] = {tToList, tToSender, nullptr};
const char* const VMailListKeys::saveReportModes[] = {tNo, tUnparsable, tAll, nullptr};
const char* const VMailListKeys::saveRequestModes[] = {tNo, tAccepted, tRejected, tAll, nullptr};
const char* const VMailListKeys::browseModes[] = {tNobody, tSubscribers, tClients, tAnybody, nullptr};
const char* const VMailListKeys::digestFormats[] = {tPlainTextDigest, tStandardMIMEDigest,
                                                    tEmbeddedMIMEDigest, nullptr};
const char* const VMailListKeys::distributionModes[] = {
    VMailList::feedOperation, VMailList::digestOperation, VMailList::indexOperation,
    VMailList::nullOperation, VMailList::bannedOperation, nullptr};
// The choice for a list that does not store messages: digest and index are left out. applySettings
// picks between this table and the one above.
const char* const VMailListKeys::feedDistributionModes[] = {
    VMailList::feedOperation, VMailList::nullOperation, VMailList::bannedOperation, nullptr};

namespace {

// The largest 32-bit int. It is the upper bound for the numeric options, and restoreInfo tests
// against it before it turns an unsigned number into an int.
constexpr int maxInt = 2147483647;

// Goes into a new list's settings with its ^ marks as they stand; no code in this file replaces
// them. The same holds for the texts below.
const char feedTrailer[] =
    "#############################################################\n"
    "This message is sent to you because you are subscribed to\n"
    "  the mailing list <^N@^D>.\n"
    "To unsubscribe, E-mail to: <^N-off@^D>\n"
    "To switch to the DIGEST mode, E-mail to <^N-digest@^D>\n"
    "To switch to the INDEX mode, E-mail to <^N-index@^D>\n"
    "Send administrative queries to  <^N-request@^D>\n";
const char tocTrailer[] =
    "This digest is sent to you because you are subscribed to\n"
    "  the mailing list <^N@^D>.\n"
    "To unsubscribe, E-mail to: <^N-off@^D>\n"
    "To switch to the FEED mode, E-mail to <^N-feed@^D>\n"
    "Send administrative queries to  <^N-request@^D>\n";
const char confirmationText[] =
    "This is an automated message from the\n"
    "  <^N@^D> mailing list manager\n"
    "\n"
    "Somebody (probably you) have requested the ^P operation\n"
    "  for your <^A> address\n"
    "\n"
    "If you want to confirm this operation,\n"
    "  use the Reply command in your mailer.\n"
    "\n"
    "Check that the Subject of the reply message contains\n"
    "  the confirmation ID: ^I,\n"
    "  the reply is directed to <^N-^O@^D>,\n"
    "  and the 'From' address of your reply is <^A>.\n"
    "\n"
    "If you do not want to confirm the requested operation, simply do nothing\n"
    "\n"
    "All requests about this mailing list\n"
    "  should be sent to <^N-request@^D>\n"
    "\n";
const char policyText[] =
    "This is an automated message from the\n"
    "  <^N@^D> mailing list manager\n"
    "\n"
    "You are subscribed to \"^E\" <^N@^D>\n"
    "  as <^A>\n"
    "\n"
    "To unsubscribe, send any message to: <^N-off@^D>\n"
    "To switch to the FEED mode,\n"
    "  send any message to <^N-feed@^D>\n"
    "To switch to the DIGEST mode,\n"
    "  send any message to <^N-digest@^D>\n"
    "To switch to the INDEX mode,\n"
    "  send any message to <^N-index@^D>\n"
    "Send administrative queries to <^N-request@^D>\n";
const char byeText[] =
    "Your address <^A> has been removed from the\n"
    "  <^N@^D> mailing list\n"
    "\n"
    "Thank you for being with us, and please come back soon\n";
const char warningText[] =
    "This is an automated message from the\n"
    "  <^N@^D> mailing list manager\n"
    "\n"
    "List messages sent to your address <^A> have bounced.\n"
    "\n"
    "If you read this message, your mail system has been probably fixed.\n"
    "\n"
    "To clear the bounce counter and to prevent automatic cancelation of\n"
    "  your subscription, use the Reply command in your mailer.\n"
    "\n"
    "Check that the Subject of the reply message contains\n"
    "  the confirmation ID: ^I,\n"
    "  and the reply is directed to <^N-^O@^D>,\n"
    "  and the 'From' address of your reply is <^A>.\n"
    "\n"
    "All requests about this mailing list\n"
    "  should be sent to <^N-request@^D>\n"
    "\n";

// Compacts the title in place, dropping control characters, parentheses, double quotes and
// backslashes, which have a syntax of their own in mail headers. For example, Dev (EU) "A" becomes
// Dev EU A. The write position never passes the read position, so no second buffer is needed.
void cleanRealName(char* text)
{
    char* out = text;
    for (char* in = text; *in != 0; in++) {
        // Where plain char is signed, bytes from 0x80 up are negative and would fall under the
        // control character test; the cast keeps the bytes of UTF-8 characters in the title.
        unsigned char c = static_cast<unsigned char>(*in);
        if (c < ' ' || c == 0x7F || c == '(' || c == ')' || c == '"' || c == '\\') continue;
        *out++ = *in;
    }
    *out = 0;
}

// Applies a settings object to a set of option values in the fixed order; every key is read
// even after a failure, and a rejected value leaves its option as it was.
bool applySettings(const VSettings& s, VMailListOptions& o)
{
    using K = VMailListKeys;
    // The results are gathered with &= because it evaluates its right side whatever ok already
    // holds; && would stop reading at the first refused value.
    bool ok = true;
    ok &= s.getLogLevel(&o.logLevel, &K::keyLogLevel);
    ok &= s.getBoolean(&o.store, &K::keyStore);
    ok &= s.getBoolean(&o.confirmation, &K::keyConfirmation);
    ok &= s.getBoolean(&o.checkDigestSubject, &K::keyCheckDigestSubject);
    ok &= s.getBoolean(&o.keepToAndCc, &K::keyKeepToAndCc);
    ok &= s.getBoolean(&o.feedPrefixMode, &K::keyFeedPrefixMode);
    ok &= s.getBoolean(&o.checkCharset, &K::keyCheckCharset);
    ok &= s.getEnum(&o.postings, K::postingModes, &K::keyPostings);
    // Store has to be read before this line, because its new value picks the table. If one
    // settings object turns Store off and asks for digest, digest is looked up in the shorter
    // table and is not there.
    ok &= s.getEnum(&o.distribution, o.store ? K::distributionModes : K::feedDistributionModes,
                    &K::keyDistribution);
    ok &= s.getEnum(&o.subscribe, K::subscribeModes, &K::keySubscribe);
    ok &= s.getEnum(&o.ownerCheck, K::ownerCheckModes, &K::keyOwnerCheck);
    ok &= s.getEnum(&o.format, K::formatModes, &K::keyFormat);
    ok &= s.getEnum(&o.reply, K::replyModes, &K::keyReply);
    ok &= s.getEnum(&o.charset, KnownCharsets, &K::keyCharset);
    ok &= s.getEnum(&o.digestFormat, K::digestFormats, &K::keyDigestFormat);
    ok &= s.getEnum(&o.browse, K::browseModes, &K::keyBrowse);
    // The lower bound of -1 admits the value that builtIn gives this option; the digest and
    // archive sizes below follow the same pattern.
    ok &= s.getSize(&o.sizeLimit, -1, maxInt, &K::keySizeLimit);
    ok &= s.getInt(&o.firstModerated, -1, maxInt, &K::keyFirstModerated);
    ok &= s.getTimeDelta(&o.digestPeriod, 0, 15552000, &K::keyDigestPeriod);
    ok &= s.getTimeDelta(&o.digestTimeOfDay, 0, 86400, &K::keyDigestTimeOfDay);
    ok &= s.getSize(&o.digestSizeLimit, -1, maxInt, &K::keyDigestSizeLimit);
    ok &= s.getInt(&o.digestMessageLimit, 1, maxInt, &K::keyDigestMessageLimit);
    ok &= s.getSize(&o.archiveSizeLimit, -1, maxInt, &K::keyArchiveSizeLimit);
    ok &= s.getInt(&o.archiveMessageLimit, 0, maxInt, &K::keyArchiveMessageLimit);
    ok &= s.getInt(&o.archiveSwapPeriod, -1, maxInt, &K::keyArchiveSwapPeriod);
    // The title is read into a copy that starts as the current one, so a refused value leaves
    // o.realName untouched even if the buffer has been written to.
    char realName[100];
    std::memcpy(realName, o.realName, sizeof realName);
    if (s.getString(realName, sizeof realName, &K::keyRealName)) {
        realName[sizeof realName - 1] = 0;
        // A longer title is cut to the buffer, not inside a character: pages and headers would
        // show half of one.
        DropCutUTF8CharacterIfFull(realName, sizeof realName);
        // Cleaning follows the check for a cut character, which goes by a full buffer. Removing
        // characters first would shorten the text, and a title cut at the end of the buffer would
        // no longer look full.
        cleanRealName(realName);
        std::memcpy(o.realName, realName, sizeof realName);
    } else {
        // A refused title is just noted, and the reading goes on with the bounce options.
        ok = false;
    }
    // processBounce adds this weight to the counter for a fatal failure and 1 for another, so the
    // lower bound of 1 keeps a fatal bounce from counting less than a temporary one.
    ok &= s.getInt(&o.fatalWeight, 1, maxInt, &K::keyFatalWeight);
    // With 0, the first bounce that counts already unsubscribes: the counter becomes at least 1,
    // which is not below the limit.
    ok &= s.getInt(&o.maxBounces, 0, maxInt, &K::keyMaxBounces);
    // Once the counter stands at 1 or more, processBounce ignores further bounces until this much
    // time has passed since the last counted one. The lower bound means the pause cannot be set to
    // nothing.
    ok &= s.getTimeDelta(&o.coolOffPeriod, 3600, 864000, &K::keyCoolOffPeriod);
    ok &= s.getTimeDelta(&o.cleanupPeriod, 3600, 864000, &K::keyCleanupPeriod);
    ok &= s.getTimeDelta(&o.unsubBouncedPeriod, 3600, 2592000, &K::keyUnsubBouncedPeriod);
    ok &= s.getEnum(&o.saveReports, K::saveReportModes, &K::keySaveReports);
    ok &= s.getBoolean(&o.failureNotification, &K::keyFailureNotification);
    ok &= s.getEnum(&o.saveRequests, K::saveRequestModes, &K::keySaveRequests);
    // When set, processBounce counts no further bounce while the counter is 1 or more, however
    // long ago the last one was; the counter has to be cleared first.
    ok &= s.getBoolean(&o.tillConfirmed, &K::keyTillConfirmed);
    // False means that at least one value was refused, yet the accepted ones before and after it
    // are already in o. A caller that needs all or nothing passes a scratch copy, as
    // updateSettings does.
    return ok;
}

// Queue numbers written as decimal words separated by blanks; a word that does not read
// ends the list.
void readNumbers(const char* numbers, std::vector<uint32_t>& out)
{
    // Null or empty text adds nothing. The numbers are appended, so a caller that reuses its
    // vector clears it first. For example, "12 0 x 7" adds 12, passes over 0 and stops at x, so 7
    // is not read.
    for (const char* p = numbers; p != nullptr && *p != 0;) {
        char* end = nullptr;
        unsigned long number = std::strtoul(p, &end, 10);
        // strtoul leaves end at p when it finds no digits; without this exit the loop would stand
        // still on the same word for good.
        if (end == p) break;
        // A number too large for 32 bits is dropped, since cutting it down would turn it into some
        // other queue number. Zero is dropped as well: in the info fields a file number of 0
        // stands for none.
        if (number != 0 && number <= 0xFFFFFFFFul) out.push_back(uint32_t(number));
        p = end;
    }
}

// The inverse of readNumbers for numbers other than zero: 12 and 7 become "12 7". An empty vector
// gives an empty text, and the callers with a variable count test for that and leave the key out.
std::string numbersText(const std::vector<uint32_t>& numbers)
{
    std::string text;
    for (uint32_t number : numbers) text += (text.empty() ? "" : " ") + std::to_string(number);
    return text;
}

}  // namespace

// The values that hold before any settings are applied. updateSettings starts its trial from them,
// so the outcome of a check does not depend on the list's live options.
VMailListOptions VMailListOptions::builtIn()
{
    using K = VMailListKeys;
    // The empty braces zero the whole structure first, so an option that gets no line below starts
    // as 0, false or null and not as leftover memory.
    VMailListOptions o{};
    o.postings = K::tFromSubscribersOnly;
    o.distribution = VMailList::feedOperation;
    o.subscribe = K::tNobody;
    o.ownerCheck = K::tIPAddresses;
    o.sizeLimit = -1;
    o.firstModerated = 0;
    o.format = K::tTextOnly;
    o.charset = KnownCharsets[1];  // "ISO-8859-1"
    o.reply = K::tToList;
    o.confirmation = true;
    o.checkDigestSubject = true;
    o.checkCharset = false;
    o.failureNotification = true;
    o.keepToAndCc = false;
    o.feedPrefixMode = false;
    o.saveReports = K::tUnparsable;
    o.saveRequests = K::tAccepted;
    o.browse = K::tNobody;
    o.digestPeriod = 86400;
    o.digestTimeOfDay = 18000;
    o.digestSizeLimit = -1;
    o.digestMessageLimit = 100;
    o.digestFormat = K::tStandardMIMEDigest;
    // With these defaults one fatal bounce is enough: the counter goes from 0 to 20, which is not
    // below maxBounces, 5. Temporary bounces add 1 each, so four are counted and the fifth
    // unsubscribes; as each has to wait out coolOffPeriod after the one before, that takes at
    // least 4 x 28800 = 115200.
    o.fatalWeight = 20;
    o.maxBounces = 5;
    o.coolOffPeriod = 28800;
    o.cleanupPeriod = 86400;
    o.unsubBouncedPeriod = 604800;
    o.tillConfirmed = false;
    o.store = true;
    o.archiveSizeLimit = -1;
    o.archiveMessageLimit = maxInt;
    o.archiveSwapPeriod = -1;
    o.logLevel = LogEverything ? 5 : 3;
    o.realName[0] = 0;
    return o;
}

// Writes explicit values into a new list's settings, some of them unlike builtIn: Subscribe is
// "anybody" here and "nobody" there, SizeLimit 30720 and not -1. The texts have no counterpart in
// builtIn, so a list without them in its settings gets no default from there.
void VMailList::setInitialOptions(VSettings* s)
{
    s->addString(tAnybody, &keySubscribe);
    s->addSize(30720, &keySizeLimit);
    s->addSize(102400, &keyDigestSizeLimit);
    s->addInt(100, &keyDigestMessageLimit);
    s->addSize(20971520, &keyArchiveSizeLimit);
    s->addInt(1000, &keyArchiveMessageLimit);
    s->addString("^N Digest #^X", &keyDigestSubject);
    s->addString("        ^E Digest #^X\n", &keyDigestHeader);
    s->addString("^X02) ^S80\n    by ^F", &keyTOCLine);
    s->addString(tocTrailer, &keyTOCTrailer);
    s->addString(feedTrailer, &keyFeedTrailer);
    s->addString(confirmationText, &keyConfirmationText);
    s->addString(policyText, &keyPolicyText);
    s->addString(byeText, &keyByeByeText);
    s->addString(warningText, &keyWarningText);
}

// Applies the values to the live options one by one, so after false the accepted ones are in force
// and the refused ones keep their former value. A null object changes nothing and counts as
// success.
bool VMailList::setSettings(VSettings* s)
{
    if (s == nullptr) return true;
    bool ok = applySettings(*s, options);
    // LogEverything raises the working level alone; options.logLevel keeps what the settings gave.
    logLevel = LogEverything ? 5 : options.logLevel;
    return ok;
}

// The caller gets a new object of its own, so changing it does not change the list; updateSettings
// is the way to do that. The list must already have its settings here, as they are copied without
// a null test.
VSettings* VMailList::getSettings() const { return new VSettings(*settings); }

// Null while the list has no settings. Use the result at once and do not keep it across
// updateSettings, which releases the settings object it was read from.
const char* VMailList::textOption(const ZTString* key) const
{
    return settings != nullptr ? settings->cStringForKey(key) : nullptr;
}

// Merges the changes into a copy of the settings, checks the result, stores it and then puts it
// into force. Keys that are not mentioned carry over. On a refused value or a failed write the
// error is returned, and the list goes on with its former settings object and options.
ZTError VMailList::updateSettings(ZTDictionary* changes)
{
    if (changes == nullptr) return nullptr;
    ZBRef<VSettings> merged = ZBRef<VSettings>::adopt(new VSettings(*settings));
    for (unsigned int i = 0; i < changes->count(); i++) {
        const char* key = changes->keyAtIndex(i);
        // The owner changes only with the owner account's rename.
        if (strcasecmp(key, keyOwnerName.cString()) == 0) continue;
        ZTObject* value = changes->objectAtIndex(i);
        // The word Default, in any letter case, takes the key out of the merged settings instead
        // of storing the word as a value. The class test comes first because a value may be some
        // other kind of object, which must not be cast to a string.
        if (ZTString::inClass(value) &&
            static_cast<ZTString*>(value)->isEqualToCStringNoCase("Default"))
            merged->removeObjectForKey(key);
        else
            merged->setObjectForKey(value, key);
    }
    // Checked on a scratch copy of the options: a refused value changes nothing anywhere.
    VMailListOptions trial = VMailListOptions::builtIn();
    // Nothing has been touched at this point: the list still has its old settings, and the merged
    // copy goes away with its reference.
    if (!applySettings(*merged, trial)) return &ParameterErrorCode;
    // storeSettings writes whatever the settings member points to, so the new object has to be in
    // place before the call. The old one is held unreleased so that it can be put back if the
    // write fails.
    VSettings* old = settings;
    settings = merged.pass();
    if (ZTError error = storeSettings()) {
        ZTObject::release(settings);
        settings = old;
        return error;
    }
    // Released only now that the file is written. The live options follow last, so they never run
    // ahead of what is stored.
    ZTObject::release(old);
    (void)setSettings(settings);
    log(2, "settings are modified");
    return nullptr;
}

// Writes the current settings member, so a caller with new settings installs them first and undoes
// that itself if an error comes back.
ZTError VMailList::storeSettings()
{
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(filePath(SettingsExtension.cString()).c_str(), plainObject));
    return settings->storeInFile(path.get());
}

// Reads back what updateInfo wrote. A missing file or a refused number is logged once at the end
// and the list carries on with the values that could be read, the others staying at their
// defaults.
void VMailList::restoreInfo()
{
    // Starts from a fresh structure, which also empties the vectors that are appended to below; a
    // second call would otherwise double their entries.
    info = VMailListInfo{};
    std::string path = filePath(InfoExtension);
    bool ok = ZTFileManager::fileExistsAtPath(path.c_str());
    if (ok) {
        ZBRef<ZTString> file = ZBRef<ZTString>::adopt(new ZTString(path.c_str(), plainObject));
        ZBRef<VSettings> s = ZBRef<VSettings>::adopt(VSettings::settingsWithFile(file.get(), plainObject));
        ok &= s->getInt(&info.validityID, 0, maxInt, &keyValidityID);
        ok &= s->getInt(&info.lastDigestMessage, 0, maxInt, &keyLastDigestMessage);
        ok &= s->getDate(&info.lastDigestTime, &keyLastDigestTime);
        ok &= s->getInt(&info.nextDigestNumber, 0, maxInt, &keyNextDigestNumber);
        ok &= s->getInt(&info.collectedSize, 0, maxInt, &keyCollectedSize);
        ok &= s->getInt(&info.collectedMessages, 0, maxInt, &keyCollectedMessages);
        ok &= s->getDate(&info.lastCleanup, &keyLastCleanup);
        ok &= s->getInt(&info.indexedDigest, 0, maxInt, &keyIndexedDigest);
        // Number lists and the report key do not take part in ok: text that does not parse
        // shortens the list or leaves the field unset, without a log line.
        readNumbers(s->cStringForKey(&keyUndistributed), info.undistributed);
        // Posting and copy, one pair after the other.
        std::vector<uint32_t> numbers;
        readNumbers(s->cStringForKey(&keyDistributed), numbers);
        // "101 205 102 206" becomes the pairs (101, 205) and (102, 206). The i + 1 test leaves out
        // a last number that has no partner.
        for (std::size_t i = 0; i + 1 < numbers.size(); i += 2) info.distributed.emplace_back(numbers[i], numbers[i + 1]);
        // readNumbers appends, so without this the numbers of the pairs would still be there and
        // spoil the count tested next.
        numbers.clear();
        readNumbers(s->cStringForKey(&keySubmittedDigest), numbers);
        // Taken whole or not at all, in the order digest, file, last message: "7 5012 96" gives
        // digest 7, file 5012 and last message 96. The first and third go into int fields and must
        // fit them; the file number stays unsigned and needs no such test.
        if (numbers.size() == 3 && numbers[0] <= unsigned(maxInt) && numbers[2] <= unsigned(maxInt)) {
            info.submittedDigest = int(numbers[0]);
            info.submittedDigestFile = numbers[1];
            info.submittedDigestLast = int(numbers[2]);
        }
        numbers.clear();
        readNumbers(s->cStringForKey(&keySubmittedIndex), numbers);
        if (numbers.size() == 2 && numbers[0] <= unsigned(maxInt)) {
            info.submittedIndex = int(numbers[0]);
            info.submittedIndexFile = numbers[1];
        }
        // A key of the wrong form leaves the field empty, and reportReturnPath then makes and
        // saves a new one. Reports to return paths marked with the former key no longer match
        // after that, so their bounces are not counted.
        if (const char* key = s->cStringForKey(&keyReportKey); key != nullptr && IsReportKey(key)) info.reportKey = key;
    }
    if (!ok) log(0, "Failed to restore the Info");
}

// Builds the file anew from info each time, so state that has ended disappears from it simply by
// not being added. A failed write is logged and not returned; the values stay in memory and go out
// with the next call.
void VMailList::updateInfo()
{
    ZBRef<VSettings> s = ZBRef<VSettings>::adopt(new VSettings(plainObject));
    s->addInt(info.validityID, &keyValidityID);
    s->addDate(info.lastDigestTime, &keyLastDigestTime);
    s->addInt(info.lastDigestMessage, &keyLastDigestMessage);
    s->addInt(info.nextDigestNumber, &keyNextDigestNumber);
    s->addInt(info.collectedSize, &keyCollectedSize);
    s->addInt(info.collectedMessages, &keyCollectedMessages);
    // None yet is left out: the time 0 is written as a date that does not read back, and the
    // next start would report the file as damaged.
    if (info.lastCleanup != 0) s->addDate(info.lastCleanup, &keyLastCleanup);
    // Written only while in use, so that files of lists that never needed them stay as they were.
    if (info.indexedDigest != 0) s->addInt(info.indexedDigest, &keyIndexedDigest);
    if (!info.undistributed.empty()) s->addString(numbersText(info.undistributed).c_str(), &keyUndistributed);
    if (!info.distributed.empty()) {
        std::vector<uint32_t> numbers;
        // Flattened with the posting before its copy, the order in which restoreInfo pairs the
        // numbers up again.
        for (auto [posting, copy] : info.distributed) numbers.insert(numbers.end(), {posting, copy});
        s->addString(numbersText(numbers).c_str(), &keyDistributed);
    }
    // The file number tells whether a digest was submitted; while it is 0 the other two numbers
    // mean nothing and the key is left out.
    if (info.submittedDigestFile != 0) {
        // The order is fixed by restoreInfo, which takes the numbers by position and expects
        // exactly three.
        std::vector<uint32_t> numbers{uint32_t(info.submittedDigest), info.submittedDigestFile,
                                      uint32_t(info.submittedDigestLast)};
        s->addString(numbersText(numbers).c_str(), &keySubmittedDigest);
    }
    if (info.submittedIndexFile != 0)
        s->addString(numbersText({uint32_t(info.submittedIndex), info.submittedIndexFile}).c_str(), &keySubmittedIndex);
    // Has to be kept across restarts: reports may arrive long after a distribution went out, and
    // report() checks their marks against this key.
    if (!info.reportKey.empty()) s->addString(info.reportKey.c_str(), &keyReportKey);
    ZBRef<ZTString> path = ZBRef<ZTString>::adopt(new ZTString(filePath(InfoExtension).c_str(), plainObject));
    if (ZTError error = s->storeInFile(path.get())) log(0, "Failed to update the Info. %X", error);
}
