// The sliding windows of VClientRequestLimit.

// this folder
#include "web/VClientRequestLimit.h"

// Keeps the times of each key's accepted requests, oldest first, so that expired ones can be
// dropped from the front and the rest counted. A refused request adds no time and so does not
// lengthen the wait.
bool VClientRequestLimit::allow(const std::string& key, unsigned int now)
{
    ZBLockHolder held(lock);
    auto expire = [&](std::deque<unsigned int>& times) {
        while (!times.empty() && now - times.front() >= window) times.pop_front();
    };
    // Known keys skip this sweep. A new key is refused when all the stored ones still have
    // unexpired times.
    if (seen.size() >= maxKeys && seen.find(key) == seen.end()) {
        for (auto it = seen.begin(); it != seen.end();) {
            expire(it->second);
            it = it->second.empty() ? seen.erase(it) : std::next(it);
        }
        if (seen.size() >= maxKeys) return false;
    }
    std::deque<unsigned int>& times = seen[key];
    expire(times);
    // With 3 allowed in 60 seconds and requests at 0, 10 and 20, one at 59 is refused and one at
    // 60 fits, as the first has then expired.
    if (times.size() >= allowed) return false;
    times.push_back(now);
    return true;
}

void VClientRequestLimit::clear()
{
    ZBLockHolder held(lock);
    seen.clear();
}
