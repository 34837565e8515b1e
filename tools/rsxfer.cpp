/* rsxfer: sends or receives one file over the serial port, in the library's checksummed
 * 128-byte blocks or in XMODEM, XMODEM-1K or YMODEM. Line options as qsample1's (shared walk),
 * plus the protocol, the header form and the time-out; a progress bar on a terminal; the
 * received file appears under its name only when whole. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/line_option.h"
#include "cli/number.h"
#include "cli/options.h"
#include "cli/setting_options.h"
#include "cli/settings_text.h"
#include "comm/transfer.h"
#include "comm/xmodem.h"
#include "platform/host/exit_signals.h"
#include "platform/host/files.h"
#include "serial/serial.h"
#include "tools/rsxfer_options.h"

enum { DEFAULT_TIMEOUT = 10, LONG_FORM = 1, SHORT_FORM = 0, BLOCK_PROTOCOL = 0 };

/* The tool's own options, filled by the option hook. */
static int16_t timeout_seconds = DEFAULT_TIMEOUT;
static int16_t header_form = LONG_FORM;
static int16_t protocol = BLOCK_PROTOCOL;
static int16_t trim = 0;

/* --protocol's names and the library's codes. */
static const struct {
  const char *name;
  int16_t code;
} protocols[] = {{"block", BLOCK_PROTOCOL},
                 {"xmodem", RS_XMODEM},
                 {"xmodem-1k", RS_XMODEM_1K},
                 {"ymodem", RS_YMODEM}};

static int take_protocol(const char *name) {
  for (const auto &p : protocols) {
    if (strcmp(name, p.name) == 0) {
      protocol = p.code;
      return 1;
    }
  }
  return 0;
}

/* Progress of the running transfer, fed by the library's ProgressFn calls. */
static struct {
  int show_bar;     /* standard error is a terminal */
  int drawn;        /* the bar is on the screen */
  int have_total;   /* the first call came */
  int32_t total;    /* what the first call carried */
  int64_t done;     /* bytes read or written so far */
  double start;     /* seconds, monotonic: at the start, then again at the first call */
  double last_draw;
} progress;

static double now_seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* A byte count for people: B, KiB, MiB, GiB. */
static void format_size(double bytes, char *out, size_t size) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 3) {
    bytes /= 1024.0;
    ++unit;
  }
  snprintf(out, size, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
}

static double rate_now(void) {
  double elapsed = now_seconds() - progress.start;
  return elapsed > 0 ? (double)progress.done / elapsed : 0.0;
}

/* Redraws the bar in place: bytes done and rate; percent and time left when the total is
 * known and not below what is done already. */
static void draw_bar(void) {
  char done[32], rate[32], line[160];
  double per_second = rate_now();
  format_size((double)progress.done, done, sizeof done);
  format_size(per_second, rate, sizeof rate);
  int n = snprintf(line, sizeof line, "\rrsxfer: %s  %s/s", done, rate);
  if (progress.total > 0 && progress.total >= progress.done) {
    int percent = (int)(progress.done * 100 / progress.total);
    n += snprintf(line + n, sizeof line - (size_t)n, "  %3d%%", percent);
    if (per_second > 0) {
      long left = (long)((double)(progress.total - progress.done) / per_second + 0.5);
      snprintf(line + n, sizeof line - (size_t)n, "  %ld:%02ld left", left / 60, left % 60);
    }
  }
  fprintf(stderr, "%s\x1b[K", line);
  progress.drawn = 1;
}

/* Redraws at most four times a second. */
static const double kRedrawSeconds = 0.25;

static void on_progress(int32_t total, int32_t count) {
  if (!progress.have_total) {
    /* Rates are measured from the first block on, not from the wait for the far end. */
    progress.start = progress.last_draw = now_seconds() - 1e-6;
    /* A received total is whatever header bytes 4 to 7 hold: one below the bytes of this
     * first block, or above 2 GiB (negative here), is no total, and the bar shows bytes and
     * rate only. */
    progress.total = total >= count ? total : 0;
    progress.have_total = 1;
  }
  progress.done += count;
  if (!progress.show_bar) return;
  double now = now_seconds();
  if (now - progress.last_draw >= kRedrawSeconds) {
    progress.last_draw = now;
    draw_bar();
  }
}

/* Leaves the bar's last state on its own line before anything else is printed. */
static void end_bar(void) {
  if (!progress.show_bar || !progress.have_total) return;
  draw_bar();
  fputc('\n', stderr);
}

/* The temporary file of a receive, removed on every way out but a completed one: the exit,
 * and every signal that ends the process (the clean-up runs inside the handler then). */
static char pending_path[4096];

static void remove_pending(void) {
  if (pending_path[0] != '\0') unlink(pending_path);
  pending_path[0] = '\0';
}

/* One message naming the status of a failed transfer. */
static void report_failure(const char *verb, const char *path, int16_t status) {
  switch (status) {
    case RS_TIMEOUT:
      fprintf(stderr, "rsxfer: %s '%s': time-out (no answer within %d s)\n", verb, path,
              timeout_seconds);
      break;
    case RS_NAK:
      /* The block protocol's opening ENQ answered NAK or 'C': nothing was sent yet. */
      if (protocol == BLOCK_PROTOCOL && !progress.have_total) {
        fprintf(stderr,
                "rsxfer: %s '%s': the far end answered NAK: an XMODEM receiver? (try "
                "--protocol xmodem)\n",
                verb, path);
      } else {
        fprintf(stderr, "rsxfer: %s '%s': refused by the far end\n", verb, path);
      }
      break;
    case RS_CANCELLED:
      fprintf(stderr, "rsxfer: %s '%s': cancelled by the far end\n", verb, path);
      break;
    case RS_BAD_BLOCKS:
      fprintf(stderr, "rsxfer: %s '%s': too many damaged or out-of-step blocks (cancelled)\n",
              verb, path);
      break;
    case RS_NO_FILE:
      fprintf(stderr, "rsxfer: %s '%s': the far end's batch held no file\n", verb, path);
      break;
    case RS_FILE_SHORT:
      fprintf(stderr, "rsxfer: %s '%s': short file (fewer than 16 bytes)\n", verb, path);
      break;
    case RS_READ_ERROR:
      fprintf(stderr, "rsxfer: %s '%s': read error\n", verb, path);
      break;
    case RS_WRITE_ERROR:
      fprintf(stderr, "rsxfer: %s '%s': write error\n", verb, path);
      break;
    default:
      fprintf(stderr, "rsxfer: %s '%s': failed with status %d\n", verb, path, status);
      break;
  }
}

/* The result line goes to standard error when the received file is standard output. The
 * stream is looked up when the line is written: the machine replaces stdout with its screen
 * at its start, after static initialisation may have run. */
static int result_on_stderr = 0;

static void report_success(const char *verb, const char *path) {
  char size[32], rate[32];
  double elapsed = now_seconds() - progress.start;
  format_size((double)progress.done, size, sizeof size);
  format_size(rate_now(), rate, sizeof rate);
  fprintf(result_on_stderr ? stderr : stdout, "rsxfer: %s '%s': %lld bytes (%s) in %.2f s, %s/s\n",
          verb, path, (long long)progress.done, size, elapsed, rate);
}

static int open_port(const AppSettings *s) {
  if (rs_open(s->machine, s->baud, s->data_bits, s->parity, s->stop_bits, s->flow,
              s->port_index) != 0) {
    fprintf(stderr, "rsxfer: cannot open the serial port\n");
    return 0;
  }
  return 1;
}

static int send_file(const AppSettings *settings, const char *path) {
  struct stat info;
  host::InputFile input = host::open_input_file(path);
  if (!input.fd.valid()) {
    if (input.error_number == EISDIR) {
      fprintf(stderr, "rsxfer: %s\n", input.message.c_str());
    } else {
      fprintf(stderr, "rsxfer: cannot open '%s': %s\n", path, strerror(input.error_number));
    }
    return 1;
  }
  FILE *stream = fdopen(input.fd.get(), "rb");
  if (stream == NULL) {
    fprintf(stderr, "rsxfer: cannot open '%s': %s\n", path, strerror(errno));
    return 1;
  }
  (void)input.fd.release();
  if (!open_port(settings)) {
    fclose(stream);
    return 1;
  }
  progress.start = now_seconds();
  int16_t status;
  if (protocol == BLOCK_PROTOCOL) {
    status = rs_send_file(header_form, stream, on_progress, timeout_seconds);
  } else {
    XmodemFile file;
    const char *slash = strrchr(path, '/');
    snprintf(file.name, sizeof file.name, "%s", slash != NULL ? slash + 1 : path);
    const int regular = fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode);
    file.size = regular && info.st_size <= INT32_MAX ? (int32_t)info.st_size : -1;
    file.mtime = regular ? (uint32_t)info.st_mtime : 0;
    status = rs_xmodem_send(protocol, stream, &file, on_progress, timeout_seconds);
  }
  rs_close();
  fclose(stream);
  end_bar();
  if (status != RS_OK && status != RS_END_UNANSWERED) {
    report_failure("send", path, status);
    return 1;
  }
  report_success("sent", path);
  if (status == RS_END_UNANSWERED) {
    fprintf(stderr, "rsxfer: send '%s': every block was acknowledged, but not the end of the "
                    "file (EOT)\n", path);
  }
  return 0;
}

/* The temporary file beside `target` (the file a link named `path` leads to): same folder,
 * so that the rename cannot cross devices. */
static FILE *create_pending(const char *path, const char *target) {
  int written = snprintf(pending_path, sizeof pending_path, "%s.rsxfer-XXXXXX", target);
  if (written < 0 || (size_t)written >= sizeof pending_path) {
    pending_path[0] = '\0';
    fprintf(stderr, "rsxfer: cannot receive '%s': the name is too long\n", path);
    return NULL;
  }
  int fd = mkstemp(pending_path);
  if (fd < 0) {
    fprintf(stderr, "rsxfer: cannot create a file beside '%s': %s\n", path, strerror(errno));
    pending_path[0] = '\0';
    return NULL;
  }
  /* mkstemp makes the file private: a replaced file's mode and owner are kept, a new file
   * gets the usual mode. */
  host::keep_attributes(fd, target);
  FILE *stream = fdopen(fd, "wb");
  if (stream == NULL) {
    close(fd);
    remove_pending();
    fprintf(stderr, "rsxfer: cannot receive '%s': %s\n", path, strerror(errno));
  }
  return stream;
}

/* The same file as standard output, when it is open. */
static int is_standard_output(const struct stat *target) {
  struct stat out;
  return fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == target->st_dev &&
         out.st_ino == target->st_ino;
}

static int receive_file(const AppSettings *settings, const char *path) {
  struct stat info;
  FILE *stream = NULL;
  const int exists = stat(path, &info) == 0;
  if (exists && S_ISDIR(info.st_mode)) {
    fprintf(stderr, "rsxfer: %s: %s\n", path, strerror(EISDIR));
    return 1;
  }
  /* A replacement lands on the file a symbolic link names, not over the link. */
  const std::string target = host::replacement_target(path);
  if (target.empty()) {
    fprintf(stderr, "rsxfer: cannot receive '%s': %s\n", path, strerror(errno));
    return 1;
  }
  /* A device, a FIFO or standard output is written in place: a rename over it would replace
   * the node itself, and a reader of a FIFO or of the output takes the file as it arrives. */
  const int in_place = exists && (!S_ISREG(info.st_mode) || is_standard_output(&info));
  if (in_place) {
    if (is_standard_output(&info)) result_on_stderr = 1;
    stream = fopen(path, "wb");
    if (stream == NULL) {
      fprintf(stderr, "rsxfer: cannot open '%s': %s\n", path, strerror(errno));
      return 1;
    }
    setvbuf(stream, NULL, _IONBF, 0); /* each block reaches the reader as it is taken */
  }
  if (!open_port(settings)) {
    if (stream != NULL) fclose(stream);
    return 1;
  }
  if (!in_place) {
    host::at_end(remove_pending);
    stream = create_pending(path, target.c_str());
    if (stream == NULL) {
      rs_close();
      return 1;
    }
  }
  progress.start = now_seconds();
  XmodemFile sent;
  sent.mtime = 0;
  int16_t status = protocol == BLOCK_PROTOCOL
                       ? rs_recv_file(stream, on_progress, timeout_seconds)
                       : rs_xmodem_recv(protocol, trim, stream, &sent, on_progress,
                                        timeout_seconds);
  rs_close();
  /* The first file of a longer batch is whole: it is kept, and the refusal of the rest is
   * said once it is stored. */
  const int more_files = status == RS_MORE_FILES;
  if (more_files) status = RS_OK;
  /* Buffered bytes are written at the close: a failure there is a write error too. */
  if (fclose(stream) != 0 && status == RS_OK) status = RS_WRITE_ERROR;
  end_bar();
  if (status != RS_OK) {
    remove_pending();
    report_failure("receive", path, status);
    return 1;
  }
  if (!in_place && rename(pending_path, target.c_str()) != 0) {
    fprintf(stderr, "rsxfer: cannot store '%s': %s\n", path, strerror(errno));
    remove_pending();
    return 1;
  }
  pending_path[0] = '\0';
  if (!in_place && protocol == RS_YMODEM && sent.mtime != 0) {
    const struct timeval times[2] = {{(time_t)sent.mtime, 0}, {(time_t)sent.mtime, 0}};
    utimes(target.c_str(), times);
  }
  report_success("received", path);
  if (more_files) {
    fprintf(stderr, "rsxfer: receive '%s': the far end sent more than one file: only the "
                    "first was received\n", path);
    return 1;
  }
  return 0;
}

/* A refused command line: one message pointing at the usage, status 1. */
static int refuse(const char *message, const char *named) {
  if (named != NULL) {
    fprintf(stderr, "rsxfer: %s '%s' (rsxfer --help lists the options)\n", message, named);
  } else {
    fprintf(stderr, "rsxfer: %s (rsxfer --help lists the options)\n", message);
  }
  return 1;
}

int main(int argc, char **argv) {
  const cli::Program &program = rsxfer::program();
  const cli::CommandLine line = cli::parse(program, argc, argv);
  switch (line.outcome) {
    case cli::CommandLine::Outcome::kHelp: return cli::print_help(program);
    case cli::CommandLine::Outcome::kVersion: return cli::print_version(program);
    case cli::CommandLine::Outcome::kRefused:
      fprintf(stderr, "%s\n", line.message.c_str());
      return 1;
    default: break;
  }
  AppSettings settings;
  options_defaults(&settings);
  for (const cli::Given &given : line.options) {
    const std::string value(given.value);
    bool taken = true;
    if (given.option->id == cli::kBaudId) {
      taken = cli::apply_tool_rate(value, &settings);
    } else if (cli::is_line_setting(given)) {
      taken = cli::apply_line_setting(given, &settings);
    } else {
      switch (given.option->id) {
        case cli::kLineId: taken = cli_use_line(value.c_str()) == 0; break;
        case rsxfer::kTimeout:
          taken = cli::parse_number<int16_t>(value, 0, 32767, &timeout_seconds);
          break;
        case rsxfer::kHeader12: header_form = SHORT_FORM; break;
        case rsxfer::kProtocol: taken = take_protocol(value.c_str()) != 0; break;
        case rsxfer::kTrim: trim = 1; break;
        default: break;
      }
    }
    if (!taken) {
      fprintf(stderr, "%s\n", cli::bad_value(program, given).c_str());
      return 1;
    }
  }
  std::vector<std::string> words(line.operands.begin(), line.operands.end());
  for (const std::string &word : words) {
    if (word == "-") return refuse("invalid option", "-");
  }
  if (!cli_rate_fits_machine(&settings)) {
    fprintf(stderr, "rsxfer: %s\n", CLI_IBM_ONLY_RATE_TEXT);
    return 1;
  }
  const bool sending = words.size() == 2 && words[0] == "send";
  const bool receiving = words.size() == 2 && words[0] == "recv";
  if (!sending && !receiving) return refuse("give send or recv and one FILE", NULL);
  if (settings.data_bits != 3 || settings.flow != 0) {
    fprintf(stderr, "rsxfer: warning: only 8 data bits with flow control off carry every "
                    "byte value\n");
  }

  progress.show_bar = isatty(STDERR_FILENO);
  return sending ? send_file(&settings, words[1].c_str())
                 : receive_file(&settings, words[1].c_str());
}
