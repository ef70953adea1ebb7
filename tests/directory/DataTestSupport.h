// Fixture for the data-set and data-base tests: a fresh folder, the data-set kinds registered,
// and property-list literals for attribute dictionaries.
#pragma once

// system
#include <string>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTArray.h"
#include "foundation/ZTData.h"
#include "foundation/ZTDictionary.h"
#include "foundation/ZTPropertyList.h"
#include "foundation/ZTString.h"

// directory
#include "directory/VDataSet.h"

// tests
#include "tests/foundation/TempFolderTest.h"

// A new object read from property-list text; the test fails on a syntax error.
inline ZBRef<ZTObject> plist(const char* text)
{
    ZTError error = nullptr;
    ZBRef<ZTObject> object = ZBRef<ZTObject>::adopt(ZTPropertyList::readFromCStringWhole(text, error));
    EXPECT_EQ(error, nullptr) << text;
    return object;
}

inline ZBRef<ZTDictionary> dict(const char* text)
{
    ZBRef<ZTObject> object = plist(text);
    EXPECT_TRUE(ZTDictionary::inClass(object.get())) << text;
    return ZBRef<ZTDictionary>(static_cast<ZTDictionary*>(object.get()));
}

inline ZBRef<ZTArray> list(const char* text)
{
    ZBRef<ZTObject> object = plist(text);
    EXPECT_TRUE(ZTArray::inClass(object.get())) << text;
    return ZBRef<ZTArray>(static_cast<ZTArray*>(object.get()));
}

// The same with the values NIL and DEFAULT turned into the ACAP constants, as the ACAP
// reader delivers them.
inline ZBRef<ZTDictionary> acap(const char* text)
{
    ZBRef<ZTDictionary> result = dict(text);
    for (unsigned int i = 0; result && i < result->count(); i++) {
        const char* value = result->cStringAtIndex(i);
        if (value == nullptr) continue;
        if (std::string(value) == "NIL") result->setObjectAtIndex(const_cast<ZTConstantString*>(&NILMetaData), i);
        else if (std::string(value) == "DEFAULT")
            result->setObjectAtIndex(const_cast<ZTConstantString*>(&DEFAULTMetaData), i);
    }
    return result;
}

// The compact text form of an object ("" for null).
inline std::string compact(const ZTObject* object)
{
    if (object == nullptr) return "";
    ZBMutableData out;
    object->dumpAsText(out);
    return std::string(out.bytes() != nullptr ? out.bytes() : "", out.length());
}

inline ZBRef<ZTString> str(const std::string& text)
{
    return ZBRef<ZTString>::adopt(new ZTString(text.c_str(), ZTObject::plainObject));
}

class DataFolderTest : public TempFolderTest {
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        VDataSetFileClass::initAll();
    }
    void TearDown() override
    {
        EXPECT_EQ(VDataSetFileLink::openCount(), 0);
        VDataSetFileClass::retireAll();
        TempFolderTest::TearDown();
    }
    ZBRef<ZTString> pathOf(const std::string& name) const { return str(path(name)); }

    ZBAutoreleasePool pool;
};

// Condition-tree builders for tables of cases. Each returns a new tree the caller deletes;
// values are owned by their nodes. A null value makes a test without a value.
#include <initializer_list>
#include <memory>

#include "directory/VDataSearch.h"

inline VDataSearch* test(VDataSearch::opCode code, const char* field, const char* value,
                         int slashLimit = -1)
{
    VDataSearch* node = code == VDataSearch::opStartsWithDepth
                            ? VDataSearch::searchForFieldStart(str(field).get(), value, slashLimit)
                            : new VDataSearchWithString(code, value != nullptr ? ZTCopyCString(value) : nullptr);
    node->setFieldName(str(field).get());
    return node;
}

inline VDataSearch* node(VDataSearch::opCode code, std::initializer_list<VDataSearch*> children = {})
{
    VDataSearch* result = new VDataSearch(code);
    for (VDataSearch* child : children) result->addChild(child);
    return result;
}

using Tree = std::unique_ptr<VDataSearch>;
