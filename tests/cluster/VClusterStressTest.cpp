// Look-ups of the cluster lists while the settings change: a reader never sees an empty or
// partly read list, nor a named backend missing between two dictionaries that both hold it.

// system
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZBAutoreleasePool.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTStringConv.h"

// kernel
#include "kernel/VSettings.h"
#include "tests/kernel/KernelTestSupport.h"

// cluster
#include "cluster/VCluster.h"

namespace {

// Two lists that both hold first and last; the long one has many ranges between them.
std::string listText(bool longOne)
{
    std::string text = "10.0.0.1\n";
    if (longOne)
        for (int i = 0; i < 40; i++) text += "10.5." + std::to_string(i) + ".0-10.5." + std::to_string(i) + ".9\n";
    return text + "10.9.9.9\n";
}

ZBRef<VSettings> settingsFor(bool longOne)
{
    ZBRef<VSettings> settings = ZBRef<VSettings>::adopt(new VSettings(ZTObject::plainObject));
    settings->addString(listText(longOne).c_str(), &VCluster::keyBackendAddresses);
    settings->addString(listText(!longOne).c_str(), &VCluster::keyFrontendAddresses);
    ZBRef<ZTDictionary> names = ZBRef<ZTDictionary>::adopt(new ZTDictionary(ZTObject::plainObject));
    names->setCStringForKey("10.0.0.1", "b1");
    if (longOne) names->setCStringForKey("10.0.0.2", "b2");
    settings->setObjectForKey(names.get(), &VCluster::keyBackendNames);
    return settings;
}

TEST(ClusterSettingsStress, LookUpsNeverSeeAPartialList)
{
    VCluster::init();
    ZBRef<VSettings> variants[2] = {settingsFor(false), settingsFor(true)};
    ASSERT_EQ(VCluster::restoreSettings(variants[0].get()), nullptr);
    const unsigned int first = ZTStringToInetAddress("10.0.0.1");
    const unsigned int last = ZTStringToInetAddress("10.9.9.9");
    std::atomic<bool> done{false};
    std::atomic<long> misses{0}, looks{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        readers.emplace_back([&] {
            while (!done.load()) {
                if (!VCluster::isClusterAddress(first) || !VCluster::isClusterAddress(last) ||
                    !VCluster::enabledClusterAdminAddress(last) ||
                    VCluster::staticMemberAddress("b1") != first)
                    misses++;
                looks++;
            }
        });
    }
    // On a loaded machine the writes could all be over before a reader first ran.
    for (int waited = 0; looks.load() == 0 && waited < 10000; waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 2000; i++) {
        ZBAutoreleasePool pool;
        ASSERT_EQ(VCluster::restoreSettings(variants[i % 2].get()), nullptr);
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(misses.load(), 0);
    EXPECT_GT(looks.load(), 0);
    VCluster::retire();
}

}  // namespace
