// trace.h: the --trace lines: one JSON object a line for every message the
// daemon answers.
#ifndef ZEMDBD_TRACE_H
#define ZEMDBD_TRACE_H

#include <stddef.h>
#include <sys/types.h>

#include <string>

#include "wire.h"

// {"pid":P,"op":"record","action":A,"anchor":N,"type":T,"name":"...",
//  "value":"<hex without trailing zero bytes>","errno":E}
std::string zemdbd_trace_record(pid_t pid, const ZemdbdRecord &r, int error);
// {"pid":P,"op":"write","name":"...","len":L,"errno":E}
std::string zemdbd_trace_write(pid_t pid, const char *name, size_t len,
                               int error);
// {"pid":P,"op":"bad","socket":"device"|"sysctl","len":L,"errno":E}: a
// message whose fields cannot be read.
std::string zemdbd_trace_bad(pid_t pid, const char *socket, size_t len,
                             int error);
// A JSON string with its quotes: '"', '\\' and every byte outside printable
// ASCII escaped (\u00XX for the bytes 0x80-0xff, one per byte).
std::string zemdbd_json_string(const char *s, size_t len);


#endif  // ZEMDBD_TRACE_H
