// trace.h: the --trace file: one JSON object a line for every message the
// daemon answers, written before the answer, up to a size bound.
#ifndef ZEMDBD_TRACE_H
#define ZEMDBD_TRACE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

struct ZemdbdFaultHit;
struct ZemdbdSender;
struct zemdb_request;

// The trace's size bound when --trace-limit is not given.
inline constexpr unsigned long long kZemdbdTraceLimitDefault = 16ull << 20;

// Every line begins with who sent the message and when:
//   {"time":"2026-01-31T12:00:00.123456Z","pid":P,"uid":U,"comm":"...",
// then the message:
//   "op":"record","action":A,"anchor":N,"type":T,"name":"...",
//        "value":"<hex without trailing zero bytes>","errno":E
//   "op":"write","name":"...","len":L,"value":"<hex of the bytes>","errno":E
//        ("value" only from a sender that may write: see write())
//   "op":"bad","socket":"device"|"sysctl","len":L,"errno":E   (a message
//        whose fields cannot be read)
// and, when a fault rule acted on it, "fault":{"rule":ID,"errno":E} (the
// errno injected), {"rule":ID,"delay_ms":MS} or {"rule":ID,"close":true};
// then "}".  When the file reaches its bound, one last line
//   {"time":"...","op":"stopped","limit":BYTES}
// is written, the daemon logs once that it stopped tracing, and no line
// follows until the next start.
class ZemdbdTrace {
 public:
  ZemdbdTrace() = default;
  ~ZemdbdTrace();
  ZemdbdTrace(const ZemdbdTrace &) = delete;
  ZemdbdTrace &operator=(const ZemdbdTrace &) = delete;

  // Opens path for appending: a regular file of this user with one link,
  // whose bytes count against limit (0: no bound), or a device or FIFO; a
  // link there is followed only when it is this user's or root's.  In place
  // of anything else (another user's file or link, a hard link) a new file,
  // mode 0644.  false with a message in *error.
  bool open(const std::string &path, unsigned long long limit,
            std::string *error);
  // Whether lines still go out: they are made only then.
  bool on() const { return fd_ >= 0 && !stopped_; }

  void record(const ZemdbdSender &sender, const zemdb_request &r, int error,
              const ZemdbdFaultHit &fault);
  // value null: a sender that may not write, whose bytes are not shown.
  void write(const ZemdbdSender &sender, const char *name, const void *value,
             size_t length, int error, const ZemdbdFaultHit &fault);
  void bad(const ZemdbdSender &sender, const char *socket, size_t length,
           int error);

 private:
  void emit(const std::string &line);

  int fd_ = -1;
  std::string path_;
  unsigned long long size_ = 0;
  unsigned long long limit_ = 0;
  bool stopped_ = false;
};

// A JSON string with its quotes: '"', '\\' and every byte outside printable
// ASCII escaped (\u00XX for the bytes 0x80-0xff, one per byte).
std::string zemdbd_json_string(const char *s, size_t len);
// Lower-case hex of the bytes.
std::string zemdbd_hex(const void *data, size_t len);
// The time now as ISO 8601 in UTC with microseconds, with its quotes:
// "2026-01-31T12:00:00.123456Z".
std::string zemdbd_json_time();
// The command name of process pid (/proc/PID/comm), empty when it is gone.
std::string zemdbd_command(pid_t pid);
// The same for the sender of a message, looked up once per connection (the
// last one asked about is remembered): a flood on one connection costs one
// look-up.
const std::string &zemdbd_sender_command(const ZemdbdSender &sender);
// {"time":"...","pid":P,"uid":U,"comm":"..." without the closing brace:
// the head of a trace or watch line.
std::string zemdbd_json_sender(const ZemdbdSender &sender);
// ,"fault":{...} for a hit, nothing for none.
std::string zemdbd_json_fault(const ZemdbdFaultHit &fault);


#endif  // ZEMDBD_TRACE_H
