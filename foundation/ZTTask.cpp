// The external-program interface: its status objects, user and environment settings and
// the factory of this platform's kind.

// system
#include <string.h>

// this folder
#include "foundation/ZTTask.h"
#include "foundation/ZTUnixTask.h"

constinit const ZTConstantString TaskWriteReturnedZeroError{
    "flow control failure: write() returned 0"};
constinit const ZTConstantString TaskReadingTimeoutError{"task output reading time-out"};
constinit const ZTConstantString TaskWritingTimeoutError{"task input writing time-out"};

constinit const ZTConstantString ZTTask::ID{"ZTTask"};
constinit const ZTConstantString ZTTask::hasNotBeenStartedCode{"task has not been started"};
constinit const ZTConstantString ZTTask::isRunningCode{"task is running"};
constinit const ZTConstantString ZTTask::taskCompletedWithError{"external processing failed"};

namespace {

constexpr unsigned InitialEnvironmentCapacity = 10;

} // namespace

ZTTask* ZTTask::newTask(ZTObject::autoreleaseMode mode)
{
    return new ZTUnixTask(mode);
}

ZTTask::ZTTask(ZTObject::autoreleaseMode mode) : ZTObject(mode) {}

ZTTask::~ZTTask()
{
    ZTFreeMem(reinterpret_cast<void**>(&user));
    delete environment;
}

const ZTString* ZTTask::classID() const
{
    return &ID;
}

void ZTTask::setUser(const char* userName)
{
    ZTFreeMem(reinterpret_cast<void**>(&user));
    if (userName) user = ZTCopyCString(userName);
}

void ZTTask::setEnvirPair(const char* name, const char* value)
{
    setEnvirPair(name, value, static_cast<unsigned>(strlen(value)));
}

void ZTTask::setEnvirPair(const char* name, const char* value, unsigned valueLength)
{
    if (!environment) {
        environment = new std::vector<std::string>();
        environment->reserve(InitialEnvironmentCapacity);
    }
    std::string pair(name);
    pair += '=';
    pair.append(value, valueLength);
    environment->push_back(std::move(pair));
}
