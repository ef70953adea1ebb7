// VMailList: start-up and shutdown, and the list calls of the domain layer.

// foundation
#include "foundation/ZTArray.h"

// domains
#include "domains/VDomain.h"

// this folder
#include "lists/VMailList.h"

constinit const ZTConstantString VMailList::UnknownMailingListError{"Unknown Mailing List"};

namespace {

constinit const VDomain::ListHooks listHooks{
    VMailList::countListsInDomain, VMailList::createList, VMailList::removeLists,
    VMailList::renameList, VMailList::getListsForOwner};

}  // namespace

void VMailList::init() { VDomain::setListHooks(&listHooks); }
void VMailList::retire() { VDomain::setListHooks(nullptr); }

int VMailList::countListsInDomain(const VDomain*) { return 0; }

ZTError VMailList::createList(const char*, VDomainAccount*)
{
    return &VDomain::TooManyListsError;
}

ZTError VMailList::removeLists(const char*, const char*, VDomain*) { return nullptr; }

ZTError VMailList::renameList(const char*, const char*, VDomain*)
{
    return &UnknownMailingListError;
}

ZTArray* VMailList::getListsForOwner(const char*, const VDomain*)
{
    return new ZTArray(1, ZTObject::plainObject);
}
