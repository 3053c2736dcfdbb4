#!/usr/bin/env python3
"""Turns the README (its plain Markdown: headings, paragraphs, lists, code
blocks, `code` and **bold** spans) into the XHTML manual the program names
in its information. Usage: manual_html.py README.md OUTPUT.html"""

import html
import re
import sys


def inline(text):
    out = []
    for i, part in enumerate(re.split(r"`([^`]*)`", text)):
        if i % 2:
            out.append(f"<code>{html.escape(part)}</code>")
        else:
            part = html.escape(part)
            out.append(re.sub(r"\*\*(.+?)\*\*", r"<strong>\1</strong>", part))
    return "".join(out)


def convert(lines):
    body, title = [], None
    paragraph, items, code = [], [], None

    def flush_paragraph():
        if paragraph:
            body.append(f"<p>{inline(' '.join(paragraph))}</p>")
            paragraph.clear()

    def flush_items():
        if items:
            body.append("<ul>\n" + "\n".join(f"<li>{inline(' '.join(i))}</li>" for i in items) +
                        "\n</ul>")
            items.clear()

    def flush():
        flush_paragraph()
        flush_items()

    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\n")
        i += 1
        if code is not None:  # inside a fenced block
            if line.startswith("```"):
                body.append(f"<pre>{html.escape(chr(10).join(code))}</pre>")
                code = None
            else:
                code.append(line)
            continue
        if line.startswith("```"):
            flush()
            code = []
            continue
        heading = re.match(r"(#{1,6}) +(.*)", line)
        if heading:
            flush()
            level = len(heading[1])
            title = title or heading[2]
            body.append(f"<h{level}>{inline(heading[2])}</h{level}>")
        elif not line.strip():
            flush()
        elif line.startswith("    ") and not paragraph and not items:
            block = [line[4:]]
            # An indented block runs on over blank lines that more of it follows.
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                block.append(lines[i].rstrip("\n")[4:])
                i += 1
            while block and not block[-1].strip():
                block.pop()
            body.append(f"<pre>{html.escape(chr(10).join(block))}</pre>")
        elif re.match(r"[-*] ", line):
            flush_paragraph()
            items.append([line[2:].strip()])
        elif items and line.startswith(" "):
            items[-1].append(line.strip())
        else:
            flush_items()
            paragraph.append(line.strip())
    if code is not None:
        body.append(f"<pre>{html.escape(chr(10).join(code))}</pre>")
    flush()
    return title or "Manual", body


def main():
    source, target = sys.argv[1:3]
    with open(source, encoding="utf-8") as f:
        title, body = convert(f.readlines())
    page = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" '
        '"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd">',
        '<html xmlns="http://www.w3.org/1999/xhtml" xml:lang="en"><head>',
        '<meta http-equiv="content-type" content="text/html; charset=UTF-8" />',
        f"<title>{html.escape(title)}</title>",
        '<style type="text/css">body { font-family: sans-serif; max-width: 50em; margin: 1em auto; '
        "padding: 0 1em; } pre { background: #f4f4f4; padding: 0.5em; overflow: auto; }</style>",
        "</head><body>",
        *body,
        "</body></html>",
    ]
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(page) + "\n")


if __name__ == "__main__":
    main()
