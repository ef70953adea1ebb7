// An Aho-Corasick automaton over ASCII-folded bytes, with failure links walked at search
// time, so that its size stays that of the texts.

// system
#include <algorithm>
#include <utility>

// this folder
#include "mailformats/TextSetFinder.h"

namespace {

// add() and feed() fold their bytes through this one function, so "Re" and "rE" follow the same
// path in the trie. Bytes from 0x80 up pass unchanged, and the unsigned result can index rootChild
// directly.
inline unsigned char lower(char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : (unsigned char)c; }

}  // namespace

// Reads the edge arrays, so it works only after build(); addChild() walks the links instead. The
// root may answer none as well, which is why the failure loops also stop at node 0.
unsigned int TextSetFinder::child(unsigned int node, unsigned char c) const
{
    if (node == 0) return rootChild[c];
    const unsigned int from = edgeStart[node], to = edgeStart[node + 1];
    // A short range is scanned in place; a longer one is searched by halves, which needs the byte
    // order that build() gives each node's edges.
    if (to - from <= 8) {
        for (unsigned int e = from; e < to; ++e)
            if (edgeByte[e] == c) return edgeTo[e];
        return none;
    }
    const auto first = edgeByte.begin() + from, last = edgeByte.begin() + to;
    const auto it = std::lower_bound(first, last, c);
    return it != last && *it == c ? edgeTo[size_t(it - edgeByte.begin())] : none;
}

// Creates node 0 once. build() calls it too, so that a finder without texts still has a root for
// feed() to stand on.
void TextSetFinder::makeRoot()
{
    if (!links.empty()) return;
    std::fill(std::begin(rootChild), std::end(rootChild), none);
    links.push_back({none, none, 0});
    firstText.push_back(none);
}

unsigned int TextSetFinder::addChild(unsigned int node, unsigned char c)
{
    makeRoot();
    unsigned int to = none;
    if (node == 0) to = rootChild[c];
    else
        for (unsigned int k = links[node].firstChild; k != none && to == none; k = links[k].nextSibling)
            if (links[k].c == c) to = k;
    if (to != none) return to;
    to = unsigned(links.size());
    links.push_back({none, none, c});
    firstText.push_back(none);
    if (node == 0) {
        rootChild[c] = to;
    } else {
        // The new child goes to the front of the list, so siblings stand in reverse order of
        // arrival until build() sorts them.
        links[to].nextSibling = links[node].firstChild;
        links[node].firstChild = to;
    }
    return to;
}

unsigned int TextSetFinder::add(const char* text, unsigned int length)
{
    const unsigned int index = unsigned(nextSame.size());
    nextSame.push_back(none);
    // An empty text takes an index but no node: feed() marks it from emptyTexts, and firstText of
    // the root stays none.
    if (length == 0) {
        emptyTexts.push_back(index);
        return index;
    }
    unsigned int node = 0;
    for (unsigned int i = 0; i < length; ++i) node = addChild(node, lower(text[i]));
    // Equal texts form a chain, newest first: after "ab" (0) and "AB" (1) the node has firstText
    // 1, and nextSame[1] is 0.
    nextSame[index] = firstText[node];
    firstText[node] = index;
    return index;
}

// Runs once, after the last add(): it flattens the links into edges, then sets the failure links.
void TextSetFinder::build()
{
    makeRoot();
    const size_t nodes = links.size();
    // The edges of each node, sorted by byte (the root keeps its table).
    edgeStart.assign(nodes + 1, 0);
    edgeByte.clear();
    edgeTo.clear();
    std::vector<std::pair<unsigned char, unsigned int>> children;
    for (size_t node = 0; node < nodes; ++node) {
        edgeStart[node] = unsigned(edgeTo.size());
        if (node == 0) continue;
        children.clear();
        for (unsigned int k = links[node].firstChild; k != none; k = links[k].nextSibling)
            children.emplace_back(links[k].c, k);
        std::sort(children.begin(), children.end());
        for (const auto& [c, to] : children) {
            edgeByte.push_back(c);
            edgeTo.push_back(to);
        }
    }
    // The extra entry closes the last node's range, so edgeStart[node + 1] can be read for every
    // node.
    edgeStart[nodes] = unsigned(edgeTo.size());
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<Link>().swap(links);
    fail.assign(nodes, 0);
    dictLink.assign(nodes, none);
    // Breadth first: a node's failure link is found from its parent's, which is shorter.
    std::vector<unsigned int> queue;
    queue.reserve(nodes);
    for (unsigned int c = 0; c < 256; ++c)
        if (rootChild[c] != none) queue.push_back(rootChild[c]);
    for (size_t head = 0; head < queue.size(); ++head) {
        const unsigned int node = queue[head];
        for (unsigned int e = edgeStart[node]; e < edgeStart[node + 1]; ++e) {
            const unsigned int to = edgeTo[e];
            // With "he" and "she", the node for "she" starts from the failure link of "sh", which
            // is "h"; that has a child "e", so the link becomes "he".
            unsigned int f = fail[node];
            unsigned int next;
            while ((next = child(f, edgeByte[e])) == none && f != 0) f = fail[f];
            fail[to] = next != none ? next : 0;
            const unsigned int s = fail[to];
            // The suffix node is shorter and already finished, so its own dictLink can be taken
            // over when no text ends at it.
            dictLink[to] = firstText[s] != none ? s : dictLink[s];
            queue.push_back(to);
        }
    }
}

void TextSetFinder::start(Scan& scan) const
{
    // Duplicates and empty texts have their own entries here, so left counts them too.
    scan.found.assign(nextSame.size(), 0);
    scan.left = unsigned(nextSame.size());
    scan.state = 0;
    scan.reported.assign(fail.size(), 0);
}

// A node once reported had its suffix nodes reported with it: the walk stops there.
void TextSetFinder::mark(Scan& scan, unsigned int node) const
{
    if (firstText[node] == none) node = dictLink[node];
    for (; node != none && !scan.reported[node]; node = dictLink[node]) {
        scan.reported[node] = 1;
        for (unsigned int t = firstText[node]; t != none; t = nextSame[t])
            if (!scan.found[t]) {
                scan.found[t] = 1;
                --scan.left;
            }
    }
}

bool TextSetFinder::feed(Scan& scan, const char* bytes, unsigned int count) const
{
    for (unsigned int t : emptyTexts)
        if (!scan.found[t]) {
            scan.found[t] = 1;
            --scan.left;
        }
    unsigned int state = scan.state;
    // Stops as soon as nothing is left to find; the remaining bytes could not change the result.
    for (unsigned int i = 0; i < count && scan.left > 0; ++i) {
        const unsigned char c = lower(bytes[i]);
        unsigned int next;
        while ((next = child(state, c)) == none && state != 0) state = fail[state];
        state = next != none ? next : 0;
        if (firstText[state] != none || dictLink[state] != none) mark(scan, state);
    }
    // Keeping the state lets a text that began in this piece end in the next one.
    scan.state = state;
    return scan.left == 0;
}
