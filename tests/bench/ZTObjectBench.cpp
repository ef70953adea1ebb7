// Costs of the object model on every path: retain/release of a shared object from several
// threads, object creation and destruction (with the all-objects registry on), and
// autoreleasing into a pool that already holds many objects (the pooled-object check).

// system
#include <benchmark/benchmark.h>

// foundation
#include "foundation/ZTObject.h"
#include "foundation/ZTString.h"

namespace {

class Plain : public ZTObject {
public:
    explicit Plain(autoreleaseMode mode = plainObject) : ZTObject(mode) {}
};

Plain* shared = nullptr;

void RetainReleaseShared(benchmark::State& state)
{
    if (state.thread_index() == 0) shared = new Plain;
    for (auto _ : state) {
        shared->retain();
        shared->release();
    }
    if (state.thread_index() == 0) {
        shared->release();
        shared = nullptr;
    }
}
BENCHMARK(RetainReleaseShared)->Threads(1)->Threads(4)->Threads(8);

void CreateDestroy(benchmark::State& state)
{
    for (auto _ : state) (new Plain)->release();
}
BENCHMARK(CreateDestroy)->Threads(1)->Threads(4);

// Time per autorelease with n objects already in the thread's pools: flat when the check is O(1).
void AutoreleaseIntoFullPool(benchmark::State& state)
{
    ZBAutoreleasePool outer;
    for (int i = 0; i < state.range(0); i++) new Plain(ZTObject::autoreleasedObject);
    for (auto _ : state) {
        ZBAutoreleasePool inner;
        for (int i = 0; i < 100; i++) ZTString::stringWithCString("x");
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(AutoreleaseIntoFullPool)->Arg(10)->Arg(10000);

}  // namespace
