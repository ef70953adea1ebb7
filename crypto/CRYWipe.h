// CRYWipe: clears memory that held a secret (keys, premaster and master secrets, MAC states,
// decrypted data) before it is given back or left behind. The compiler may not remove the
// clearing, unlike a memset of memory that is dead afterwards. Any thread; nothing fails.
#pragma once

// system
#include <cstddef>
#include <string.h>
#include <vector>

inline void CRYWipe(void* bytes, std::size_t length)
{
    if (bytes != nullptr && length > 0) explicit_bzero(bytes, length);
}

// Clears the vectors' elements when the scope ends, early returns included.
template <typename T, std::size_t N>
class CRYWipeOnExit {
public:
    template <typename... V>
    explicit CRYWipeOnExit(V&... vectors) : held{&vectors...}
    {
    }
    ~CRYWipeOnExit()
    {
        for (std::vector<T>* v : held) CRYWipe(v->data(), v->size() * sizeof(T));
    }
    CRYWipeOnExit(const CRYWipeOnExit&) = delete;
    CRYWipeOnExit& operator=(const CRYWipeOnExit&) = delete;

private:
    std::vector<T>* held[N];
};
