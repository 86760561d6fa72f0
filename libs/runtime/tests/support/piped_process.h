// A local peer that talks over its standard input and output, such as OpenSSH's sftp-server
// or a python3 script: the test writes to the program's input and reads its output through
// pipes. Started with an argument vector (never a shell), in its own process group; its
// standard error goes to a log file. Stopped by its process id when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kst_testing {

class piped_process_t {
 public:
  // argv[0] is looked up with find_program when it holds no '/'. The test's ends of the pipes
  // are non-blocking. Throws std::runtime_error when the program cannot be started.
  piped_process_t(const std::vector<std::string>& argv, const std::string& log_path,
                  const std::string& working_dir = {});
  ~piped_process_t();
  piped_process_t(const piped_process_t&) = delete;
  piped_process_t& operator=(const piped_process_t&) = delete;

  pid_t pid() const { return pid_; }
  // The write end of the program's standard input; -1 once closed.
  int input() const { return input_; }
  // The read end of the program's standard output.
  int output() const { return output_; }
  // The program reads end of file from then on.
  void close_input();
  // Closes the pipes; SIGTERM to the group, SIGKILL after `grace`; the exit status, or -1
  // when a signal ended it.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
};

}  // namespace kst_testing
