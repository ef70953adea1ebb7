// The freed-memory probe: while it runs, every block given back through free or realloc is
// searched for windows of a private key (its primes and private exponent as the number words
// and Montgomery limbs hold them, as the DER holds them, and a line of its PEM text). Using the
// key, writing its DER and PEM as the server does for a new key, the primality test of one of
// its primes and the key's destruction must give back no such block.
// The probe replaces free and realloc, so sanitizer builds (which own the allocator) skip it.

// system
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

// gtest
#include <gtest/gtest.h>

// foundation
#include "foundation/ZBRef.h"
#include "foundation/ZTData.h"

// crypto
#include "crypto/BERCertificate.h"
#include "crypto/CRYRSA.h"
#include "crypto/CRYWipe.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELUM_PROBE_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PELUM_PROBE_OFF 1
#endif
#endif

namespace {

constexpr std::size_t windowLength = 16;
constexpr int maxWindows = 16;

struct Window {
    unsigned char bytes[64];
    std::size_t length;
    const char* what;
};

// Written before the probe starts (the PEM line while it runs, before its count grows).
Window windows[maxWindows];
std::atomic<int> windowCount{0};
std::atomic<bool> probing{false};
std::atomic<int> hits{0};
const char* firstHit = nullptr;

[[maybe_unused]] void searchBlock(void* block)
{
    if (block == nullptr || !probing.load(std::memory_order_acquire)) return;
    std::size_t size = malloc_usable_size(block);
    int count = windowCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; i++) {
        if (memmem(block, size, windows[i].bytes, windows[i].length) != nullptr) {
            if (hits.fetch_add(1) == 0) firstHit = windows[i].what;
        }
    }
}

void addWindow(const unsigned char* bytes, std::size_t length, const char* what)
{
    int at = windowCount.load();
    ASSERT_LT(at, maxWindows);
    ASSERT_LE(length, sizeof windows[at].bytes);
    std::memcpy(windows[at].bytes, bytes, length);
    windows[at].length = length;
    windows[at].what = what;
    windowCount.store(at + 1, std::memory_order_release);
}

// A number's middle as its words hold it (least significant first) and as DER holds it.
[[maybe_unused]] void addNumber(const BNBNumber& number, const char* little, const char* big)
{
    unsigned char be[512];
    unsigned int n = number.minimalSignedBytes();
    ASSERT_GT(n, 3 * windowLength);
    ASSERT_LE(n, sizeof be);
    number.convertToSignedBytes(be, n);
    addWindow(be + n / 2, windowLength, big);
    unsigned char le[windowLength];
    for (std::size_t i = 0; i < windowLength; i++) le[i] = be[n - 1 - (n / 2 + i)];
    addWindow(le, windowLength, little);
    CRYWipe(be, sizeof be);
}

}  // namespace

#ifndef PELUM_PROBE_OFF
extern "C" {
void __libc_free(void*);
void* __libc_realloc(void*, std::size_t);

void free(void* block) noexcept
{
    searchBlock(block);
    __libc_free(block);
}

void* realloc(void* block, std::size_t size) noexcept
{
    // The old block may be given back inside; it is searched while it still holds its bytes.
    searchBlock(block);
    return __libc_realloc(block, size);
}
}
#endif

TEST(CRYKeyWipe, NoFreedBlockHoldsKeyMaterial)
{
#ifdef PELUM_PROBE_OFF
    GTEST_SKIP() << "the sanitizer owns the allocator";
#else
    auto* key = new CRYRSA;
    key->generate(1024, 65537);
    // A private operation makes the key's Montgomery contexts for p and q.
    const unsigned char data[] = "probe";
    unsigned char signature[128];
    ASSERT_GT(key->signWithMD5(data, sizeof data, signature, sizeof signature, CRYRSA::PKCS1Padding), 0);
    addNumber(key->p, "p in words or limbs", "p in DER");
    addNumber(key->q, "q in words or limbs", "q in DER");
    addNumber(key->d, "d in words or limbs", "d in DER");

    probing.store(true, std::memory_order_release);
    {
        // As the server stores a new key: DER, PEM, both wiped, then released.
        ZBRef<ZTData> der = ZBRef<ZTData>::adopt(key->BERPrivateKey());
        ASSERT_NE(der.get(), nullptr);
        ZBRef<ZTMutableData> pem = ZBRef<ZTMutableData>::adopt(BERCertificate::dataToPEM(*der, "RSA PRIVATE KEY"));
        std::string text(pem->bytes(), pem->length());
        std::size_t line = text.find('\n', text.find('\n', text.find('\n') + 1) + 1) + 1;
        addWindow(reinterpret_cast<const unsigned char*>(text.data() + line), 64, "a PEM line");
        CRYWipe(text.data(), text.size());
        CRYWipe(const_cast<char*>(der->bytes()), der->length());
        CRYWipe(pem->mutableBytes(), pem->length());
    }
    // The primality test that generation runs on each prime.
    EXPECT_TRUE(key->p.randomPrimeCheck(5));
    delete key;
    probing.store(false, std::memory_order_release);

    EXPECT_EQ(hits.load(), 0) << "first found: " << (firstHit != nullptr ? firstHit : "");
#endif
}
