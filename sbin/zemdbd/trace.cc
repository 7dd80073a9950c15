// trace.cc: the lines of the --trace file, one JSON object per handled
// message, for people debugging a client and for tests.
#include <stdio.h>
#include <string.h>

#include "trace.h"

std::string zemdbd_json_string(const char *s, size_t len) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len + 2);
  out += '"';
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // JSON strings are text; a byte that is no printable ASCII is shown
      // as the code point of the same number, one per byte.
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

// The name field up to its NUL, or all of it when it has none.
static size_t name_length(const char *name, size_t size) {
  const void *nul = memchr(name, '\0', size);
  return nul ? static_cast<size_t>(static_cast<const char *>(nul) - name)
             : size;
}

std::string zemdbd_trace_record(pid_t pid, const ZemdbdRecord &r, int error) {
  static const char hex[] = "0123456789abcdef";
  size_t vlen = sizeof(r.value);
  while (vlen > 0 && r.value[vlen - 1] == 0) vlen--;
  std::string value;
  value.reserve(vlen * 2);
  for (size_t i = 0; i < vlen; i++) {
    value += hex[r.value[i] >> 4];
    value += hex[r.value[i] & 15];
  }
  char head[160];
  snprintf(head, sizeof(head),
           "{\"pid\":%ld,\"op\":\"record\",\"action\":%u,\"anchor\":%u,"
           "\"type\":%u,\"name\":",
           static_cast<long>(pid), r.action, r.anchor, r.type);
  std::string line = head;
  line += zemdbd_json_string(r.name, name_length(r.name, sizeof(r.name)));
  line += ",\"value\":\"";
  line += value;
  line += "\",\"errno\":";
  line += std::to_string(error);
  line += "}\n";
  return line;
}

std::string zemdbd_trace_write(pid_t pid, const char *name, size_t len,
                               int error) {
  std::string line = "{\"pid\":" + std::to_string(pid) +
                     ",\"op\":\"write\",\"name\":";
  line += zemdbd_json_string(name, name_length(name, 256));
  line += ",\"len\":" + std::to_string(len) +
          ",\"errno\":" + std::to_string(error) + "}\n";
  return line;
}

std::string zemdbd_trace_bad(pid_t pid, const char *socket, size_t len,
                             int error) {
  return "{\"pid\":" + std::to_string(pid) + ",\"op\":\"bad\",\"socket\":\"" +
         socket + "\",\"len\":" + std::to_string(len) +
         ",\"errno\":" + std::to_string(error) + "}\n";
}
