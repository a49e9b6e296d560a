"""Reads a brenx configuration file with Python's json module and prints what it holds.

Output: one line per fact, "name<TAB>value". "canonical" is "yes" when the text is exactly the
form json.dumps writes with indent 4 and sorted keys; "mode" is the file's permission bits in
octal; then every member of every top-level object as "object.key" with its value in JSON.
"""
import json
import os
import stat
import sys

path = sys.argv[1]
with open(path, encoding="utf-8") as f:
    text = f.read()
document = json.loads(text)
canonical = json.dumps(document, indent=4, sort_keys=True, ensure_ascii=False)
print("canonical\t" + ("yes" if text == canonical else "no"))
print("mode\t%o" % stat.S_IMODE(os.stat(path).st_mode))
print("top\t" + ",".join(document.keys()))
for name, members in document.items():
    print("%s.keys\t%s" % (name, ",".join(members.keys())))
    for key, value in members.items():
        print("%s.%s\t%s" % (name, key, json.dumps(value, ensure_ascii=False)))
