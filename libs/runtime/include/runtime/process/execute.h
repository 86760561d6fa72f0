// Starting programs from the libraries and the program.
//
// execute starts a program with start_process (runtime/system/process.h): the arguments are
// split into an argument vector by its fixed rule, and no shell is involved.
#pragma once

// Starts `program` with `arguments`. Without `wait` the result is the process identifier;
// with `wait` the exit code once the process has ended. -1 when the program cannot be
// started or waited for.
int execute(const char* program, const char* arguments, bool wait);

// Starting the program again with administrator rights needs the Windows shell's elevation,
// which does not exist here: the shell's refusal is reported the way the program reports it
// everywhere, as "Unable to start process", the executable, the parameters (the whole
// command line of this process when null) and the reason, on standard error under the
// caption "Kestrel Fleetwatch Version 12.00.11.202103310". The result is false and
// `exit_code` is left as it is.
bool restart_process_as_admin(const char* parameters, int* exit_code);
