#pragma once

// The process's limit of open descriptors.

namespace parlowen::descriptors {

// Raises the soft limit of open descriptors to the hard one: the program uses no select(),
// and a desktop's usual soft limit of 1,024 would bound the connections, files and sound
// streams it can hold at once. Logs the limit in force at DEBUG; a refusal at WARN.
void raise_limit();

}  // namespace parlowen::descriptors
