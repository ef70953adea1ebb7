// A test object that records its own destruction, so container tests can see who released
// what and when.
#pragma once

// system
#include <vector>

// foundation
#include "foundation/ZTObject.h"

class Probe : public ZTObject {
public:
    Probe(std::vector<int>& log, int id) : ZTObject(plainObject), log(log), id(id) {}
    ~Probe() override { log.push_back(id); }

private:
    std::vector<int>& log;
    int id;
};
