#!/usr/bin/env python3
"""check_diagnostics.py: every line the library logs is in zemdb(3)'s
DIAGNOSTICS, word for word and at its priority, and the page lists no line
the library does not log.

Usage: check_diagnostics.py PAGE SOURCE...
"""
import re
import sys


def calls(text):
    """The argument text of each call of a function that logs: the host's
    zemdb_host_syslog and the Linux host's say_once."""
    for m in re.finditer(r'\b(?:zemdb_host_syslog|say_once)\s*\(', text):
        if re.search(r'void\s+$', text[:m.start()]):
            continue  # the definition
        depth, i, in_str = 1, m.end(), False
        while depth:
            c = text[i]
            if in_str:
                if c == '\\':
                    i += 1
                elif c == '"':
                    in_str = False
            elif c == '"':
                in_str = True
            elif c == '(':
                depth += 1
            elif c == ')':
                depth -= 1
            i += 1
        yield text[m.end():i - 1]


def split_args(args):
    """Top-level comma-separated arguments."""
    out, depth, cur, in_str, i = [], 0, '', False, 0
    while i < len(args):
        c = args[i]
        if in_str:
            cur += c
            if c == '\\':
                cur += args[i + 1]
                i += 1
            elif c == '"':
                in_str = False
        elif c == '"':
            in_str = True
            cur += c
        elif c in '([':
            depth += 1
            cur += c
        elif c in ')]':
            depth -= 1
            cur += c
        elif c == ',' and depth == 0:
            out.append(cur.strip())
            cur = ''
        else:
            cur += c
        i += 1
    out.append(cur.strip())
    return out


STRINGS = {}  # the string constants of the sources (#define NAME "...")


def literal(arg):
    """The value of an argument made only of string literals and string
    constants, else None."""
    arg = re.sub(r'\b[A-Z_][A-Z0-9_]*\b',
                 lambda m: STRINGS.get(m.group(0), m.group(0)), arg)
    if not re.fullmatch(r'(\s*"(?:[^"\\]|\\.)*"\s*)+', arg):
        return None
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', arg)
    s = ''.join(parts)
    return s.replace('\\n', '\n').replace('\\"', '"').replace('\\\\', '\\')


def substitute(fmt, args, defines):
    """fmt with each conversion whose argument is known filled in: a literal
    (the reporting step's name) or a constant of the sources (a bound);
    the others stay as the page shows them (%d, %s)."""
    out, k = '', 0
    for m in re.finditer(r'%%|%[-#0 +]*[0-9]*(?:l|ll|z|h)?[dusxc]|[^%]+', fmt):
        piece = m.group(0)
        if piece.startswith('%') and piece != '%%':
            arg = args[k] if k < len(args) else ''
            k += 1
            value = literal(arg)
            if value is None and arg in defines:
                value = defines[arg]
            if value is not None:
                piece = value
        out += piece
    return out


def integer_constants(sources):
    """The value of each #define of the sources that is an integer
    expression of numbers and other such constants."""
    raw = {}
    for path in sources:
        with open(path) as f:
            for name, expr in re.findall(r'^#define\s+(\w+)[ \t]+([^\n/]+)',
                                         f.read(), re.M):
                raw[name] = expr.strip()
    values = {}
    for _ in range(len(raw)):
        for name, expr in raw.items():
            if name in values:
                continue
            e = re.sub(r'\b[A-Za-z_]\w*\b',
                       lambda m: values.get(m.group(0), m.group(0)), expr)
            e = re.sub(r'\b(\d+)[uUlL]+\b', r'\1', e)
            if re.fullmatch(r'[\d\s()+\-*]+', e):
                values[name] = str(eval(e))
    return values


def logged(sources):
    """(priority, line) of every line the library logs."""
    found = set()
    defines = integer_constants(sources)
    for path in sources:
        with open(path) as f:
            for name, value in re.findall(
                    r'^#define\s+(\w+)[ \t]+("(?:[^"\\\n]|\\.)*")\s*$',
                    f.read(), re.M):
                STRINGS[name] = value
    for path in sources:
        with open(path) as f:
            text = f.read()
        for call in calls(text):
            args = split_args(call)
            # The priority, then the format and its arguments.
            at = next((i for i, a in enumerate(args)
                       if re.fullmatch(r'LOG_[A-Z]+', a)), None)
            if at is None:
                sys.exit('%s: a log call without a priority: %s' % (path, call))
            args = args[at:]
            fmt = literal(args[1])
            if fmt is None:
                sys.exit('%s: a log call whose format is not a literal: %s'
                         % (path, call))
            fmt = substitute(fmt, args[2:], defines)
            for line in fmt.rstrip('\n').split('\n'):
                found.add((args[0], line))
    return found


def documented(page):
    """(priority, line) of every message zemdb(3)'s DIAGNOSTICS lists: an
    .It Li line followed by its .Pq Dv priority, and the .Dl lines that go
    on a message at the priority of the one before."""
    with open(page) as f:
        lines = f.read().split('\n')
    start = lines.index('.Sh DIAGNOSTICS')
    end = next(i for i in range(start + 1, len(lines))
               if lines[i].startswith('.Sh '))
    found, pending, last = set(), None, None

    def text(s):
        return s.replace('\\&', '').replace('\\(dq', '"').replace('\\e', '\\')

    for line in lines[start:end]:
        if line.startswith('.It Li '):
            pending = text(line[len('.It Li '):])
        elif pending is not None and line.startswith('.Pq Dv LOG_'):
            last = line[len('.Pq Dv '):]
            found.add((last, pending))
            pending = None
        elif line.startswith('.Dl ') and last is not None:
            found.add((last, text(line[len('.Dl '):])))
    return found


def main():
    page, sources = sys.argv[1], sys.argv[2:]
    code = logged(sources)
    doc = documented(page)
    missing = sorted(code - doc)
    stale = sorted(doc - code)
    for prio, line in missing:
        print('logged but not in zemdb(3) DIAGNOSTICS (%s): %s' % (prio, line))
    for prio, line in stale:
        print('in zemdb(3) DIAGNOSTICS but never logged (%s): %s' % (prio, line))
    if not code:
        sys.exit('no log calls found')
    sys.exit(1 if missing or stale else 0)


main()
