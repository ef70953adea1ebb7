// A local domain's preferences data set and its default WebUser settings, the entry "WebUser".

// system
#include <mutex>

// foundation
#include "foundation/ZBOpened.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTString.h"

// kernel
#include "kernel/VSettings.h"

// directory
#include "directory/VDataSet.h"

// this folder
#include "domains/VDomainLocal.h"

namespace {

// Guards opening, counting and closing of prefs, and makes updates of the WebUser entry run one at
// a time.
std::mutex serviceLock;  // "domain service"

const char webUserPrefsEntryName[] = "WebUser";

}  // namespace

// Opens the data set on first use and keeps it in prefs; a caller gets it with one usage added, or
// null with error set.
VDataSet* VDomainLocal::openPrefsDataSet(ZTError& error, bool create)
{
    error = nullptr;
    std::lock_guard<std::mutex> guard(serviceLock);
    if (prefs.load() == nullptr) {
        ZBRef<ZTString> path = ZBRef<ZTString>::adopt(
            new ZTString(settingsPath("preferences").c_str(), ZTObject::plainObject));
        VDataSet* set = VDataSetFileClass::openSet(path.get(), error);
        // Only a missing data set is created; another failure is returned as it is.
        if (set == nullptr && error == &VDataSet::DataSetNotFoundError && create) {
            error = VDataSetFileClass::createSet(path.get());
            if (error == nullptr) set = VDataSetFileClass::openSet(path.get(), error);
        }
        prefs.store(set);
    }
    VDataSet* set = prefs.load();
    if (set == nullptr) return nullptr;
    error = nullptr;
    // Counted under the lock closePrefsDataSet takes, so the set can't be detached between the
    // load and the count.
    set->incUsage();
    return set;
}

void VDomainLocal::closePrefsDataSet()
{
    std::lock_guard<std::mutex> guard(serviceLock);
    if (VDataSet* set = prefs.exchange(nullptr)) set->close();
}

void VDomainLocal::loadDefaultWebUserSettings()
{
    ZTError error = nullptr;
    ZBRef<ZTDictionary> entry;
    {
        ZBOpened<VDataSet> set(openPrefsDataSet(error, false));
        if (!set) {
            // A missing data set is not logged, and the settings already installed stay. A data
            // set without the entry installs empty settings instead.
            if (error != &VDataSet::DataSetNotFoundError) log(0, "failed to open the domain dataset. %X", error);
            return;
        }
        entry = ZBRef<ZTDictionary>::adopt(set->getEntryAttributesByPattern(webUserPrefsEntryName, "", error));
    }
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(
        entry ? new VSettings(*entry, ZTObject::plainObject) : new VSettings(ZTObject::plainObject));
    this->settings().initDefaultWebUserSettings(settings.get());
}

ZTError VDomainLocal::setDefaultWebUserSettings(VSettings* settings)
{
    ZTError error = nullptr;
    // Opened before serviceLock is taken below: openPrefsDataSet locks that same non-recursive
    // mutex, so the reverse order would deadlock.
    ZBOpened<VDataSet> set(openPrefsDataSet(error, true));
    if (!set) return error;
    // One writer at a time, so the stored entry and the installed object agree.
    std::lock_guard<std::mutex> guard(serviceLock);
    set->beginUpdate();
    error = set->updateEntry(webUserPrefsEntryName, settings, true, nullptr);
    // The update is ended even when updateEntry failed; the first error is the one returned.
    ZTError ended = set->endUpdate();
    if (error == nullptr) error = ended;
    // Installed only once stored.
    if (error == nullptr) this->settings().initDefaultWebUserSettings(settings);
    return error;
}
