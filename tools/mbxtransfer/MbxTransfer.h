// The transfer itself: one run over global state (the two connections, the shared line
// buffer, the delimiters, the mailbox list and the summary counters), in the order connect,
// log in (unless the server greets with PREAUTH), learn the delimiters, list, create and copy
// each mailbox (leaving out what one that was there holds already), copy the subscriptions,
// log out and print the summary. A failed connect, a greeting that is no IMAP one (or none)
// or a failed login ends the transfer early and a refused LIST copies nothing: the summary is
// still printed and the exit status is 1, as it is whenever anything was not copied (a
// refused LSUB too). Socket failures during the transfer end the program at once (see
// MbxConnection.h).
#pragma once

// system
#include <string>
#include <vector>

// this folder
#include "tools/mbxtransfer/MbxCommand.h"
#include "tools/mbxtransfer/MbxCommandLine.h"
#include "tools/mbxtransfer/MbxConnection.h"
#include "tools/mbxtransfer/MbxPresent.h"

struct MbxTransferState {
    MbxOptions options;
    MbxConnection source;
    MbxConnection destination;
    std::string line;                  // the last source (or general) response line
    std::string sourceDelimiter;       // at most 10 bytes each
    std::string destinationDelimiter;
    std::vector<std::string> mailboxes;  // selectable source mailboxes, in listed order
    int messagesCopied = 0;
    int mailboxesCreated = 0;
    int mailboxesSubscribed = 0;
    int messagesPresent = 0;  // found on the destination already, not appended again
    // What was not copied: a mailbox not created, not selected, not read to its end or listed
    // under a name too long to take; a message refused or too large, with those of its mailbox
    // after it; a subscription refused.
    int mailboxesFailed = 0;
    int messagesFailed = 0;
    int subscriptionsFailed = 0;
};

extern MbxTransferState gTransfer;

// The source LIST pattern of the command line, as it goes into a command.
void AddListPattern(MbxCommand& command);

// Runs the whole transfer and prints the summary; returns the exit status.
int TransferAccount(const MbxOptions& options);

// Creates and copies every listed mailbox.
void CopyMailboxes();
// Selects one source mailbox and appends its messages to the translated destination name,
// leaving out those present lists (when given) as there already.
void CopyMailbox(const std::string& name, const std::string& translated,
                 MbxPresentMessages* present = nullptr);
// Subscribes the destination to what the source account is subscribed to, within the list
// pattern when one was given; false when the source refused the LSUB.
bool CopySubscriptions();
