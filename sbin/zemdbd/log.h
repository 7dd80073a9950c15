// log.h: logging to stderr in the foreground, syslog once detached, with
// one small set of functions.
#ifndef ZEMDBD_LOG_H
#define ZEMDBD_LOG_H


void log_init(int foreground, int verbose);
void log_detached(void);  // from now on, syslog
void log_warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether debug messages are logged, for callers whose arguments cost.
bool log_debugging(void);
[[noreturn]] void fatal(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalx(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));


#endif  // ZEMDBD_LOG_H
