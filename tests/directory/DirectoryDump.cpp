// pelum_dirdump BASE [DN]: the records of a stopped server's directory read through the
// directory service (the base's storage table and units), printed as one text property list
// dictionary of full DN -> record, for the integration tests. Exit 1 when the search fails.

// system
#include <unistd.h>

#include <cstdio>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTThread.h"

// directory
#include "directory/VDirectory.h"
#include "directory/VDirectoryFile.h"

int main(int argc, char** argv)
{
    if (argc < 2 || chdir(argv[1]) != 0) {
        std::fprintf(stderr, "usage: pelum_dirdump BASE [DN]\n");
        return 2;
    }
    ZTThread::init();
    int status = 0;
    {
        ZBAutoreleasePool pool;
        VDirectory::setUnitKinds(&VDirectoryFile::kind, nullptr);
        VDirectory::init();
        ZTError error = nullptr;
        ZBRef<ZTDictionary> found = ZBRef<ZTDictionary>::adopt(VDirectory::findDirectoryRecords(
            argc > 2 ? argv[2] : "", error, nullptr, false, nullptr, true, 0, nullptr));
        if (!found || error != nullptr) {
            std::fprintf(stderr, "search failed: %s\n", error != nullptr ? error->cString() : "?");
            status = 1;
        }
        if (found) {
            ZBMutableData text(4096);
            found->dumpAsText(text);
            std::fwrite(text.bytes(), 1, text.length(), stdout);
            std::fputc('\n', stdout);
        }
        VDirectory::retire();
        VDirectory::setUnitKinds(nullptr, nullptr);
    }
    return status;
}
