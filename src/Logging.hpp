// The writers of the diagnostic log files and of the per-character logs. No
// writer touches a file: each queues a write on the handle's log channel, and
// the one log-writer thread (runLogWriter) performs the writes in queue order.
// The writers may be called from any thread and never wait for the disk.
#pragma once

#include <string>

#include "Myr/UtilTypes.hpp"

// Appends a write to the handle's log channel.
void queueLogAction(const Myr::RefType& ref, Myr::LogAction action);

// The log-writer loop: takes each queued write in order and runs it. A write
// that fails prints "writelog error: " and its failure text and the loop goes
// on. An empty action ends the loop (how an owner stops the thread).
void runLogWriter(Myr::LogChannel& channel);

// Runs the writes queued so far in the calling thread, exactly as the loop
// would, until the channel is empty (for tests and orderly shutdown).
void drainLogChannel(Myr::LogChannel& channel);
