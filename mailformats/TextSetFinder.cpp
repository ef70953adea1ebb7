// An Aho-Corasick automaton over ASCII-folded bytes, with failure links walked at search
// time, so that its size stays that of the texts.

// system
#include <algorithm>

// this folder
#include "mailformats/TextSetFinder.h"

namespace {

inline unsigned char lower(char c) { return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + 32) : (unsigned char)c; }

}  // namespace

unsigned int TextSetFinder::child(unsigned int node, unsigned char c) const
{
    if (node == 0) return rootChild[c];
    const std::vector<Edge>& list = edges[node];
    if (list.size() <= 8) {
        for (const Edge& e : list)
            if (e.c == c) return e.to;
        return none;
    }
    auto it = std::lower_bound(list.begin(), list.end(), c, [](const Edge& e, unsigned char k) { return e.c < k; });
    return it != list.end() && it->c == c ? it->to : none;
}

void TextSetFinder::makeRoot()
{
    if (!edges.empty()) return;
    std::fill(std::begin(rootChild), std::end(rootChild), none);
    edges.emplace_back();
    firstText.push_back(none);
}

unsigned int TextSetFinder::addChild(unsigned int node, unsigned char c)
{
    makeRoot();
    unsigned int to = none;
    if (node == 0) to = rootChild[c];
    else
        for (const Edge& e : edges[node])
            if (e.c == c) to = e.to;
    if (to != none) return to;
    to = unsigned(edges.size());
    edges.emplace_back();
    firstText.push_back(none);
    if (node == 0) rootChild[c] = to;
    else edges[node].push_back({c, to});
    return to;
}

unsigned int TextSetFinder::add(const char* text, unsigned int length)
{
    const unsigned int index = unsigned(nextSame.size());
    nextSame.push_back(none);
    if (length == 0) {
        emptyTexts.push_back(index);
        return index;
    }
    unsigned int node = 0;
    for (unsigned int i = 0; i < length; ++i) node = addChild(node, lower(text[i]));
    nextSame[index] = firstText[node];
    firstText[node] = index;
    return index;
}

void TextSetFinder::build()
{
    makeRoot();
    const size_t nodes = edges.size();
    fail.assign(nodes, 0);
    dictLink.assign(nodes, none);
    // Breadth first: a node's failure link is found from its parent's, which is shorter.
    std::vector<unsigned int> queue;
    queue.reserve(nodes);
    for (unsigned int c = 0; c < 256; ++c)
        if (rootChild[c] != none) queue.push_back(rootChild[c]);
    for (size_t head = 0; head < queue.size(); ++head) {
        const unsigned int node = queue[head];
        std::sort(edges[node].begin(), edges[node].end(), [](const Edge& a, const Edge& b) { return a.c < b.c; });
        for (const Edge& e : edges[node]) {
            unsigned int f = fail[node];
            unsigned int next;
            while ((next = child(f, e.c)) == none && f != 0) f = fail[f];
            fail[e.to] = next != none ? next : 0;
            const unsigned int s = fail[e.to];
            dictLink[e.to] = firstText[s] != none ? s : dictLink[s];
            queue.push_back(e.to);
        }
    }
}

void TextSetFinder::start(Scan& scan) const
{
    scan.found.assign(nextSame.size(), 0);
    scan.left = unsigned(nextSame.size());
    scan.state = 0;
    scan.reported.assign(edges.size(), 0);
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
    for (unsigned int i = 0; i < count && scan.left > 0; ++i) {
        const unsigned char c = lower(bytes[i]);
        unsigned int next;
        while ((next = child(state, c)) == none && state != 0) state = fail[state];
        state = next != none ? next : 0;
        if (firstText[state] != none || dictLink[state] != none) mark(scan, state);
    }
    scan.state = state;
    return scan.left == 0;
}
