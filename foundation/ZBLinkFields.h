// ZBLinkAppend, ZBLinkPrepend and ZBLinkUnlink: the one form of the hand-linked lists whose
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

// Puts element at the head of the list: its tail, read backwards.
template <auto Previous, auto Next, typename T>
void ZBLinkPrepend(T*& first, T*& last, T* element)
{
    ZBLinkAppend<Next, Previous>(last, first, element);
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
