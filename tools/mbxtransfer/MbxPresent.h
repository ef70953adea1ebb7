// The messages a destination mailbox holds already, so that a second run into a mailbox an
// earlier run filled (or into INBOX) does not append them again. A message is known by its
// internal date, as an instant, its size and its header section with CRs left out; repeats are counted,
// so two equal source messages are both copied when the destination holds one of them.
// Reading uses the destination connection; its socket failures end the program like any other.
#pragma once

// system
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

struct MbxPresentMessages {
    std::unordered_map<std::string, int> counts;
};

// True when the destination lists translated as a mailbox that can be selected: a CREATE it
// refused without saying why may have found the mailbox there.
bool DestinationHasMailbox(const std::string& translated);

// Reads what the destination mailbox holds (EXAMINE, FETCH of dates, sizes and headers, CLOSE); false
// when the destination would not show it, which is then said on standard error.
bool ReadPresentMessages(const std::string& translated, MbxPresentMessages& present);

// True when the destination holds a message with this internal date (the text between the
// quotes, or empty) and these bytes; that one is then taken off the set.
bool TakePresentMessage(MbxPresentMessages& present, std::string_view date,
                        std::string_view bytes);

// What a message is known by: its date as an instant when it reads as one, else as written,
// its size with CR LF line ends, and the length and a hash of its header section without CRs.
// The first form takes a whole message, the second a header section and the size the
// destination gives.
std::string PresentMessageKey(std::string_view date, std::string_view bytes);
std::string PresentMessageKey(std::string_view date, std::string_view bytes, uint64_t size);
