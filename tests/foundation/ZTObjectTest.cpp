// Reference counts, pools, constants, the registry, ZBRef and the raw buffers.

// system
#include <gtest/gtest.h>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// foundation
#include "foundation/ZTData.h"
#include "foundation/ZTError.h"
#include "foundation/ZTLog.h"
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

namespace {

// Exercises object lifetime: pools, constants, the registry, reference holders and raw buffers.
// Probes add their tag to one global list when destroyed, and a console sink collects logged text
// in another global, so a test can compare who died, in which order, and what was reported. The
// fixture empties both records and installs the sink before each of its tests, and removes the
// sink afterwards.
std::string console;
void captureConsole(const char* text, unsigned length)
{
    // Appends by length, so the text handed to the sink need not end in a NUL.
    console.append(text, length);
}

std::vector<int> destroyedOrder;

// Leaves its tag behind when destroyed, so a test learns of the death without touching the freed
// object.
class Probe : public ZTObject {
public:
    Probe(int tag, autoreleaseMode mode) : ZTObject(mode), tag(tag) {}
    ~Probe() override { destroyedOrder.push_back(tag); }
    int intValue() const override { return tag; }
    int tag;
};

// constinit makes the compiler reject the object if it would need start-up code, so it exists
// before any test runs.
constinit const ZTConstantString ProbeFailedError{"probe failed"};

// An error is the address of a constant string and nullptr means success, so errors are compared
// as pointers.
ZTError failing(bool fail)
{
    return fail ? &ProbeFailedError : nullptr;
}

// reached tells how far the function got: 0 when the first step fails, 1 when the second does. The
// second step fails on each call, so 2 is not stored.
ZTError tryTwice(bool firstFails, int* reached)
{
    ZT_TRY(failing(firstFails));
    *reached = 1;
    ZT_TRY(failing(true));
    *reached = 2;
    return nullptr;
}

class ZTObjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        console.clear();
        destroyedOrder.clear();
        ZTSetConsoleSink(captureConsole);
        ZTObject::checkAutorelease = true;
    }
    void TearDown() override
    {
        ZTSetConsoleSink(nullptr);
        // One test turns this global check off; setting it again here keeps that from reaching
        // later tests, even if that test ends early.
        ZTObject::checkAutorelease = true;
    }
};

TEST_F(ZTObjectTest, AutoreleasedObjectDiesWithItsPoolUnlessRetained)
{
    Probe* kept;
    {
        ZBAutoreleasePool pool;
        new Probe(1, ZTObject::autoreleasedObject);
        kept = new Probe(2, ZTObject::autoreleasedObject);
        // The object now has two references. The pool gives up one at its end, so a count of 1 is
        // left for the explicit release.
        kept->retain();
        EXPECT_TRUE(destroyedOrder.empty());
    }
    EXPECT_EQ(destroyedOrder, std::vector<int>{1});
    EXPECT_EQ(kept->retainCount(), 1);
    kept->release();
    EXPECT_EQ(destroyedOrder, (std::vector<int>{1, 2}));
    EXPECT_EQ(console, "");
}

TEST_F(ZTObjectTest, PlainObjectNeedsOneReleasePerReference)
{
    Probe* p = new Probe(1, ZTObject::plainObject);
    p->retain();
    EXPECT_EQ(p->retainCount(), 2);
    p->release();
    EXPECT_TRUE(destroyedOrder.empty());
    p->release();
    EXPECT_EQ(destroyedOrder, std::vector<int>{1});
}

TEST_F(ZTObjectTest, ConstantsIgnoreRetainAndRelease)
{
    const ZTConstantString* heapConstant = new ZTConstantString("immortal");
    for (int i = 0; i < 5; i++) {
        // Neither a constant on the heap nor a static one is counted, so five releases without a
        // retain change nothing.
        heapConstant->release();
        ProbeFailedError.release();
    }
    heapConstant->retain();
    EXPECT_EQ(heapConstant->retainCount(), ZTObject::constantCount);
    EXPECT_EQ(ProbeFailedError.retainCount(), ZTObject::constantCount);
    EXPECT_STREQ(heapConstant->cString(), "immortal");
    Probe* constantProbe = new Probe(9, ZTObject::constantObject);
    constantProbe->release();
    EXPECT_EQ(constantProbe->retainCount(), 10000);
    EXPECT_TRUE(destroyedOrder.empty());
}

TEST_F(ZTObjectTest, ReleasingAPooledObjectToZeroIsReportedAndItSurvivesItsPool)
{
    {
        ZBAutoreleasePool pool;
        Probe* p = new Probe(7, ZTObject::autoreleasedObject);
        // This drops the only reference while the pool still lists the object. Destroying it now
        // would leave the pool a dangling pointer, so it stays at count 0; the pool's own release
        // then logs the second message and destroys it.
        p->release();
        EXPECT_NE(console.find("releasing an autoreleased object:\n<ZTObject "), std::string::npos)
            << console;
        EXPECT_EQ(p->retainCount(), 0);
        EXPECT_TRUE(destroyedOrder.empty());
    }
    EXPECT_NE(console.find("+++ releasing a released object:"), std::string::npos) << console;
    EXPECT_EQ(destroyedOrder, std::vector<int>{7});
}

TEST_F(ZTObjectTest, DoubleAutoreleaseIsRefusedWhileTheCheckIsOn)
{
    {
        ZBAutoreleasePool pool;
        Probe* p = new Probe(1, ZTObject::autoreleasedObject);
        p->retain();
        // The pool already lists this object, so the second entry is refused and the reference
        // from retain stays with the caller. That is why it has to be released by hand below.
        p->autorelease();
        EXPECT_EQ(pool.count(), 1);
        EXPECT_NE(console.find("ZTObject::autoreleasing an autoreleased object"),
                  std::string::npos);
        p->release();  // the refused reference
    }
    EXPECT_EQ(destroyedOrder, std::vector<int>{1});

    ZTObject::checkAutorelease = false;
    console.clear();
    {
        ZBAutoreleasePool pool;
        Probe* p = new Probe(2, ZTObject::autoreleasedObject);
        p->retain();
        // With the check off, both references, from creation and from retain, are owed to the
        // pool: two entries, two releases, one destruction.
        p->autorelease();
        EXPECT_EQ(pool.count(), 2);
    }
    EXPECT_EQ(console, "");
    EXPECT_EQ(destroyedOrder, (std::vector<int>{1, 2}));
}

TEST_F(ZTObjectTest, AutoreleaseWithoutAPoolLeaksAndSaysSo)
{
    Probe* p = new Probe(1, ZTObject::plainObject);
    p->autorelease();
    EXPECT_EQ(console, "no pool in place, just leaking\n");
    EXPECT_EQ(p->retainCount(), 1);
    p->release();  // clean up what the pool-less autorelease left behind
}

TEST_F(ZTObjectTest, PoolReleasesInReverseOrderAndCatchesLateAutoreleases)
{
    class Chained : public Probe {
    public:
        using Probe::Probe;
        // Runs while the pool is being emptied. This body comes before the Probe destructor, so
        // object 20 is created before tag 2 is recorded, yet it dies after it.
        ~Chained() override { new Probe(tag * 10, autoreleasedObject); }
    };
    {
        ZBAutoreleasePool pool;
        new Probe(1, ZTObject::autoreleasedObject);
        new Chained(2, ZTObject::autoreleasedObject);
        new Probe(3, ZTObject::autoreleasedObject);
    }
    // 20 is autoreleased by 2's destructor into the popping pool and released by it.
    EXPECT_EQ(destroyedOrder, (std::vector<int>{3, 2, 20, 1}));
}

TEST_F(ZTObjectTest, PoppingAnOuterPoolEmptiesAnAbandonedInnerOneFirst)
{
    // Raw storage with placement new lets the test decide which destructors run. As ordinary
    // locals, both pools would be ended by their scopes and none could be abandoned.
    alignas(ZBAutoreleasePool) unsigned char outerSpace[sizeof(ZBAutoreleasePool)];
    alignas(ZBAutoreleasePool) unsigned char innerSpace[sizeof(ZBAutoreleasePool)];
    auto* outer = new (outerSpace) ZBAutoreleasePool;
    new Probe(1, ZTObject::autoreleasedObject);
    new (innerSpace) ZBAutoreleasePool;  // abandoned: never destroyed by its own frame
    new Probe(2, ZTObject::autoreleasedObject);
    // Only the outer pool is ended. It finds the inner one still open, dumps and empties it, then
    // releases its own object, giving 2 before 1.
    outer->~ZBAutoreleasePool();
    EXPECT_EQ(destroyedOrder, (std::vector<int>{2, 1}));
    EXPECT_NE(console.find("ZBAutoreleasePool: Abandoned pool\nPool Dump ---\n<ZTObject "),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("--- end of Pool Dump"), std::string::npos);
    EXPECT_EQ(ZBAutoreleasePool::currentPool(), nullptr);
}

TEST_F(ZTObjectTest, NullObjectsAreHarmless)
{
    ZTObject::release(nullptr);
    // No pool is open here, yet nothing is logged: null is sorted out ahead of the missing-pool
    // report. Of the three calls only retain complains.
    ZBAutoreleasePool::autorelease(nullptr);
    EXPECT_EQ(console, "");
    ZTObject::retain(nullptr);
    EXPECT_EQ(console, "ZTObject: Retaining NIL\n");
}

TEST_F(ZTObjectTest, DescriptionShowsClassAndAddress)
{
    ZBAutoreleasePool pool;
    Probe* p = new Probe(1, ZTObject::autoreleasedObject);
    char expected[40];
    // The name is ZTObject, not Probe, because Probe has no class ID of its own, as the classID
    // check below confirms. The address is upper-case hex without a prefix.
    snprintf(expected, sizeof expected, "<ZTObject %lX>", (unsigned long)(uintptr_t)p);
    EXPECT_STREQ(p->description()->cString(), expected);
    ZBMutableData dump;
    p->dumpAsText(dump);
    EXPECT_EQ(std::string(dump.bytes(), dump.length()), expected);
    EXPECT_EQ(p->classID(), &ZTObject::ID);
    EXPECT_TRUE(p->isEqualTo(p));
    EXPECT_FALSE(p->isEqualTo(&ProbeFailedError));
}

TEST_F(ZTObjectTest, RegistryDumpsLiveObjectsNewestFirst)
{
    // Other objects may already be registered, so the counts are taken relative to this start.
    int before = ZTObject::registeredObjects();
    Probe* a = new Probe(1, ZTObject::plainObject);
    Probe* b = new Probe(2, ZTObject::plainObject);
    Probe* c = new Probe(3, ZTObject::plainObject);
    b->release();  // removal from the middle keeps the others' order
    EXPECT_EQ(ZTObject::registeredObjects(), before + 2);
    console.clear();
    EXPECT_EQ(ZTObject::dumpAllObjects(), before + 2);
    // Gives the offset of an object's line in the dump, or npos when it is not listed. A smaller
    // offset means a newer object.
    auto at = [](const ZTObject* o) {
        char text[40];
        snprintf(text, sizeof text, "<ZTObject %lX>\n", (unsigned long)(uintptr_t)o);
        return console.find(text);
    };
    // rfind with position 0 can only match at the very start, so this is a starts-with test.
    EXPECT_EQ(console.rfind("All Objects Dump ---\n", 0), 0u);
    EXPECT_NE(at(c), std::string::npos);
    EXPECT_LT(at(c), at(a));
    // b is already destroyed; only its address is formatted, the object is not read.
    EXPECT_EQ(at(b), std::string::npos);
    EXPECT_NE(console.find("--- end of All Objects Dump\n"), std::string::npos);
    a->release();
    c->release();
    EXPECT_EQ(ZTObject::registeredObjects(), before);
}

TEST_F(ZTObjectTest, RefHolderAdoptsCopiesAndMoves)
{
    Probe* raw = new Probe(1, ZTObject::plainObject);
    {
        // adopt takes over the reference from creation, so the count stays 1. Copying, or building
        // a holder from a raw pointer, adds one; moving hands it on, even to a base-class holder.
        ZBRef<Probe> held = ZBRef<Probe>::adopt(raw);
        EXPECT_EQ(raw->retainCount(), 1);
        ZBRef<Probe> copy = held;
        EXPECT_EQ(raw->retainCount(), 2);
        ZBRef<ZTObject> moved = std::move(copy);
        EXPECT_EQ(raw->retainCount(), 2);
        EXPECT_TRUE(copy.isNull());
        EXPECT_EQ(moved.get(), raw);
        ZBRef<Probe> retained(raw);
        EXPECT_EQ(raw->retainCount(), 3);
        // pass empties the holder without releasing, so the caller now owes the release.
        Probe* passed = retained.pass();
        EXPECT_EQ(raw->retainCount(), 3);
        passed->release();
        // After passed is released, held and moved own the 2 references left. Clearing held leaves
        // moved's, which ends with the scope and destroys the object.
        held = nullptr;
        EXPECT_EQ(raw->retainCount(), 1);
        EXPECT_TRUE(destroyedOrder.empty());
    }
    EXPECT_EQ(destroyedOrder, std::vector<int>{1});

    ZBAutoreleasePool pool;
    ZBRef<Probe> pooled = ZBRef<Probe>::adopt(new Probe(2, ZTObject::plainObject));
    // The reference moves from the holder to the pool, so no count is added and the holder must
    // not release it.
    Probe* handed = pooled.autorelease();
    EXPECT_TRUE(pooled.isNull());
    EXPECT_TRUE(pool.isInPool(handed));
}

TEST_F(ZTObjectTest, TryReturnsTheFirstError)
{
    int reached = 0;
    EXPECT_EQ(tryTwice(true, &reached), &ProbeFailedError);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(tryTwice(false, &reached), &ProbeFailedError);
    EXPECT_EQ(reached, 1);
    EXPECT_STREQ(ZTAllocationError.cString(), "Allocation error");
}

TEST_F(ZTObjectTest, TempBuffers)
{
    ZTTempBuffer empty(0);
    EXPECT_TRUE(empty.isEmpty());
    ZTTempBuffer buffer(16);
    ASSERT_FALSE(buffer.isEmpty());
    std::strcpy(*buffer, "abc");
    // Growing may move the block, but its contents have to survive.
    buffer.resize(4096);
    EXPECT_STREQ(buffer.data(1), "bc");
    // The holder gives the block away and forgets it; without the set that follows, the caller
    // would have to free it.
    char* block = buffer.pass();
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_TRUE(buffer.set(block));  // taken over again and freed by the holder
    ZTTempConstBuffer constant(ZTCopyCString("xyz"));
    EXPECT_STREQ(*constant, "xyz");
    EXPECT_FALSE(constant.set(nullptr));
    void* raw = ZTAllocClean(8);
    EXPECT_EQ(static_cast<char*>(raw)[7], 0);
    // Takes the variable's address so that it can null it after freeing. The second call therefore
    // gets a null pointer and does nothing.
    ZTFreeMem(&raw);
    EXPECT_EQ(raw, nullptr);
    ZTFreeMem(&raw);
}

TEST(ZTObjectDeathTest, ImpossibleAllocationIsFatal)
{
    // Half the size_t range is more than an allocator can provide. The empty pattern accepts
    // whatever message the process dies with.
    EXPECT_DEATH(
        {
            void* block = ZTAlloc(~std::size_t(0) / 2);
            (void)block;
        },
        "");
    // 0x100000000 is 2^32, the first length that no longer fits 32 bits; it has to end the process
    // rather than wrap to 0.
    EXPECT_DEATH(
        {
            ZBMutableData data(4);
            data.setLength(std::size_t(0x100000000ull));
        },
        "memory exhausted");
}

}  // namespace
