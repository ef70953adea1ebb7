// ZBLinkedList: an intrusive doubly linked list, the one form of the hand-kept first/last
// chains: each element holds its ZBLinks, named to the list by a member pointer, so one object
// may sit in several lists and nothing is allocated. Appending, prepending and removing take
// constant time; removing an element that is in no list changes nothing.
// Not locked and not counted: the owner's lock guards the list and its elements' links, and
// the owner keeps the elements alive while they are listed.
#pragma once

template <typename T>
struct ZBLinks {
    T* prev = nullptr;
    T* next = nullptr;
};

template <typename T, ZBLinks<T> T::*links>
class ZBLinkedList {
public:
    T* first() const { return head; }
    T* last() const { return tail; }
    bool isEmpty() const { return head == nullptr; }
    static T* next(const T* element) { return (element->*links).next; }
    static T* previous(const T* element) { return (element->*links).prev; }

    void append(T* element)
    {
        ZBLinks<T>& own = element->*links;
        own.prev = tail;
        own.next = nullptr;
        if (tail != nullptr) (tail->*links).next = element;
        else head = element;
        tail = element;
    }
    void prepend(T* element)
    {
        ZBLinks<T>& own = element->*links;
        own.prev = nullptr;
        own.next = head;
        if (head != nullptr) (head->*links).prev = element;
        else tail = element;
        head = element;
    }
    void remove(T* element)
    {
        ZBLinks<T>& own = element->*links;
        if (own.prev != nullptr) (own.prev->*links).next = own.next;
        else if (head == element) head = own.next;
        if (own.next != nullptr) (own.next->*links).prev = own.prev;
        else if (tail == element) tail = own.prev;
        own.prev = nullptr;
        own.next = nullptr;
    }

private:
    T* head = nullptr;
    T* tail = nullptr;
};
