// ZBLinkAppend and ZBLinkUnlink: appending to and unlinking from a hand-linked list whose
// elements carry their own named previous and next members and whose owner keeps its named
// first and last element. The list is named by its two link members, so one element may stand
// in several lists at once. Not locked: the caller holds whatever lock guards the list.
// No errors.
#pragma once

// Puts element at the tail of the list.
template <auto Previous, auto Next, typename T>
void ZBLinkAppend(T*& first, T*& last, T* element)
{
    element->*Previous = last;
    element->*Next = nullptr;
    if (last != nullptr) last->*Next = element;
    else first = element;
    last = element;
}

// Takes element out of the list and clears its links; an element of no list changes nothing.
template <auto Previous, auto Next, typename T>
void ZBLinkUnlink(T*& first, T*& last, T* element)
{
    T* before = element->*Previous;
    T* after = element->*Next;
    if (before != nullptr) before->*Next = after;
    else if (first == element) first = after;
    if (after != nullptr) after->*Previous = before;
    else if (last == element) last = before;
    element->*Previous = nullptr;
    element->*Next = nullptr;
}
