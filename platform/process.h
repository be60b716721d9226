// How the process waits and ends.
#ifndef VELNOR_PLATFORM_PROCESS_H_
#define VELNOR_PLATFORM_PROCESS_H_

#include <chrono>
#include <string_view>

namespace platform {

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so
/// that no file or socket opened later takes its number and receives what
/// is meant for the console. False when that cannot be done. Must run before
/// anything else opens a descriptor.
bool HoldStandardStreams();

/// Sets up the process's signal handling: a write to a closed pipe fails
/// instead of killing the process, and an interrupt (Ctrl+C) ends it with
/// status 2 and no message, unless interrupts were ignored at start: then
/// they stay ignored.
void InstallSignalHandlers();

/// Ends the process with |status| at once. All output is unbuffered, so
/// nothing is lost.
[[noreturn]] void ExitProcess(int status);

/// The one way the program stops on an error: writes "panic: MESSAGE", an
/// empty line and "velnorclient stopped in WHERE" to standard error, then
/// ends the process with status 2. |message| must never hold a secret.
[[noreturn]] void FatalStop(std::string_view message, std::string_view where);

/// Blocks for |duration|, measured on the monotonic clock, so changes of the
/// wall clock neither shorten nor stretch it.
void SleepFor(std::chrono::seconds duration);

}  // namespace platform

#endif  // VELNOR_PLATFORM_PROCESS_H_
