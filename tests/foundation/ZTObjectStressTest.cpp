// Reference counts and the registry under many threads at once.

// system
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

namespace {

// Runs eight threads that retain, release and autorelease one shared object while creating and
// dropping objects of their own, then checks that no count was lost. Each destructor adds to an
// atomic total, and the registry size taken before and after is a second, independent witness.
std::atomic<int> destroyed{0};

class Counted : public ZTObject {
public:
    explicit Counted(autoreleaseMode mode) : ZTObject(mode) {}
    ~Counted() override { destroyed++; }
};

constinit const ZTConstantString SharedConstant{"shared"};

TEST(ZTObjectStress, CountsAndRegistryStayExactAcrossThreads)
{
    constexpr int threads = 8;
    constexpr int rounds = 20000;
    destroyed = 0;
    int registeredBefore = ZTObject::registeredObjects();
    Counted* shared = new Counted(ZTObject::plainObject);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([shared] {
            for (int i = 0; i < rounds; i++) {
                // Ends with each round, releasing the autoreleased object and giving back the
                // reference that retain took on the shared one.
                ZBAutoreleasePool pool;
                shared->retain();
                new Counted(ZTObject::autoreleasedObject);
                Counted* plain = new Counted(ZTObject::plainObject);
                SharedConstant.retain();
                SharedConstant.release();
                // The shared object goes through this thread's pool as well.
                shared->autorelease();
                plain->release();
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(shared->retainCount(), 1);
    EXPECT_EQ(SharedConstant.retainCount(), ZTObject::constantCount);
    // Two private objects die per round: 8 * 20000 * 2 = 320000. The shared one still lives, hence
    // the extra registry entry below.
    EXPECT_EQ(destroyed.load(), threads * rounds * 2);
    EXPECT_EQ(ZTObject::registeredObjects(), registeredBefore + 1);
    shared->release();
    EXPECT_EQ(destroyed.load(), threads * rounds * 2 + 1);
    EXPECT_EQ(ZTObject::registeredObjects(), registeredBefore);
}

}  // namespace
