// Finds many texts at once, ASCII case folded, in bytes fed piece by piece: one automaton over
// all of them, so each byte costs about the same however many texts are sought (the TEXT and
// BODY keys of one SEARCH). Built once, then read-only and shared; each stream being searched
// keeps its own TextSetFinder::Scan. No lock, no errors.
#pragma once

// system
#include <cstdint>
#include <string>
#include <vector>

class TextSetFinder {
public:
    // Adds a text before build(); answers its index (the order of the calls).
    unsigned int add(const char* text, unsigned int length);
    void build();
    unsigned int count() const { return unsigned(nextSame.size()); }

    // One stream's progress: which texts it has found so far.
    struct Scan {
        std::vector<uint8_t> found;  // by text index
        unsigned int left = 0;       // texts not found yet
        unsigned int state = 0;
        std::vector<uint8_t> reported;  // by node: its texts are marked, and those of its suffixes
    };
    void start(Scan& scan) const;
    // As TextFinder::restart: the next bytes begin a new text.
    static void restart(Scan& scan) { scan.state = 0; }
    // Marks every text that ends within these bytes, as if the pieces since the last restart
    // were one text; an empty text is found by any feed. True when no text is left.
    bool feed(Scan& scan, const char* bytes, unsigned int count) const;

private:
    static constexpr unsigned int none = ~0u;
    unsigned int child(unsigned int node, unsigned char c) const;
    void makeRoot();
    unsigned int addChild(unsigned int node, unsigned char c);
    void mark(Scan& scan, unsigned int node) const;

    // The trie: the root is node 0, whose children are looked up directly. While texts are
    // added a node links its first child and its next sibling; build() turns the links into
    // one array of edges sorted by byte per node, so a node costs a few words.
    unsigned int rootChild[256];
    struct Link {
        unsigned int firstChild;
        unsigned int nextSibling;
        unsigned char c;
    };
    std::vector<Link> links;
    std::vector<unsigned int> edgeStart;  // node's edges: [edgeStart[node], edgeStart[node + 1])
    std::vector<unsigned char> edgeByte;
    std::vector<unsigned int> edgeTo;
    std::vector<unsigned int> fail;      // longest proper suffix that is a node
    std::vector<unsigned int> dictLink;  // nearest suffix node that ends a text, or none
    std::vector<unsigned int> firstText; // of the texts ending at the node, or none
    std::vector<unsigned int> nextSame;  // the next text equal to this one, or none
    std::vector<unsigned int> emptyTexts;
};
