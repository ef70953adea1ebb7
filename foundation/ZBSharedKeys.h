// Dictionary keys held once for the whole process: the few key texts that thousands of small
// records repeat (each mailbox's info record, say) point into one table instead of each
// owning a copy. A layer shares its keys at start-up; the table only grows, under its own
// mutex, and is read without one. A full table shares nothing more. No errors.
#pragma once

// system
#include <cstddef>

// Adds the text to the shared keys (once; a full table or a long text is ignored).
void ZBShareKey(const char* text);
// The shared copy of the n bytes, or null when they are not a shared key.
const char* ZBFindSharedKey(const char* bytes, std::size_t n);
// A dictionary's key block: the shared copy, else a new ZTAlloc'd one.
char* ZBNewKeyBlock(const char* text);
// A copy of another dictionary's key block: a shared one is taken as it is, any other copied
// (it was looked up when it was made).
char* ZBCopyKeyBlock(const char* block);
// The block of a key read from a file, swapped for the shared copy when there is one.
char* ZBShareKeyBlock(char* block);
// Frees a key block unless it is a shared one; the pointer becomes null.
void ZBFreeKeyBlock(char** block);
