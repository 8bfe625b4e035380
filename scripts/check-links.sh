#!/bin/sh
# Checks the relative links of the documents: every [text](target) and
# ![alt](target) in README.md and docs/*.md (or the files given) must name a
# file or folder that exists, relative to the document; a #anchor must name a
# heading of the target document (or of the document itself). Links with a
# scheme (https:, mailto:) and text in code (`...`, indented or fenced
# blocks) are not checked. Prints each broken link as FILE:LINE: TARGET
# (why) and exits 1 if there is one.
#
# Usage: scripts/check-links.sh [FILE.md...]   (python3 only)
if [ $# -eq 0 ]; then
    cd "$(dirname "$0")/.." || exit 2
    set -- README.md docs/*.md
fi
exec python3 - "$@" <<'EOF'
import os, re, sys

LINK = re.compile(r'!?\[[^\]]*\]\(([^)\s]+)(?:\s+"[^"]*")?\)')
CODE = re.compile(r"`[^`]*`")


def prose(path):
    """(line number, line, line with its code spans blanked) of the lines
    outside code blocks."""
    fenced = False
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if line.lstrip().startswith("```"):
                fenced = not fenced
                continue
            if fenced or line.startswith(("    ", "\t")):
                continue
            yield n, line, CODE.sub("code", line)


def anchors(path):
    """The anchors of the headings of a Markdown file, as they are rendered:
    lower case, punctuation dropped, spaces to hyphens, repeats numbered."""
    seen, out = {}, set()
    for _, line, _ in prose(path):
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", m.group(1))
        slug = re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")
        k = seen.get(slug, 0)
        seen[slug] = k + 1
        out.add(slug if k == 0 else f"{slug}-{k}")
    return out


broken = 0
for doc in sys.argv[1:]:
    for n, _, line in prose(doc):
        for target in LINK.findall(line):
            if re.match(r"[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue
            part, _, anchor = target.partition("#")
            path = os.path.normpath(os.path.join(os.path.dirname(doc), part)) if part else doc
            why = None
            if not os.path.exists(path):
                why = "no such file"
            elif anchor and path.endswith(".md") and anchor not in anchors(path):
                why = "no such heading in " + path
            if why:
                print(f"{doc}:{n}: {target} ({why})")
                broken += 1
print(f"check-links: {broken} broken link(s) in {len(sys.argv) - 1} file(s)", file=sys.stderr)
sys.exit(1 if broken else 0)
EOF
