// Throughput of the command parser beside the system's own tools, in one run:
//   - 1 GiB of commands with 64 KiB bodies through the parser into a counting body writer,
//     beside `dd bs=64k` reading the same file (goal: at least half of dd's rate);
//   - 10 million short command lines, commands per second beside the lines per second of
//     `wc -l` over the same file (goal: at least a tenth).
// Both files are made in a temporary directory and read from the page cache by both sides.
// Each side is timed by the wall clock and by the CPU time (user and system) it used; on a busy
// machine the CPU times give the steadier ratio.
// Usage: kstprotocol-parser-benchmark [MiB of bodies, default 1024] [million lines, default 10]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "protocol/command/parser.h"
#include "recorder.h"
#include "temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;

class listener : public network::proto::text_proto_cmd_parser_events_t {
 public:
  bool cmd_name_arrived(const std::string& name) override { return name == "SFTP"; }
  void cmd_header_parsed(unsigned, boost::optional<unsigned> size, const boost::iterator_range<const char*>&) override {
    if (size) parser->set_body_writer(writer);
  }
  void cmd_complete(unsigned, boost::optional<unsigned>, const boost::iterator_range<const char*>&,
                    std::vector<char>&) override {
    ++commands;
  }
  void cmd_body_piece_arrived(unsigned, unsigned) override {}

  network::proto::cmd_parser* parser = nullptr;
  std::shared_ptr<kst_proto_testing::counting_writer_t> writer =
      std::make_shared<kst_proto_testing::counting_writer_t>();
  unsigned long long commands = 0;
};

void write_all(int fd, const std::string& data) {
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    at += static_cast<std::size_t>(n);
  }
}

struct times_t {
  double wall;
  double cpu;  // user and system
};

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU time of the waited-for children so far.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A tool over the file; its output goes to `out`.
times_t run_tool(const std::vector<std::string>& argv, const std::string& out) {
  kst_testing::child_process_t::options_t options;
  options.output_file = out;
  const double cpu = children_cpu();
  const auto start = clock_type::now();
  kst_testing::child_process_t tool(argv, options);
  if (tool.wait() != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {seconds_since(start), children_cpu() - cpu};
}

// The parser over the file, read in 64 KiB blocks as a connection would deliver.
times_t run_parser(const std::string& path, listener& events) {
  kst_proto_testing::owner_t o;
  auto shared = std::shared_ptr<listener>(&events, [](listener*) {});
  o.set_cmd_listener(shared);
  network::proto::cmd_parser parser(o, true, "rcv");
  events.parser = &parser;
  std::vector<char> block(64 * 1024);
  const double cpu = thread_cpu();
  const auto start = clock_type::now();
  const int fd = ::open(path.c_str(), O_RDONLY);
  for (ssize_t n; (n = ::read(fd, block.data(), block.size())) > 0;)
    parser.feed(block.data(), static_cast<unsigned>(n));
  ::close(fd);
  return {seconds_since(start), thread_cpu() - cpu};
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned mebibytes = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 1024;
  const unsigned million_lines = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 10;
  kst_testing::temp_dir_t dir("kst-parser-bench");

  // Bodies: one command per 64 KiB.
  const std::string bodies = dir / "bodies";
  {
    const int fd = ::open(bodies.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string body(65536, 'b');
    std::string batch;
    for (unsigned i = 0; i < mebibytes * 16; ++i) {
      batch += std::to_string(i) + " SFTP T65536 vfs\r\n" + body + "\r\n";
      if (batch.size() > (8u << 20)) {
        write_all(fd, batch);
        batch.clear();
      }
    }
    write_all(fd, batch);
    ::close(fd);
  }
  const times_t dd = run_tool({"dd", "if=" + bodies, "of=/dev/null", "bs=64k"}, dir / "dd.out");
  listener with_bodies;
  const times_t ours = run_parser(bodies, with_bodies);
  const double body_mib = static_cast<double>(with_bodies.writer->bytes) / (1 << 20);
  std::printf("bodies: %u commands, %.0f MiB of bodies\n", static_cast<unsigned>(with_bodies.commands), body_mib);
  std::printf("  dd bs=64k   %8.3f s  %8.0f MiB/s    cpu %8.3f s  %8.0f MiB/s\n", dd.wall, mebibytes / dd.wall,
              dd.cpu, mebibytes / dd.cpu);
  std::printf("  parser      %8.3f s  %8.0f MiB/s    cpu %8.3f s  %8.0f MiB/s\n", ours.wall, mebibytes / ours.wall,
              ours.cpu, mebibytes / ours.cpu);
  std::printf("  of dd: %.2f by the wall clock, %.2f by CPU time\n", dd.wall / ours.wall, dd.cpu / ours.cpu);
  ::unlink(bodies.c_str());

  // Short lines.
  const std::string lines = dir / "lines";
  const unsigned count = million_lines * 1000000;
  {
    const int fd = ::open(lines.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string batch;
    for (unsigned i = 0; i < count; ++i) {
      batch += std::to_string(i) + " ALIVE 1 2 name\r\n";
      if (batch.size() > (8u << 20)) {
        write_all(fd, batch);
        batch.clear();
      }
    }
    write_all(fd, batch);
    ::close(fd);
  }
  const times_t wc = run_tool({"wc", "-l", lines}, dir / "wc.out");
  listener short_lines;
  const times_t parsed = run_parser(lines, short_lines);
  std::printf("lines: %u commands\n", static_cast<unsigned>(short_lines.commands));
  std::printf("  wc -l       %8.3f s  %10.0f lines/s       cpu %8.3f s  %10.0f lines/s\n", wc.wall,
              count / wc.wall, wc.cpu, count / wc.cpu);
  std::printf("  parser      %8.3f s  %10.0f commands/s    cpu %8.3f s  %10.0f commands/s\n", parsed.wall,
              count / parsed.wall, parsed.cpu, count / parsed.cpu);
  std::printf("  of wc: %.2f by the wall clock, %.2f by CPU time\n", wc.wall / parsed.wall, wc.cpu / parsed.cpu);
  return 0;
}
