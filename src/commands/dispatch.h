#pragma once

// The windows' one way into the core: the command table by name, and the reading of a page's
// invocation message.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.h"
#include "commands/common.h"
#include "runtime.h"

namespace parlowen::commands {

// The one entry point for the windows' commands: looks `name` up in the command table
// (exactly, case-sensitive), decodes the handler's arguments from `args` by key, runs it
// and answers its result as JSON, or the error text. A name outside the table answers
// "Command {} not found"; a handler that throws answers its exception's text. `args` is
// the page's argument object; a call that carried raw bytes is handed over as a JSON
// binary value. Every command of the windows is in the table.
//
// `done` is called once with the answer: for a name outside the table, a pause and a resume
// before the call returns; for a stop and a cancel on the thread of their own they ran on
// (they wait for no free thread); for any other command that runs synchronously on the
// thread of the runtime's blocking pool it ran on (it may wait on the sound server or the
// database, which the runtime's own threads must not); for a task on a thread of the
// runtime. The caller holds `app` until then: the runtime must not end on a thread of its own.
void dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args,
                      runtime::Done<CommandResult<nlohmann::ordered_json>> done);

// The same for one window's commands: its synchronous ones run in `order`, one after another
// in the order the page sent them, so that a switch flipped twice stores its last value.
void dispatch_command(AppHandlePtr app, std::string name, nlohmann::json args, const runtime::Runtime::Serial& order,
                      runtime::Done<CommandResult<nlohmann::ordered_json>> done);

// The same as a task, resumed on the caller's executor.
runtime::Task<CommandResult<nlohmann::ordered_json>> dispatch_command(AppHandlePtr app, std::string name,
                                                                      nlohmann::json args);

// A page's invocation as the bridge receives it: the command's name and its arguments.
struct Invocation {
  std::string cmd;
  nlohmann::json args;  // an empty object when the message has none
};

// Reads the JSON text of a page's message: an object with the name under "cmd" (a text)
// and the arguments under "args". Anything else answers "invalid invocation", followed by
// the parser's description when the text is not JSON or nests deeper than outside JSON may.
CommandResult<Invocation> read_invocation(std::string_view text);

}  // namespace parlowen::commands
