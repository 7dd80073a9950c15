"""check_quotes.py: a manual page, as mandoc and groff render it, opens no
quotation inside another that is still open (a quoting macro that swallowed
the next one renders as "(‘a..b, ‘.a, ‘a.’’’)").
Usage: check_quotes.py PAGE RENDERER [ARG...]"""

import re
import subprocess
import sys

page, renderer = sys.argv[1], sys.argv[2:]
out = subprocess.run(renderer + [page], capture_output=True, check=True,
                     env={"LC_ALL": "C.UTF-8", "MANWIDTH": "80", "PATH": "/usr/bin:/bin"})
# Bold and underline as overstrikes, then one line of all the text.
text = re.sub(r".\x08", "", out.stdout.decode("utf-8", errors="replace"))
text = re.sub(r"\x1b\[[0-9;]*m", "", text)
flat = re.sub(r"\s+", " ", text)
bad = [m.group(0) for m in re.finditer(r"[‘“][^’”]*[‘“]", flat)]
if bad:
    for b in bad:
        print("%s: a quotation opens inside another: %s" % (page, b[:80]))
    sys.exit(1)
