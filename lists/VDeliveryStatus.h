// The reader of a message/delivery-status content (RFC 3464): its per-message block, then one
// block per recipient, blocks separated by empty lines; of each recipient block the first line
// of the fields a list reads. Pure functions on the caller's bytes; any thread. No errors.
#pragma once

// system
#include <cstddef>
#include <functional>
#include <string_view>

// The fields of one recipient block, each without the blanks and CR at its end; a field the
// block does not hold has a null data().
struct DeliveryStatusBlock {
    std::string_view originalRecipient, finalRecipient, action, status;
};

// Calls visit for each recipient block, in order (the first block is the per-message one).
void ForEachRecipientBlock(const char* text, std::size_t length,
                           const std::function<void(const DeliveryStatusBlock&)>& visit);
