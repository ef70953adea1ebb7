// Helpers for the record-file tests: whole files as text, opening a file set with the error
// and line number kept, the live records in ID order, and a merge run through its three steps.
#pragma once

// system
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// foundation
#include "foundation/ZTAlloc.h"
#include "foundation/ZTData.h"
#include "foundation/ZTFileManager.h"
#include "foundation/ZTString.h"

// directory
#include "directory/DIRDataFile.h"

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool fileExists(const std::string& path) { return ZTFileManager::fileExistsAtPath(path.c_str()); }

struct OpenedRecords {
    ZBRef<DIRDataFile> file;
    ZTError error = nullptr;
    uint32_t line = 0;
};

inline OpenedRecords openRecords(const std::string& base, DIRDataFile::ScanCallback callback = nullptr,
                                 void* context = nullptr)
{
    ZBAutoreleasePool pool;
    OpenedRecords opened;
    opened.file = ZBRef<DIRDataFile>::adopt(new DIRDataFile());
    opened.error = opened.file->open(ZTString::stringWithCString(base.c_str()), opened.line, callback, context);
    return opened;
}

// (ID, bytes) of every live record, in ID order.
inline std::vector<std::pair<uint32_t, std::string>> liveRecords(const DIRDataFile& file)
{
    std::vector<std::pair<uint32_t, std::string>> records;
    ZBMutableData buffer;
    for (uint32_t id = 0; file.getNextRecordID(id); id++) {
        EXPECT_EQ(file.readRecord(id, buffer), nullptr);
        records.emplace_back(id, std::string(buffer.bytes(), buffer.length()));
    }
    return records;
}

inline std::multiset<std::string> contentsOf(const DIRDataFile& file)
{
    std::multiset<std::string> contents;
    for (auto& record : liveRecords(file)) contents.insert(record.second);
    return contents;
}

inline ZBMutableData line(const std::string& text)
{
    return ZBMutableData(text.data(), text.size());
}

// Runs the three steps; the renumbering table through table (empty on failure).
inline ZTError mergeRecords(DIRDataFile& file, std::vector<uint32_t>* table = nullptr)
{
    ZT_TRY(file.prepareMergeUpdates());
    ZTError error = file.doMergeUpdates();
    uint32_t* ids = nullptr;
    uint32_t count = 0;
    if (error == nullptr) error = file.endMergeUpdates(ids, count);
    if (error != nullptr) {
        file.clearMergeData();
        return error;
    }
    if (table != nullptr) table->assign(ids, ids + count);
    ZTFreeMem(&ids);
    return nullptr;
}
