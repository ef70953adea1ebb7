// VAccount storage size, quota and alerts: the stored size with its rebuild from the storage,
// the fill percentage without overflow, the quota check and the quota and domain alerts.

// system
#include <climits>
#include <cstring>
#include <string>
#include <utility>

// foundation
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"
#include "foundation/ZTTime.h"

// mailformats
#include "mailformats/MailDates.h"

// domains
#include "domains/VDomainObjects.h"

// this folder
#include "accounts/VAccount.h"

constinit const ZTConstantString VAccount::AccountIsFullError{"account is full (quota exceeded)"};
constinit const ZTConstantString VAccount::AccountDisabledError{"account disabled"};

std::atomic<int> VAccount::percentFull{100};
std::atomic<int> VAccount::percentQuotaAlert{95};
char VAccount::quotaAlertText[200] = "account is over quota";

uint64_t VAccount::getCurrentAccountSize()
{
    ZBRef<ZTObject> stored = ZBRef<ZTObject>::adopt(getInfoForKey(keyStorageUsed.cString()));
    long long value = -1;
    // A figure that is no number (an edited or damaged info file) would read as 0 and let the
    // account past its quota for good.
    (void)storedSizeFigure(stored.get(), value);
    if (value >= 0) return uint64_t(value);
    // A new account (or one whose info is not read yet) has no size stored: that is no damage.
    bool damaged = stored != nullptr;
    if (damaged) log(1, "Account size data damaged, recalculating");
    return recountAccountSize(damaged ? 1 : 5);
}

bool VAccount::storedSizeFigure(const ZTObject* stored, long long& value)
{
    if (stored == nullptr || !ZTString::inClass(stored)) return false;
    const char* p = static_cast<const ZTString*>(stored)->cString();
    const bool negative = *p == '-';
    if (negative) p++;
    long long figure = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++)
        if (digits < 18) figure = figure * 10 + (*p - '0');
    if (digits == 0 || digits > 18 || *p != 0) return false;
    value = negative ? -figure : figure;
    return true;
}

uint64_t VAccount::recountAccountSize(int level)
{
    CountedSizes each;
    uint64_t size = countAccountSize(each);
    ZBRef<ZTString> text =
        ZBRef<ZTString>::adopt(new ZTString(std::to_string(size).c_str(), plainObject));
    {
        ZBLockHolder hold(infoLock);
        countedSizes = std::move(each);
        updateInfoUnderAccountLock(text.get(), keyStorageUsed.cString(), 1);
    }
    log(level, "Account size recalculated: %d", size);
    return size;
}

uint64_t VAccount::countAccountSize(CountedSizes&)
{
    return calculateAccountSize();
}

bool VAccount::settleCountedSize(const std::string& path, uint64_t found)
{
    ZBLockHolder hold(infoLock);
    auto counted = countedSizes.find(path);
    if (counted == countedSizes.end()) return false;
    long long difference = (long long)found - (long long)counted->second;
    countedSizes.erase(counted);
    ZTString* stored = info != nullptr ? info->stringForKey(keyStorageUsed.cString()) : nullptr;
    long long total = 0;
    if (!storedSizeFigure(stored, total)) return false;
    if (difference == 0) return true;
    total += difference;
    log(4, "mailbox size corrected by %d, total=%d", difference, total);
    ZBRef<ZTString> text =
        ZBRef<ZTString>::adopt(new ZTString(std::to_string(total).c_str(), plainObject));
    updateInfoUnderAccountLock(text.get(), keyStorageUsed.cString(), 0);
    return true;
}

void VAccount::forgetCountedSize(const std::string& path)
{
    ZBLockHolder hold(infoLock);
    if (path.empty()) countedSizes.clear();
    else countedSizes.erase(path);
}

void VAccount::getAccountMaxAndCurrentSize(int64_t* max, uint64_t* current)
{
    *max = getLargeSizeSetting(&keyStorageLimit);
    *current = getCurrentAccountSize();
}

int VAccount::getPercentFull()
{
    int64_t limit = getLargeSizeSetting(&keyStorageLimit);
    if (limit < 0) return 0;
    if (limit == 0) return 100;
    uint64_t size = getCurrentAccountSize(), l = uint64_t(limit);
    if (size >= l) return 100;
    if (size <= 99999) return (int)(size * 100 / l);
    return (int)(size / (l / 100));
}

ZTError VAccount::canAddMessage(uint64_t size)
{
    int64_t limit = getLargeSizeSetting(&keyStorageLimit);
    if (limit < 0) return nullptr;
    if (limit == 0) return &AccountDisabledError;
    uint64_t used = getCurrentAccountSize();
    if (size > uint64_t(limit) || used > uint64_t(limit) - size) return &AccountIsFullError;
    return nullptr;
}

const char* VAccount::getAlert(unsigned int& lastSeen, char* text, unsigned int size)
{
    if (size == 0) return nullptr;
    if (lastSeen == 0) (void)getDateInfo(&lastSeen, keyLastSeenAlert.cString());
    VDomain* domain = getDomain();
    if (domain != nullptr && domain->objects().getAlert(lastSeen, nullptr, text, size)) return text;
    int alertAt = percentQuotaAlert.load(std::memory_order_relaxed);
    unsigned int now = ZTGMTNonExactTime();
    if (alertAt >= 0 && getPercentFull() >= alertAt && lastSeen + 600 < now) {
        lastSeen = now;
        size_t n = strnlen(quotaAlertText, sizeof quotaAlertText - 1);
        if (n >= size) n = size - 1;
        memcpy(text, quotaAlertText, n);
        text[n] = 0;
        return text;
    }
    return nullptr;
}

void VAccount::confirmAlert(unsigned int time)
{
    char date[64];
    char* end = PutRFCDateInBuffer(time, 0, date, date + sizeof date - 1);
    *end = 0;
    ZBRef<ZTString> text = ZBRef<ZTString>::adopt(new ZTString(date, plainObject));
    updateInfo(text.get(), keyLastSeenAlert.cString(), 0);
}
