// BNBNumber storage, comparisons, addition, multiplication, shifts, bits and byte forms.
// Division and the inverse live in BNBDivide.cpp.

// system
#include <cstdlib>
#include <cstring>

// this folder
#include "crypto/BNBLib.h"
#include "crypto/CRYRandom.h"
#include "crypto/CRYWipe.h"

// Keeps a number as a sign and a magnitude in 32-bit words, least significant first, where length
// counts the words in use and capacity those allocated. A normalized number has a non-zero top
// word, and zero is length 0 without a sign; comparisons and bit counts rely on this. The Mod
// routines work on magnitudes alone, and the signed operations pick one of them and then set the
// sign. A result goes into r, which is grown before the word pointers are taken because r may be
// an operand. A fictive number does not own its words, so they are neither freed nor grown here.
BNBNumber::BNBNumber(const BNBNumber& other)
{
    if (other.length > 0) {
        reserve(other.length);
        std::memcpy(words, other.words, other.length * sizeof(unsigned int));
    }
    length = other.length;
    negative = other.negative;
}

// Any number may hold a key part or a premaster block: storage is cleared before it goes back.
BNBNumber::~BNBNumber()
{
    if (!fictive) {
        CRYWipe(words, capacity * sizeof(unsigned int));
        std::free(words);
    }
}

// Ensures room for n words and keeps the value. Growing moves the storage, so word pointers taken
// earlier become invalid, and the added words hold no defined value until written. A fictive
// number throws when n exceeds its capacity.
void BNBNumber::reserve(unsigned int n)
{
    if (n <= capacity) return;
    if (fictive) throw "BNBNumber::reserve: expaning a ficticious buffer";
    // Not realloc: it would give the old block back with its words still in it.
    auto* grown = static_cast<unsigned int*>(std::malloc((n + 10) * sizeof(unsigned int)));
    if (grown == nullptr) std::abort();
    if (capacity > 0) std::memcpy(grown, words, capacity * sizeof(unsigned int));
    CRYWipe(words, capacity * sizeof(unsigned int));
    std::free(words);
    words = grown;
    // The ten spare words were allocated above, so small growth does not reallocate again.
    capacity = n + 10;
}

// Gives up owned storage and leaves no words and zero capacity; until a buffer is attached,
// reserve throws for any n above 0.
void BNBNumber::setFictive()
{
    if (!fictive) {
        CRYWipe(words, capacity * sizeof(unsigned int));
        std::free(words);
    }
    words = nullptr;
    length = capacity = 0;
    negative = false;
    fictive = true;
}

// Takes words and sign as given, so a source with leading zero words needs normalize afterwards,
// as divRem does. The source may overlap this number's own words only while n fits the capacity,
// since growing frees them.
void BNBNumber::init(const unsigned int* source, unsigned int n, bool neg)
{
    reserve(n);
    if (n > 0) std::memmove(words, source, n * sizeof(unsigned int));
    length = n;
    negative = neg;
}

// Copies the words, so the two numbers share no storage. An existing larger capacity is kept.
BNBNumber& BNBNumber::operator=(const BNBNumber& other)
{
    if (fictive) throw "BNBNumber::=:  assigning to a ficticious buffer";
    if (this == &other) return *this;
    reserve(other.length);
    if (other.length > 0) std::memcpy(words, other.words, other.length * sizeof(unsigned int));
    length = other.length;
    negative = other.negative;
    return *this;
}

// Restores the form the other methods expect: words {5, 0} shrink to {5}, and a result of zero
// loses its sign.
void BNBNumber::normalize()
{
    while (length > 0 && words[length - 1] == 0) --length;
    if (length == 0) negative = false;
}

void BNBNumber::setWord(unsigned int w, bool neg)
{
    // Zero goes through setZero, so neg cannot create a negative zero.
    if (w == 0) {
        setZero();
        return;
    }
    reserve(1);
    words[0] = w;
    length = 1;
    negative = neg;
}

// Clears the storage but not length or sign, so the number needs a new value before it is used
// again. A fictive number's buffer is left alone.
void BNBNumber::wipe()
{
    if (!fictive) CRYWipe(words, capacity * sizeof(unsigned int));
}

bool BNBNumber::equalsSmall(unsigned int w, bool neg) const
{
    // Zero has no sign, so neg is ignored for it.
    if (w == 0) return length == 0;
    return length == 1 && words[0] == w && negative == neg;
}

// Compares magnitudes and returns 1, 0 or -1. The word count decides first, which is right only
// for normalized numbers: a leading zero word would make the smaller value look larger.
int BNBNumber::compareMod(const BNBNumber& other) const
{
    if (length != other.length) return length > other.length ? 1 : -1;
    for (unsigned int i = length; i-- > 0;)
        if (words[i] != other.words[i]) return words[i] > other.words[i] ? 1 : -1;
    return 0;
}

int BNBNumber::compare(const BNBNumber& other) const
{
    if (negative != other.negative) return negative ? -1 : 1;
    int c = compareMod(other);
    // Among negatives the larger magnitude is the smaller number: -5 against -3 gives -1.
    return negative ? -c : c;
}

// Adds magnitudes; this number must have at least as many words as b. The sign of r is left to the
// caller. Words are read before the same index is written, so r may be either operand.
void BNBNumber::addSmallerMod(const BNBNumber& b, BNBNumber& r) const
{
    unsigned int n = length, m = b.length;
    r.reserve(n + 1);
    const unsigned int* a = words;   // read after reserve: r may be this
    const unsigned int* bw = b.words;
    uint64_t carry = 0;
    unsigned int i = 0;
    for (; i < m; ++i) {
        carry += uint64_t(a[i]) + bw[i];
        r.words[i] = (unsigned int)carry;
        carry >>= 32;
    }
    for (; i < n; ++i) {
        carry += a[i];
        r.words[i] = (unsigned int)carry;
        carry >>= 32;
    }
    r.length = n;
    // The sum of two words and a carry can carry at most 1: 0xFFFFFFFF + 1 gives the words {0, 1}.
    if (carry) r.words[r.length++] = 1;
}

// Subtracts magnitudes and needs this one to be no smaller than b. A shortfall hidden by equal
// word counts shows only as a final borrow, so r may already be overwritten when it throws. A
// non-zero r keeps the sign it had.
void BNBNumber::subSmallerMod(const BNBNumber& b, BNBNumber& r) const
{
    if (length < b.length) throw "BNBNumber::subSmallerMod: carry is true";
    unsigned int n = length, m = b.length;
    r.reserve(n);
    const unsigned int* a = words;
    const unsigned int* bw = b.words;
    unsigned int borrow = 0;
    unsigned int i = 0;
    for (; i < m; ++i) {
        uint64_t d = uint64_t(a[i]) - bw[i] - borrow;
        r.words[i] = (unsigned int)d;
        // A difference below zero wraps in 64 bits and sets the top bit, which becomes the borrow:
        // 0 - 1 stores 0xFFFFFFFF and borrows 1.
        borrow = (unsigned int)(d >> 63);
    }
    for (; i < n; ++i) {
        uint64_t d = uint64_t(a[i]) - borrow;
        r.words[i] = (unsigned int)d;
        borrow = (unsigned int)(d >> 63);
    }
    if (borrow) throw "BNBNumber::subSmallerMod: carry is true";
    r.length = n;
    bool sign = r.negative;
    r.normalize();
    if (r.length > 0) r.negative = sign;
}

namespace {

// Signed sum of a and b, where b's sign is taken as bNegative.
void signedAdd(const BNBNumber& a, const BNBNumber& b, bool bNegative, BNBNumber& r)
{
    // Saved before r is written, since r may be a.
    bool aNegative = a.negative;
    if (aNegative == bNegative) {
        // For addition the word count is enough to order the operands; the subtraction below needs
        // a full comparison.
        if (a.length >= b.length)
            a.addSmallerMod(b, r);
        else
            b.addSmallerMod(a, r);
        r.negative = aNegative;
        if (r.length == 0) r.negative = false;
        return;
    }
    int c = a.compareMod(b);
    if (c == 0) {
        r.setZero();
    } else if (c > 0) {
        a.subSmallerMod(b, r);
        r.negative = aNegative;
    } else {
        b.subSmallerMod(a, r);
        // The larger magnitude gives the sign: 5 + (-8) computes 8 - 5 and marks it negative,
        // giving -3.
        r.negative = bNegative;
    }
    if (r.length == 0) r.negative = false;
}

} // namespace

void BNBNumber::add(const BNBNumber& b, BNBNumber& r) const { signedAdd(*this, b, b.negative, r); }

// Adds b with its sign flipped; a zero b stays without a sign.
void BNBNumber::sub(const BNBNumber& b, BNBNumber& r) const
{
    signedAdd(*this, b, !b.negative && b.length > 0, r);
}

// Works on the magnitude, which must be at least w, and gives a non-zero result the sign r had
// before the call. The signed one-argument form sorts out the other cases first.
void BNBNumber::subWord(unsigned int w, BNBNumber& r) const
{
    if (length == 0) {
        if (w != 0) throw "BNBNumber::subWord: sub from zero";
        r.setZero();
        return;
    }
    if (length == 1 && words[0] < w) throw "BNBNumber::subWord: carry is true";
    bool sign = r.negative;
    r.reserve(length);
    unsigned int n = length;
    const unsigned int* a = words;
    // The borrow starts as w itself, so the first word loses all of w and the later ones at most
    // 1. Words {0, 1} less 1 become {0xFFFFFFFF, 0} and normalize to one word.
    unsigned int borrow = w;
    for (unsigned int i = 0; i < n; ++i) {
        uint64_t d = uint64_t(a[i]) - borrow;
        r.words[i] = (unsigned int)d;
        borrow = (unsigned int)(d >> 63);
    }
    r.length = n;
    r.normalize();
    r.negative = r.length > 0 && sign;
}

void BNBNumber::addWord(unsigned int w)
{
    if (w == 0) return;
    if (negative) {
        // -|x| + w
        if (length == 1 && words[0] <= w) {
            setWord(w - words[0], false);
            return;
        }
        // The magnitude is larger than w here, so the result cannot reach zero and stays negative.
        subWord(w, *this);
        negative = true;
        return;
    }
    reserve(length + 1);
    // The carry starts as w and is at most 1 after the first word, so the loop can end early. For
    // zero the loop is skipped and w becomes the first word.
    uint64_t carry = w;
    for (unsigned int i = 0; i < length && carry; ++i) {
        carry += words[i];
        words[i] = (unsigned int)carry;
        carry >>= 32;
    }
    if (carry) words[length++] = (unsigned int)carry;
}

void BNBNumber::subWord(unsigned int w)
{
    if (w == 0) return;
    if (length == 0) {
        setWord(w, true);
        return;
    }
    // -|x| - w is -(|x| + w): the sign is lifted so that addWord takes its plain addition path.
    if (negative) {
        negative = false;
        addWord(w);
        negative = true;
        return;
    }
    // Crossing zero swaps the operands: 5 - 8 stores 3 as negative.
    if (length == 1 && words[0] < w) {
        setWord(w - words[0], true);
        return;
    }
    subWord(w, *this);
    negative = false;
}

// Schoolbook multiplication. r must be a different object from both operands, because its words
// are cleared before theirs are read.
void BNBNumber::mul(const BNBNumber& b, BNBNumber& r) const
{
    if (length == 0 || b.length == 0) {
        r.setZero();
        return;
    }
    unsigned int n = length, m = b.length;
    r.reserve(n + m);
    std::memset(r.words, 0, (n + m) * sizeof(unsigned int));
    for (unsigned int j = 0; j < m; ++j)
        r.words[n + j] = mulAddVectorByWord(words, n, b.words[j], r.words + j);
    r.length = n + m;
    r.negative = negative != b.negative;
    r.normalize();
}

void BNBNumber::sqr(BNBNumber& r) const { mul(*this, r); }

// Shifts the magnitude and keeps the sign. Shifting 1 by 35 moves one word and 3 bits, giving the
// words {0, 8}.
void BNBNumber::lShift(unsigned int n, BNBNumber& r) const
{
    if (length == 0) {
        r.setZero();
        return;
    }
    unsigned int wordShift = n / 32, bitShift = n % 32;
    unsigned int oldLength = length;
    bool sign = negative;   // before r, which may be this, is written
    r.reserve(oldLength + wordShift + 1);
    const unsigned int* a = words;   // after reserve: r may be this
    unsigned int* out = r.words;
    // Cleared first because the bit loop ORs the top bits into it.
    out[oldLength + wordShift] = 0;
    if (bitShift == 0) {
        // Runs from the top down, so with r being this number no word is overwritten before it is
        // read. Whole-word shifts are separate because a shift by 32 - 0 bits would be undefined.
        for (unsigned int i = oldLength; i-- > 0;) out[i + wordShift] = a[i];
    } else {
        for (unsigned int i = oldLength; i-- > 0;) {
            out[i + wordShift + 1] |= a[i] >> (32 - bitShift);
            out[i + wordShift] = a[i] << bitShift;
        }
    }
    for (unsigned int i = 0; i < wordShift; ++i) out[i] = 0;
    r.length = oldLength + wordShift + 1;
    r.normalize();
    r.negative = r.length > 0 && sign;
}

// Drops low bits of the magnitude, so negatives round toward zero: -5 shifted by 1 is -2.
void BNBNumber::rShift(unsigned int n, BNBNumber& r) const
{
    unsigned int wordShift = n / 32, bitShift = n % 32;
    if (wordShift >= length) {
        r.setZero();
        return;
    }
    unsigned int newLength = length - wordShift;
    bool sign = negative;
    r.reserve(newLength);
    const unsigned int* a = words;
    unsigned int* out = r.words;
    if (bitShift == 0) {
        for (unsigned int i = 0; i < newLength; ++i) out[i] = a[i + wordShift];
    } else {
        // Runs from the bottom up, the safe order when r is this number; length also keeps its old
        // value until the loop is done.
        for (unsigned int i = 0; i < newLength; ++i) {
            unsigned int high = i + wordShift + 1 < length ? a[i + wordShift + 1] << (32 - bitShift) : 0;
            out[i] = (a[i + wordShift] >> bitShift) | high;
        }
    }
    r.length = newLength;
    r.normalize();
    r.negative = r.length > 0 && sign;
}

// Remainder of the magnitude, with the sign ignored; w must not be zero. Since rem stays below w,
// the joined value fits 64 bits.
unsigned int BNBNumber::modWord(unsigned int w) const
{
    uint64_t rem = 0;
    for (unsigned int i = length; i-- > 0;) rem = ((rem << 32) | words[i]) % w;
    return (unsigned int)rem;
}

void BNBNumber::setBit(unsigned int i)
{
    unsigned int word = i / 32;
    if (word >= length) {
        reserve(word + 1);
        // Words gained from reserve are not cleared, so the gap is zeroed here. Setting bit 70 of
        // a one-word number clears words 1 and 2, then sets bit 6 of word 2.
        for (unsigned int k = length; k <= word; ++k) words[k] = 0;
        length = word + 1;
    }
    words[word] |= 1u << (i % 32);
}

void BNBNumber::clearBit(unsigned int i)
{
    unsigned int word = i / 32;
    // Bits beyond the stored words already count as zero.
    if (word >= length) return;
    words[word] &= ~(1u << (i % 32));
    // The cleared bit may have been the last one in the top word.
    normalize();
}

bool BNBNumber::isBitSet(unsigned int i) const
{
    unsigned int word = i / 32;
    return word < length && ((words[word] >> (i % 32)) & 1) != 0;
}

namespace {

// Bit lengths of the byte values, computed at compile time: 5 maps to 3, and 0 keeps the initial
// 0.
struct BitLengthTable {
    unsigned char bits[256];
    constexpr BitLengthTable() : bits()
    {
        for (int v = 1; v < 256; ++v) {
            int b = 0;
            while ((v >> b) != 0) ++b;
            bits[v] = (unsigned char)b;
        }
    }
};
constexpr BitLengthTable bitLengths;

} // namespace

// Finds the highest non-zero byte and adds the bits below it: 0x1234 gives 8 + 5 = 13. Zero gives
// 0.
unsigned int BNBNumber::numBits(unsigned int w)
{
    if (w & 0xFF000000u) return 24 + bitLengths.bits[w >> 24];
    if (w & 0x00FF0000u) return 16 + bitLengths.bits[w >> 16];
    if (w & 0x0000FF00u) return 8 + bitLengths.bits[w >> 8];
    return bitLengths.bits[w];
}

unsigned int BNBNumber::numBits() const
{
    if (length == 0) return 0;
    // Counts full words below the top one, so the words {0, 1} give 32 + 1 = 33.
    return (length - 1) * 32 + numBits(words[length - 1]);
}

// The quotient fits one word only when high is less than d; otherwise just its low 32 bits are
// returned.
unsigned int BNBNumber::divWords(unsigned int high, unsigned int low, unsigned int d)
{
    if (d == 0) throw "BNBNumber::divWords: divisor = 0";
    return (unsigned int)(((uint64_t(high) << 32) | low) / d);
}

// Returns the carry, which is word n of the product. A full product plus a carry still fits 64
// bits.
unsigned int BNBNumber::mulVectorByWord(const unsigned int* a, unsigned int n, unsigned int w,
                                        unsigned int* out)
{
    uint64_t carry = 0;
    for (unsigned int i = 0; i < n; ++i) {
        carry += uint64_t(a[i]) * w;
        out[i] = (unsigned int)carry;
        carry >>= 32;
    }
    return (unsigned int)carry;
}

unsigned int BNBNumber::mulAddVectorByWord(const unsigned int* a, unsigned int n, unsigned int w,
                                           unsigned int* out)
{
    uint64_t carry = 0;
    for (unsigned int i = 0; i < n; ++i) {
        // The extreme case, (2^32 - 1)^2 + 2 * (2^32 - 1), is exactly 2^64 - 1, so product, old
        // word and carry cannot overflow together.
        carry += uint64_t(a[i]) * w + out[i];
        out[i] = (unsigned int)carry;
        carry >>= 32;
    }
    return (unsigned int)carry;
}

// Reads big-endian bytes. Of five bytes the first has significance 4 and lands in the low byte of
// word 1. Leading zero bytes vanish in normalize, and empty input gives zero.
void BNBNumber::initWithUnsignedBytes(const unsigned char* bytes, unsigned int len)
{
    unsigned int n = (len + 3) / 4;
    reserve(n);
    for (unsigned int i = 0; i < n; ++i) words[i] = 0;
    for (unsigned int i = 0; i < len; ++i) {
        unsigned int position = len - 1 - i;   // byte significance
        words[position / 4] |= unsigned(bytes[i]) << (8 * (position % 4));
    }
    length = n;
    negative = false;
    normalize();
}

void BNBNumber::initWithSignedBytes(const unsigned char* bytes, unsigned int len)
{
    if (len == 0 || (bytes[0] & 0x80) == 0) {
        initWithUnsignedBytes(bytes, len);
        return;
    }
    // Magnitude of a negative two's-complement value: complement and add one.
    unsigned int n = (len + 3) / 4;
    reserve(n);
    for (unsigned int i = 0; i < n; ++i) words[i] = 0;
    for (unsigned int i = 0; i < len; ++i) {
        unsigned int position = len - 1 - i;
        // The complement is promoted to int, so it is cut back to 8 bits before it is placed.
        words[position / 4] |= unsigned((unsigned char)~bytes[i]) << (8 * (position % 4));
    }
    length = n;
    negative = false;
    normalize();
    // The sign is still off, so this adds to the magnitude. For FF 7F the complement is 00 80, and
    // adding one gives 129, read as -129.
    addWord(1);
    negative = length > 0;
}

// Writes the magnitude without padding and returns its byte count; zero writes nothing and returns
// 0.
unsigned int BNBNumber::convertToUnsignedBytes(unsigned char* buf, unsigned int size) const
{
    if (length == 0) return 0;
    if (words[length - 1] == 0) throw "BNBNumber::convertUnsignedToBytes: not normalized";
    unsigned int n = numBytes();
    if (n > size) throw "BNBNumber::convertToBytes: buffer too small";
    for (unsigned int i = 0; i < n; ++i) {
        unsigned int position = n - 1 - i;
        buf[i] = (unsigned char)(words[position / 4] >> (8 * (position % 4)));
    }
    return n;
}

// Right-aligns the magnitude and fills the front with zeros: 0x1234 in 4 bytes is 00 00 12 34. The
// sign is not written.
void BNBNumber::convertToFixedBytes(unsigned char* buf, unsigned int size) const
{
    unsigned int n = numBytes();
    if (n > size) throw "BNBNumber::convertToBytes: buffer too small";
    for (unsigned int i = 0; i < size; ++i) {
        unsigned int position = size - 1 - i;
        buf[i] = position / 4 < length ? (unsigned char)(words[position / 4] >> (8 * (position % 4))) : 0;
    }
}

// Leaves room for the sign bit: 0 and 127 take one byte and 128 takes two, while -128 takes one
// and -129 two.
unsigned int BNBNumber::minimalSignedBytes() const
{
    unsigned int bits = numBits();
    if (!negative) return bits / 8 + 1;
    // -m fits L bytes when m <= 2^(8L - 1): a magnitude that is exactly a power of two with
    // a bit length that is a multiple of 8 needs no extra byte.
    unsigned int bytes = bits / 8 + 1;
    if (bits % 8 == 0) {
        bool powerOfTwo = true;
        // The top bit, at bits - 1, is known to be set, so only those below it are tested.
        for (unsigned int i = 0; i + 1 < bits && powerOfTwo; ++i)
            if (isBitSet(i)) powerOfTwo = false;
        if (powerOfTwo) --bytes;
    }
    return bytes;
}

// Writes the shortest two's-complement form at the start of buf and returns its size; bytes after
// that are untouched. For -129 the magnitude 00 81 is complemented to FF 7E and becomes FF 7F.
unsigned int BNBNumber::convertToSignedBytes(unsigned char* buf, unsigned int size) const
{
    unsigned int n = minimalSignedBytes();
    if (n > size) {
        if (size == 0) throw "BNBNumber::convertUnsignedToBytes: buffer size = 0";
        throw "BNBNumber::convertToBytes: buffer too small";
    }
    convertToFixedBytes(buf, n);
    if (negative) {
        // Two's-complement negation: complement everything, add one from the bottom.
        unsigned int carry = 1;
        for (unsigned int i = n; i-- > 0;) {
            unsigned int v = (unsigned char)~buf[i] + carry;
            buf[i] = (unsigned char)v;
            carry = v >> 8;
        }
    }
    // A reader takes the sign from the top bit, so it must agree with the stored sign.
    if (n > 0 && ((buf[0] & 0x80) != 0) != negative)
        throw "BNBNumber::convertUnsignedToBytes: sign error";
    return n;
}

// Makes a number of exactly the given bit length. With top the two highest bits are set, so the
// product of two such numbers has the full combined length.
void BNBNumber::setRandom(unsigned int bits, bool top, bool odd)
{
    if (bits == 0) {
        setZero();
        return;
    }
    unsigned int n = (bits + 7) / 8;
    unsigned char stackBuffer[512];
    unsigned char* buffer = n <= sizeof stackBuffer ? stackBuffer : static_cast<unsigned char*>(std::malloc(n));
    if (buffer == nullptr) std::abort();
    CRYRandom::fillWithRandomData(buffer, n);
    unsigned int topBit = (bits - 1) % 8;   // position of bit bits-1 inside the first byte
    if (top) {
        // The two highest bits straddle a byte boundary here: 9 bits give 01 in the first byte and
        // 0x80 in the second.
        if (topBit == 0) {
            buffer[0] = 1;
            if (n > 1) buffer[1] |= 0x80;
        } else {
            buffer[0] |= (unsigned char)(3u << (topBit - 1));
        }
    } else {
        buffer[0] |= (unsigned char)(1u << topBit);
    }
    // Clears random bits above the wanted length; for 12 bits topBit is 3 and the mask is 0x0F.
    buffer[0] &= (unsigned char)(0xFFu >> (7 - topBit));
    // The last byte is the least significant one.
    if (odd) buffer[n - 1] |= 1;
    initWithUnsignedBytes(buffer, n);
    std::memset(buffer, 0, n);
    if (buffer != stackBuffer) std::free(buffer);
}
