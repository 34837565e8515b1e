// Standard output and standard error of a program of the emulated PC, over its display (glibc
// fopencookie streams replacing stdout and stderr), and the delivery of the display at every
// way out: exit, the orderly end on a signal, before a message on standard error.
#include "platform/pc/host_screen.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/host/exit_signals.h"
#include "platform/host/run_status.h"
#include "platform/host/terminal_restore.h"

namespace pc {
namespace {

Charset (*charset_setting)() = nullptr;
bool rendering_decided = false;
// The thread that owns the display: the CPU thread, which is the program's main thread.
pid_t display_thread = 0;

bool on_display_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == display_thread; }

Display& the_display();

// At the first output, so that a program may settle RS232C_CONSOLE before it.
void decide_rendering(Display& display) {
  if (rendering_decided) return;
  rendering_decided = true;
  const Charset charset = charset_setting ? charset_setting() : Charset::kSjis;
  if (charset == Charset::kSjis && isatty(STDOUT_FILENO) &&
      locale_is_utf8(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"))) {
    display.convert_sjis();
  }
}

ssize_t stdout_write(void*, const char* data, size_t size) {
  Display& display = host_display();
  display.write(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

// Standard error and output go to one place (a terminal, or 2>&1): a message must wait for
// what was printed before it. Elsewhere handing the display on is enough, and a reader that
// holds standard output back (a pager) does not hold the message and the program up.
bool same_destination() {
  struct stat out {};
  struct stat err {};
  return fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
         out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

ssize_t stderr_write(void*, const char* data, size_t size) {
  if (on_display_thread()) {
    if (same_destination()) {
      deliver_screen();
    } else {
      the_display().flush();
    }
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDERR_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

FILE* open_stream(cookie_write_function_t* write) {
  cookie_io_functions_t io{};
  io.write = write;
  FILE* stream = fopencookie(nullptr, "w", io);
  if (stream) setvbuf(stream, nullptr, _IONBF, 0);  // the display is the buffer
  return stream;
}

// A closed standard output keeps its number taken, so that no descriptor the program opens
// (a line's) becomes descriptor 1 and receives the screen; writes to it are refused.
void hold_closed_stdout() {
  if (fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) return;
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && fd != STDOUT_FILENO) {
    dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

void forget_in_child() { the_display().forget_after_fork(); }

void end_of_run() {
  Display& display = the_display();
  display.close();
  const int error = display.error();
  if (error == 0 && !host::failing_at_exit()) return;
  if (error != 0) {
    std::fprintf(stderr, "%s: standard output: %s\n", program_invocation_short_name,
                 std::strerror(error));
  }
  std::fflush(nullptr);
  host::restore_terminals();
  _exit(1);
}

Display& the_display() {
  static Display* const display = [] {
    hold_closed_stdout();
    display_thread = static_cast<pid_t>(syscall(SYS_gettid));
    auto* made = new Display(STDOUT_FILENO);  // lives as long as the process's stdout
    std::fflush(stdout);
    std::fflush(stderr);
    if (FILE* out = open_stream(stdout_write)) stdout = out;
    if (FILE* err = open_stream(stderr_write)) stderr = err;
    pthread_atfork(nullptr, nullptr, forget_in_child);
    return made;
  }();
  return *display;
}

}  // namespace

Display& host_display() {
  Display& display = the_display();
  decide_rendering(display);
  return display;
}

void install_host_screen(Charset (*charset)()) {
  charset_setting = charset;
  the_display();
  host::deliver_at_end(deliver_screen);
  std::atexit(end_of_run);
}

void deliver_screen() { the_display().drain(); }

}  // namespace pc
