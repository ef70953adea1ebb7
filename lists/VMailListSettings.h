// A list's options and info counters as the list object holds them, the keys of its settings
// and info files, and the value-text tables of its enumerated options (entries compared by
// identity). Plain data of one list, read and written under that list's "list lock".
// Errors: none here (VMailList applies and stores them).
#pragma once

// system
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// foundation
#include "foundation/ZTObject.h"

struct VMailListOptions {
    const char* postings;
    const char* distribution;
    const char* subscribe;
    const char* ownerCheck;
    int sizeLimit;
    int firstModerated;
    const char* format;
    const char* charset;
    const char* reply;
    bool confirmation;
    bool checkDigestSubject;
    bool checkCharset;
    bool failureNotification;
    bool keepToAndCc;
    bool feedPrefixMode;
    const char* saveReports;
    const char* saveRequests;
    const char* browse;
    int digestPeriod;
    int digestTimeOfDay;
    int digestSizeLimit;
    int digestMessageLimit;
    const char* digestFormat;
    int fatalWeight;
    int maxBounces;
    int coolOffPeriod;
    int cleanupPeriod;
    int unsubBouncedPeriod;
    bool tillConfirmed;
    bool store;
    int archiveSizeLimit;
    int archiveMessageLimit;
    int archiveSwapPeriod;
    int logLevel;
    char realName[100];

    // The built-in values (a settings file naming none of the keys).
    static VMailListOptions builtIn();
};

struct VMailListInfo {
    int validityID = 0;
    unsigned int lastDigestTime = 1;
    int lastDigestMessage = 0;
    int nextDigestNumber = 1;
    int collectedSize = 0;
    int collectedMessages = 0;
    unsigned int lastCleanup = 0;
    // The digest number whose index went out (0: none yet), so that a digest run that failed
    // after its index sends no second index.
    int indexedDigest = 0;
    // Queue numbers of postings archived but not yet distributed: their retry is not archived
    // again.
    std::vector<uint32_t> undistributed;
    // The latest postings' queue numbers, each with the number of the queue file that sends it
    // on, recorded before that file is submitted (oldest first, at most distributedMemory): a
    // posting read back after a stop that came once its copy was in the queue and before its
    // delivery was recorded is not sent to the subscribers a second time.
    std::vector<std::pair<uint32_t, uint32_t>> distributed;
    static constexpr std::size_t distributedMemory = 32;
    // The digest whose queue file was being submitted: its number, the file's number (0 for
    // none) and the UID of its last message; cleared with the counters it advances, so that a
    // run after a stop that came between the two counts the digest as sent.
    int submittedDigest = 0;
    uint32_t submittedDigestFile = 0;
    int submittedDigestLast = 0;
    // The same for the index of that digest number.
    int submittedIndex = 0;
    uint32_t submittedIndexFile = 0;
    // The list's own key for the marks in its distributions' return paths (hex; empty until
    // the first distribution).
    std::string reportKey;
};

// Settings keys of a list, value texts and their tables.
struct VMailListKeys {
    static const ZTConstantString keyOwnerName, keyLogLevel, keyRealName, keySubscribe,
        keyDistribution, keyOwnerCheck, keyPostings, keyConfirmation, keySizeLimit, keyFormat,
        keyReply, keyCharset, keyBrowse, keyDigestFormat, keyCheckDigestSubject, keyKeepToAndCc,
        keyCheckCharset, keyFirstModerated, keyDigestPeriod, keyDigestTimeOfDay,
        keyDigestSizeLimit, keyDigestMessageLimit, keyMaxBounces, keyFatalWeight,
        keyCoolOffPeriod, keyCleanupPeriod, keyUnsubBouncedPeriod, keyFailureNotification,
        keySaveReports, keySaveRequests, keyArchiveSizeLimit, keyArchiveMessageLimit,
        keyArchiveSwapPeriod, keyStore, keyTillConfirmed;
    static const ZTConstantString keySupplFields, keyFeedSubjectPrefix, keyFeedPrefixMode,
        keyFeedHeader, keyFeedTrailer, keyDigestSubject, keyDigestHeader, keyDigestTrailer,
        keyTOCLine, keyTOCTrailer, keyConfirmationText, keyPolicyText, keyByeByeText,
        keyWarningText;
    static const ZTConstantString keyValidityID, keyLastDigestTime, keyLastDigestMessage,
        keyNextDigestNumber, keyCollectedSize, keyCollectedMessages, keyLastCleanup,
        keyIndexedDigest, keyUndistributed, keyDistributed, keySubmittedDigest, keySubmittedIndex, keyReportKey;

    static const char tNobody[], tSubscribers[], tAnybody[], tDomainOnly[], tLocalOnly[],
        tModeratedSubscription[], tClients[], tOwnerOnly[], tAllModerated[],
        tFromSubscribersOnly[], tFromAnybody[], tPlainTextOnly[], tTextOnly[],
        tTextAlternative[], tAnything[], tToList[], tToSender[], tNo[], tUnparsable[],
        tAccepted[], tRejected[], tAll[], tPlainTextDigest[], tStandardMIMEDigest[],
        tEmbeddedMIMEDigest[], tReturnPath[], tIPAddresses[], tAuthentication[];

    static const char* const subscribeModes[];
    static const char* const postingModes[];
    static const char* const ownerCheckModes[];
    static const char* const formatModes[];
    static const char* const replyModes[];
    static const char* const saveReportModes[];
    static const char* const saveRequestModes[];
    static const char* const browseModes[];
    static const char* const digestFormats[];
    static const char* const distributionModes[];
    static const char* const feedDistributionModes[];
};
