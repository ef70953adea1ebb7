// VSubscribersFile: one list's subscribers file, whole in memory while the list is in use, with
// an index by lower-cased address. Every change goes to the file first and is synced before it
// is copied into memory: in-place field writes and appends by positioned writes, removals by a
// rewrite through a temporary file. A last line cut short by a crash is repaired at load. The
// file's identity, size and time after each load and write tell a change made by hand.
// Owned by its list and used only under the list's "list lock"; no lock of its own.
// Errors: ReadError, DamagedError and the file layer's.
#pragma once

// system
#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

// foundation
#include "foundation/ZTError.h"

// The eight TAB-separated fields of a line.
enum SubscriberField : int {
    subscriberAddress = 0,
    subscriberMode = 1,
    subscriberConfirmationID = 2,
    subscriberSince = 3,
    subscriberPosts = 4,
    subscriberBounces = 5,
    subscriberLastBounce = 6,
    subscriberDisplayName = 7,
};

class VSubscribersFile {
public:
    static const ZTConstantString ReadError;     // "Failed to read the subscription list"
    static const ZTConstantString DamagedError;  // "Subscription List is damaged"

    // What a load did: to a last line without its line feed, and to CR LF line ends (bits).
    enum Repair { repairNone = 0, repairTerminated = 1, repairDropped = 2, repairLineEnds = 4 };

    bool isLoaded() const { return loaded; }
    // Reads the whole file and indexes it; a damaged tail is repaired on disk first.
    [[nodiscard]] ZTError load(const std::string& path, Repair* repair);
    // Takes the bytes as the loaded text (no file): CR LF becomes LF, a last line that holds
    // all eight fields gets its line feed, a shorter one is dropped. Returns what was done.
    Repair adoptText(std::string text);
    // Forgets the text and the index (the next use loads again).
    void drop();
    // Whether the file is still the one loaded and last written here (nothing else changed it).
    bool unchangedOnDisk() const;

    // The start of the address's line (address compared without case), or null.
    char* find(const char* address);
    const std::string& text() const { return data; }
    char* lineAt(std::size_t offset) { return offset < data.size() ? &data[offset] : nullptr; }
    std::size_t offsetOf(const char* line) const { return std::size_t(line - data.data()); }
    // Number of lines of the loaded text.
    int lineCount() const { return lines; }

    // Writes length bytes at offset (inside the text) to the file, synced, then into memory.
    [[nodiscard]] ZTError overwrite(std::size_t offset, const char* bytes, std::size_t length);
    // Appends one whole line (with its line feed) the same way; offset gets its start.
    [[nodiscard]] ZTError append(const std::string& line, std::size_t* offset);
    // Removes the lines starting at these offsets with one rewrite of the file.
    [[nodiscard]] ZTError removeLines(const std::vector<std::size_t>& offsets);
    // Writes the whole text over the file (temporary file, sync, rename, folder sync).
    [[nodiscard]] ZTError rewrite();

    // From holdWrites to commitHeld the changes above are made in memory only, and go to the
    // file with one rewrite: an import of many lines syncs once, not several times a line.
    // Anything that relies on them (a message naming a line) waits for commitHeld.
    void holdWrites();
    // Writes the held changes (rewrite); on a failure, or when the text was dropped meanwhile,
    // they are forgotten with the text (the next use loads the file) and the error returned.
    [[nodiscard]] ZTError commitHeld();

    // Whether a line (up to its line feed or the end) holds eight fields whose fixed-width
    // fields have their width and form.
    static bool lineIsWhole(const char* line, std::size_t length);

private:
    void reindex();
    // Notes the file's identity, size and time as this object left it.
    void noteFileState();
    void indexLine(std::size_t offset);
    static std::string keyOf(const char* line, std::size_t length);

    struct FileState {
        unsigned long long device = 0, inode = 0, size = 0;
        long long seconds = 0, nanoseconds = 0;
        bool operator==(const FileState&) const = default;
    };
    static FileState stateOf(const std::string& path);

    // Writes of the text at its offsets, and of the whole file with what stands ahead of it.
    [[nodiscard]] ZTError writeAt(std::size_t offset, const char* bytes, std::size_t length);
    [[nodiscard]] ZTError writeWhole(const std::string& text);

    std::string path;
    // A byte-order mark an editor put at the file's start: no part of the first address, kept
    // in the file, so the text's offsets are the file's less its length.
    std::string mark;
    std::string data;
    FileState fileState;
    bool loaded = false;
    int lines = 0;
    // Writes held for commitHeld; whether any came, and whether the text went before it.
    bool held = false, heldChanges = false, heldLost = false;
    // Lower-cased address -> offset of its first line.
    std::unordered_map<std::string, std::size_t> index;
};
