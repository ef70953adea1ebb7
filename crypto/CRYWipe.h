// CRYWipe: clears memory that held a secret (keys, premaster and master secrets, MAC states,
// decrypted data) before it is given back or left behind. The compiler may not remove the
// clearing, unlike a memset of memory that is dead afterwards. Any thread; nothing fails.
#pragma once

// system
#include <cstddef>
#include <string.h>

inline void CRYWipe(void* bytes, std::size_t length)
{
    if (bytes != nullptr && length > 0) explicit_bzero(bytes, length);
}
