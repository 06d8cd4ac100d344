"""The event-log entries services of a Wine prefix wrote, read back from
the prefix's service log (tools/wine-prefix.sh starts the service control
manager with ReportEventW's debug channels on and its standard error in
<prefix>.services.log), and the program's message texts to render them.

Wine writes, per call and on the calling thread:
  0194:fixme:advapi:RegisterEventSourceW ((null),L"Kelmont OrvelBridge"): stub
  0194:fixme:advapi:ReportEventW (handle,0x0004,0x0000,0x40000212,user,0x0001,size,strings,data): stub
  0194:trace:eventlog:ReportEventW L"6666"          (one line per string)
"""
import os
import re

REGISTER = re.compile(r'^([0-9a-f]+):fixme:advapi:RegisterEventSourceW \(.*?,L"(.*)"\): stub$')
REPORT = re.compile(r"^([0-9a-f]+):fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]{4}),"
                    r"0x([0-9a-f]{4}),0x([0-9a-f]{8}),[0-9A-Fa-f]+,0x([0-9a-f]{4}),")
STRING = re.compile(r'^([0-9a-f]+):trace:eventlog:ReportEventW L"(.*)"$')
MESSAGE = re.compile(r'^\s*\{0x([0-9A-F]{8}), "(.*)"\},$')


def log_path():
    return os.environ["WINEPREFIX"].rstrip("/") + ".services.log"


def log_size():
    try:
        return os.path.getsize(log_path())
    except OSError:
        return 0


def _escaped(m):
    s = m.group(1)
    if s in ("n", "r", "t"):
        return {"n": "\n", "r": "\r", "t": "\t"}[s]
    if s[0] == "x" and len(s) > 1:
        return chr(int(s[1:], 16))
    if s.isdigit():
        return chr(int(s, 8))
    return s


def unescape(text):
    """Wine's debugstr_w quoting back to the string."""
    return re.sub(r"\\(x[0-9a-fA-F]{1,4}|[0-7]{1,3}|.)", _escaped, text)


def entries(source, offset=0):
    """[(type, identifier, [strings])] that source wrote after offset bytes of
    the log, in order; none when there is no log."""
    try:
        with open(log_path(), "rb") as f:
            f.seek(offset)
            lines = f.read().decode("utf-8", "replace").splitlines()
    except OSError:
        return []
    registered = {}  # thread -> the source it registered last
    last = {}        # thread -> its entry that takes the next strings
    out = []
    for line in lines:
        m = REGISTER.match(line)
        if m:
            registered[m.group(1)] = unescape(m.group(2))
            continue
        m = REPORT.match(line)
        if m:
            last.pop(m.group(1), None)
            if registered.get(m.group(1)) == source:
                entry = (int(m.group(2), 16), int(m.group(4), 16), [])
                out.append(entry)
                last[m.group(1)] = entry
            continue
        m = STRING.match(line)
        if m and m.group(1) in last:
            last[m.group(1)][2].append(unescape(m.group(2)))
    return out


def message_texts(resources_dir, language):
    """{identifier: text} of the program's catalogue, "en" or "de"."""
    texts = {}
    with open(os.path.join(resources_dir, f"messages_{language}.cpp"), encoding="utf-8") as f:
        for line in f:
            m = MESSAGE.match(line)
            if m:
                texts[int(m.group(1), 16)] = m.group(2).replace('\\"', '"')
    return texts


def render(text, strings):
    """The text with its inserts filled, or None when the strings do not fit
    its inserts (one string for each of %1..%n, none left over)."""
    inserts = {int(n) for n in re.findall(r"%(\d+)", text)}
    if inserts != set(range(1, len(strings) + 1)):
        return None
    return re.sub(r"%(\d+)", lambda m: strings[int(m.group(1)) - 1], text)
